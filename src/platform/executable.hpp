// The running executable as the process sees it.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace platform {

// The path of the running executable (/proc/self/exe), empty when unreadable.
std::string own_executable();

// True when this executable is marked as a type-2 AppImage ("AI\x02" at byte 8).
bool is_appimage();

// The value of an environment variable; none when unset or not valid UTF-8.
std::optional<std::string> utf8_env(const char* name);

// A file's device and inode, links followed; none when it cannot be read.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
std::optional<FileIdentity> file_identity(const char* path);

// The path of the running AppImage, from the mark, the value of APPIMAGE
// (null when unset; not UTF-8 counts as unset), the executable's own path
// and its own file's identity. The client's image has no runtime, so the
// variable was inherited (another AppImage that started this one) or set by
// hand: it counts only when it names this executable's own file (links
// followed; none known: never). Otherwise a marked executable names itself
// (its own path, when readable and UTF-8) and an unmarked one (the build
// folder, `make run`) has no AppImage.
std::optional<std::string> appimage_path(bool marked, const char* variable, const std::string& own,
                                         const std::optional<FileIdentity>& own_identity);

// appimage_path for this process, worked out once on the first call. The
// first call belongs at start: an update replaces the file later, and the
// own path then reads as a deleted file. Never written into the
// environment, so programs started from here do not inherit it.
const std::optional<std::string>& running_appimage_path();

}  // namespace platform
