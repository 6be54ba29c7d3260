#include "shell/automation.hpp"

namespace shell::automation {
bool enabled() { return false; }
void attach(WebKitWebContext*) {}
}  // namespace shell::automation
