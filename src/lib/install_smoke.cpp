#include "lib/install_smoke.hpp"

#include <cstdio>

#include "lib/app_context.hpp"
#include "lib/run.hpp"

namespace lib {

// The installation engine is not part of this build yet. Until it is, the
// mode fails the way it must outside an AppImage or as root.
int install_smoke(const std::string&) {
    std::fprintf(stderr, "linux_desktop_install_smoke_failed\n");
    return 1;
}

}  // namespace lib
