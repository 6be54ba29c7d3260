#include "updater/package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace updater {

std::optional<StagedPackage> StagedPackage::create(const std::filesystem::path& appimage) {
    std::string tmpl = (appimage.parent_path() / ("." + appimage.filename().string() + ".update-XXXXXX")).string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    int fd = mkostemp(buf.data(), O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return StagedPackage(fd, std::string(buf.data()));
}

StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), installed_(other.installed_) {
    other.fd_ = -1;
    other.path_.clear();
}

StagedPackage::~StagedPackage() {
    if (fd_ >= 0) close(fd_);
    if (!installed_ && !path_.empty()) unlink(path_.c_str());
}

bool StagedPackage::append(std::string_view chunk) {
    const char* p = chunk.data();
    size_t left = chunk.size();
    while (left > 0) {
        ssize_t n = write(fd_, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

bool StagedPackage::reset() { return ftruncate(fd_, 0) == 0 && lseek(fd_, 0, SEEK_SET) == 0; }

bool StagedPackage::finish() { return fsync(fd_) == 0; }

bool StagedPackage::install_over(const std::filesystem::path& appimage) {
    struct stat st {};
    if (stat(appimage.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (fchmod(fd_, st.st_mode & 07777) != 0 || fsync(fd_) != 0) return false;
    if (rename(path_.c_str(), appimage.c_str()) != 0) return false;
    installed_ = true;
    // The rename itself must survive a crash: flush the directory entry.
    int dir = open(appimage.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        fsync(dir);
        close(dir);
    }
    return true;
}

}  // namespace updater
