#include "gdt_smoke/gdt_smoke.hpp"

namespace gdt_smoke {
// The hand-over queue is not part of this build yet: the self-test fails.
int run(const std::string&) { return 1; }
}  // namespace gdt_smoke
