// The update package on its way to replacing the running AppImage: streamed
// into a temporary file beside the AppImage (same file system, so the final
// step is one atomic rename), verified, then renamed over the AppImage with
// the AppImage's mode. Until that rename the AppImage is never touched.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

class StagedPackage {
public:
    // A new empty temporary file in the AppImage's directory (mode 0600).
    static std::optional<StagedPackage> create(const std::filesystem::path& appimage);

    StagedPackage(StagedPackage&& other) noexcept;
    StagedPackage& operator=(StagedPackage&&) = delete;
    StagedPackage(const StagedPackage&) = delete;
    ~StagedPackage();  // removes the temporary file unless it was installed

    bool append(std::string_view chunk);
    bool reset();      // empties the file for another download
    bool finish();     // flushes the bytes to disk
    const std::string& path() const { return path_; }

    // Gives the file the AppImage's mode and renames it over the AppImage.
    bool install_over(const std::filesystem::path& appimage);

private:
    StagedPackage(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
    bool installed_ = false;
};

}  // namespace updater
