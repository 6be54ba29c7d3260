// The update package on its way to replacing the running AppImage: streamed
// into a temporary file beside the AppImage (same file system, so the final
// step is one atomic rename), verified, then renamed over the AppImage with
// the AppImage's mode. Until that rename the AppImage is never touched.
//
// Such a file must never outlive its download: the process holds an
// exclusive lock on it while it writes, removes its own files when it ends
// (discard_partial_packages), and every update run first removes the files
// beside its AppImage that no process holds any more (remove_stale_packages),
// as a process that was killed or lost its power leaves them.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

class StagedPackage {
public:
    // A new empty temporary file in the AppImage's directory (mode 0600),
    // locked for as long as this object lives. None once
    // discard_partial_packages has run.
    static std::optional<StagedPackage> create(const std::filesystem::path& appimage);

    StagedPackage(StagedPackage&& other) noexcept;
    StagedPackage& operator=(StagedPackage&&) = delete;
    StagedPackage(const StagedPackage&) = delete;
    ~StagedPackage();  // removes the temporary file unless it was installed

    bool append(std::string_view chunk);
    bool reset();      // empties the file for another download
    bool finish();     // flushes the bytes to disk
    const std::string& path() const { return path_; }
    // The same header check as an installation's source: an x86-64 AppImage.
    bool holds_appimage() const;

    // Gives the file the AppImage's mode and renames it over the AppImage.
    bool install_over(const std::filesystem::path& appimage);

private:
    StagedPackage(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
    bool installed_ = false;
};

// Removes the temporary files of this process that are still open and
// refuses new ones: the process ends. The running downloads fail.
void discard_partial_packages();

// Removes the temporary files beside `appimage` (".<name>.update-XXXXXX",
// regular, of this user) whose writer is gone: those no process holds
// locked. A file that another process still writes stays.
void remove_stale_packages(const std::filesystem::path& appimage);

}  // namespace updater
