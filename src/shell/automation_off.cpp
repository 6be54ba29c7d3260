/*
 * Gives each automation hook its inert answer, so callers need no build switch: no test page, no
 * smoke page, the real save dialog.
 */
#include "shell/automation.hpp"

namespace shell::automation {
bool enabled() { return false; }
bool single_instance() { return true; }
void attach(WebKitWebContext*) {}
std::optional<assets::Response> test_file(std::string_view, std::string_view) { return std::nullopt; }
std::optional<std::string> smoke_page() { return std::nullopt; }
std::optional<std::optional<std::string>> save_dialog_answer() { return std::nullopt; }
}  // namespace shell::automation
