// What is installed for the user and how it relates to the running
// AppImage; installing and upgrading from the running AppImage.
#pragma once

#include <string>
#include <string_view>

#include "linux_desktop/paths.hpp"
#include "linux_desktop/result.hpp"

namespace linux_desktop {

struct InstallStatus {
    std::string version;
    std::string image_path;
    std::string desktop_path;
    std::string icon_path;
    bool installed = false;
    bool running_installed = false;
    bool older_installed = false;
    bool newer_installed = false;
    bool marker_refresh = false;
};

// True when the file open at `fd` begins with the header of an x86-64 ELF
// AppImage of type 2 (64-bit, little-endian, "AI" and 2 at byte 8). Reads
// its first 64 bytes by position: the file offset stays as it was.
bool x86_64_appimage(int fd);

// The running file must be an x86-64 ELF AppImage of type 2; answers its hash.
Result<std::string> source_image(const std::string& running);

// Reads only; takes no lock.
Result<InstallStatus> status(const std::string& running, const InstallPaths& paths, const std::string& version);

// Installs or upgrades from the running AppImage under the installation lock.
Result<InstallStatus> install(const std::string& running, const InstallPaths& paths, const std::string& version,
                              std::string_view icon);

// After the installed AppImage was updated in place and the newer client runs
// from it: records the new version and image (and the current entry over a
// legacy one).
Result<InstallStatus> refresh_managed_marker(const std::string& running, const InstallPaths& paths,
                                             const std::string& version);

}  // namespace linux_desktop
