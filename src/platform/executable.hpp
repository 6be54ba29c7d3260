// The running executable as the process sees it.
#pragma once

#include <optional>
#include <string>

namespace platform {

// The path of the running executable (/proc/self/exe), empty when unreadable.
std::string own_executable();

// True when this executable is marked as a type-2 AppImage ("AI\x02" at byte 8).
bool is_appimage();

// The value of an environment variable; none when unset or not valid UTF-8.
std::optional<std::string> utf8_env(const char* name);

// The path of the running AppImage, from the mark, the value of APPIMAGE
// (null when unset; not UTF-8 counts as unset) and the executable's own path. The variable
// wins when present, as an AppImage runtime sets it to the file the user
// started. The client's own image has no runtime, so a marked executable
// without it names itself (its own path, when readable and UTF-8). An
// unmarked executable has only the variable.
std::optional<std::string> appimage_path(bool marked, const char* variable, const std::string& own);

// appimage_path for this process, worked out once on the first call. The
// first call belongs at start: an update replaces the file later, and the
// own path then reads as a deleted file. Never written into the
// environment, so programs started from here do not inherit it.
const std::optional<std::string>& running_appimage_path();

}  // namespace platform
