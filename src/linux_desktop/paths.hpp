// Where the user installation lives, which paths the engine accepts at all,
// and how files and version texts are read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/app_id.hpp"
#include "linux_desktop/result.hpp"

namespace linux_desktop {

inline constexpr const char* kAppId = platform::kAppId;
inline constexpr const char* kAppDirName = "kelvo";
inline constexpr const char* kImageName = "KELVO.AppImage";
inline constexpr const char* kMarkerName = "install.json";
inline constexpr const char* kLockName = ".install.lock";
inline constexpr const char* kIconRelative = "icons/hicolor/256x256/apps/" KELVO_APP_ID ".png";
inline constexpr const char* kDesktopRelative = "applications/" KELVO_APP_ID ".desktop";

struct InstallPaths {
    std::string data_home;
    std::string app_dir;
    std::string image;
    std::string icon;
    std::string desktop_entry;
    std::string marker_file;

    // From HOME and, when given, an absolute XDG_DATA_HOME (the caller has
    // already dropped a relative or empty one).
    static Result<InstallPaths> from_environment(const std::string& home,
                                                 const std::optional<std::string>& data_home);
    static Status validate(const InstallPaths& paths);
};

// Path safety: absolute, no "..", UTF-8, no control characters, and neither
// the path nor any existing ancestor is a symbolic link.
Status absolute(const std::string& path);
// Path safety, then an existing regular file. The path itself being a
// symbolic link gives regular_file_required (a linked ancestor stays a
// linked_path).
Status regular(const std::string& path);
// SHA-256 of a regular file, 64 lower-case hex digits.
Result<std::string> hash(const std::string& path);
std::string bytes_hash(std::string_view bytes);
// The path as UTF-8 text.
Result<std::string> text(const std::string& path);

using Version = std::array<uint64_t, 3>;
// Three dot-separated parts of 1 to 10 ASCII digits each.
Result<Version> version(std::string_view text);

// Components of a path: repeated separators, a trailing separator and "."
// segments form none. The path is rebuilt from them by `normal`.
bool components(std::string_view path, std::string* normal, bool* has_parent);
// `base` joined with the relative `rel`, normalised.
std::string join(const std::string& base, std::string_view rel);
// The parent directory, or nothing for the root.
std::optional<std::string> parent(const std::string& path);

bool valid_utf8(std::string_view s);

// The whole content of a file (not following a final symbolic link), or
// nothing when it cannot be opened or read. Beyond `limit` bytes the read
// stops and `too_large` is set.
std::optional<std::string> read_all(const std::string& path, size_t limit = SIZE_MAX, bool* too_large = nullptr);

}  // namespace linux_desktop
