#include "updater/package.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <vector>

#include "linux_desktop/install.hpp"

namespace updater {

namespace {

// The temporary files of this process that are still open. Never destroyed:
// the process may end while a download worker still uses it.
struct OpenPackages {
    std::mutex mutex;
    std::set<std::string> paths;
    bool closed = false;
};

OpenPackages& open_packages() {
    static auto* p = new OpenPackages;
    return *p;
}

std::string name_prefix(const std::filesystem::path& appimage) {
    return "." + appimage.filename().string() + ".update-";
}
constexpr size_t kRandomPart = 6;  // the XXXXXX of mkostemp

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True while `path` names the file open at `fd`.
bool names(const std::string& path, int fd) {
    struct stat by_path {}, by_fd {};
    return lstat(path.c_str(), &by_path) == 0 && fstat(fd, &by_fd) == 0 && same_file(by_path, by_fd);
}

}  // namespace

std::optional<StagedPackage> StagedPackage::create(const std::filesystem::path& appimage) {
    std::string tmpl = (appimage.parent_path() / (name_prefix(appimage) + std::string(kRandomPart, 'X'))).string();
    OpenPackages& open = open_packages();
    // Another client's clean-up may take a file between its creation and its
    // lock (it then removes it): such a file is left to it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::lock_guard<std::mutex> lock(open.mutex);
        if (open.closed) return std::nullopt;
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        int fd = mkostemp(buf.data(), O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        std::string path(buf.data());
        if (flock(fd, LOCK_EX | LOCK_NB) != 0 || !names(path, fd)) {
            close(fd);
            continue;
        }
        open.paths.insert(path);
        return StagedPackage(fd, std::move(path));
    }
    return std::nullopt;
}

void discard_partial_packages() {
    OpenPackages& open = open_packages();
    std::lock_guard<std::mutex> lock(open.mutex);
    open.closed = true;
    for (const auto& path : open.paths) unlink(path.c_str());
    open.paths.clear();
}

void remove_stale_packages(const std::filesystem::path& appimage) {
    const std::string prefix = name_prefix(appimage);
    DIR* dir = opendir(appimage.parent_path().c_str());
    if (!dir) return;
    const int dfd = dirfd(dir);
    while (dirent* entry = readdir(dir)) {
        std::string_view name(entry->d_name);
        if (name.size() != prefix.size() + kRandomPart || !name.starts_with(prefix)) continue;
        int fd = openat(dfd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat st {}, now {};
        // Held by its writer (this process's own included): still being written.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(dfd, entry->d_name, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(st, now))
            unlinkat(dfd, entry->d_name, 0);
        close(fd);
    }
    closedir(dir);
}

StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : fd_(other.fd_), path_(std::move(other.path_)), installed_(other.installed_) {
    other.fd_ = -1;
    other.path_.clear();
}

StagedPackage::~StagedPackage() {
    if (path_.empty()) return;
    {
        OpenPackages& open = open_packages();
        std::lock_guard<std::mutex> lock(open.mutex);
        // Once discarded, the path may already name another process's file.
        if (open.paths.erase(path_) && !installed_) unlink(path_.c_str());
    }
    if (fd_ >= 0) close(fd_);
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

bool StagedPackage::holds_appimage() const { return linux_desktop::x86_64_appimage(fd_); }

bool StagedPackage::install_over(const std::filesystem::path& appimage) {
    struct stat st {};
    if (stat(appimage.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    if (fchmod(fd_, st.st_mode & 07777) != 0 || fsync(fd_) != 0) return false;
    {
        // A process that ends has removed the file, or removes it now.
        OpenPackages& open = open_packages();
        std::lock_guard<std::mutex> lock(open.mutex);
        if (open.closed) return false;
        if (rename(path_.c_str(), appimage.c_str()) != 0) return false;
        open.paths.erase(path_);
    }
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
