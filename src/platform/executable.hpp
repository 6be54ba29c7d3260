// The running executable as the process sees it.
#pragma once

#include <string>

namespace platform {

// The path of the running executable (/proc/self/exe), empty when unreadable.
std::string own_executable();

// True when this executable is marked as a type-2 AppImage ("AI\x02" at byte 8).
bool is_appimage();

}  // namespace platform
