#include "startup_smoke/startup_smoke.hpp"

namespace startup_smoke {
// The shell is not part of this build yet: the self-test fails.
int run(const std::string&) { return 1; }
}  // namespace startup_smoke
