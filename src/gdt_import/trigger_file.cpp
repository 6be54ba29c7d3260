/*
 * Locates, reads and removes the trigger file, checking at each stage that it is still the same
 * one. read_file examines the name inside an opened folder, opens it relative to that folder, and
 * compares the file's identity before and after reading. The bytes go to
 * patient_number_from_record and are then wiped. On success both descriptors move into a
 * TriggerFile, which cleanup later uses to compare once more before unlinking.
 */
#include "gdt_import/trigger_file.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gdt_import/record.hpp"
#include "platform/crypto.hpp"
#include "platform/fd.hpp"

namespace gdt_import {

// Compares text only and doesn't touch the disk: "c:/gdt/KELVO.GDT" becomes "c:\gdt\KELVO.GDT",
// has 16 bytes and matches. Equal lengths keep the loop within kTriggerPath.
bool is_trigger_path(const std::string& path) {
    if (path.empty() || path.size() > 259) return false;
    std::string copy = path;
    for (char& c : copy)
        if (c == '/') c = '\\';
    if (copy.size() != std::strlen(kTriggerPath)) return false;
    for (size_t i = 0; i < copy.size(); ++i) {
        auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : char(c); };
        if (lower(copy[i]) != lower(kTriggerPath[i])) return false;
    }
    return true;
}

namespace {

using std::chrono::system_clock;

using platform::Fd;

bool same_times(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// A file renamed into place shows by its inode, one rewritten in place by its size or modification
// time.
bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           same_times(a.st_mtim, b.st_mtim);
}

system_clock::time_point as_time_point(const struct timespec& ts) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// A relative or missing HOME is passed over for the user database. The result is copied into a
// string before buf, which pw_dir points into, goes away.
std::string home_directory() {
    const char* env = std::getenv("HOME");
    if (env && env[0] == '/') return env;
    struct passwd pw;
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return {};
}

}  // namespace

// Takes ownership of both descriptors; the destructor closes them.
TriggerFile::TriggerFile(int dir_fd, int fd, std::string name, const struct stat& st)
    : dir_fd_(dir_fd),
      fd_(fd),
      name_(std::move(name)),
      dev_(st.st_dev),
      ino_(st.st_ino),
      size_(st.st_size),
      mtime_(st.st_mtim) {}

TriggerFile::~TriggerFile() {
    if (fd_ >= 0) close(fd_);
    if (dir_fd_ >= 0) close(dir_fd_);
}

// The open descriptor keeps the inode in use, so a replacement file can't be given the same number
// while this object lives.
bool TriggerFile::still_same(const struct stat& now) const {
    return now.st_dev == dev_ && now.st_ino == ino_ && now.st_size == size_ && same_times(now.st_mtim, mtime_);
}

std::string trigger_file_path() {
    std::string home = home_directory();
    if (home.empty()) return {};
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    // For the root folder the prefix becomes empty, so the path starts with a single slash.
    if (home == "/") home.clear();
    return home + "/.wine/drive_c/GDT/kelvo.gdt";
}

Result<TriggerRead> read_file(const std::string& path, system_clock::time_point now) {
    const auto fail = [](const char* code) { return Result<TriggerRead>::fail(code); };
    const char* unavailable = "gdt_file_unavailable";

    // 1. A parent that is a real folder (its last step no symbolic link).
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 >= path.size()) return fail(unavailable);
    std::string parent = slash == 0 ? "/" : path.substr(0, slash);
    std::string name = path.substr(slash + 1);
    // Later lookups go through this descriptor and stay in this folder even if its path is renamed
    // or replaced.
    Fd dir(open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0) return fail(unavailable);

    // 2. A regular file of 1 to 65,536 bytes, examined without following links.
    struct stat examined;
    if (fstatat(dir.get(), name.c_str(), &examined, AT_SYMLINK_NOFOLLOW) != 0) return fail(unavailable);
    if (!S_ISREG(examined.st_mode) || examined.st_size < 1 || examined.st_size > kMaxTriggerFileSize)
        return fail(unavailable);

    // 3. Not modified in the future; not older than 120 s.
    auto modified = as_time_point(examined.st_mtim);
    // Tested first, so the age below is never negative.
    if (modified > now) return fail(unavailable);
    if (now - modified > kTriggerMaxAge) return fail("gdt_file_expired");

    // 4. Open exactly what was examined: no link, no blocking on a special
    //    file swapped in meanwhile, and the same device and inode.
    Fd file(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
    // ELOOP means the name has become a symbolic link since it was examined as a regular file.
    if (file.get() < 0) return fail(errno == ELOOP ? "gdt_file_changed" : unavailable);
    struct stat opened;
    if (fstat(file.get(), &opened) != 0) return fail(unavailable);
    if (!S_ISREG(opened.st_mode) || !same_file(opened, examined)) return fail("gdt_file_changed");

    // 5. The whole content while the file stays open; a file that grows,
    //    shrinks or is rewritten during the read is not taken.
    std::string content(static_cast<size_t>(opened.st_size) + 1, '\0');
    size_t got = 0;
    while (got < content.size()) {
        // pread may deliver less than asked for; the loop goes on from got until the buffer is
        // full or the file ends.
        ssize_t n = pread(file.get(), content.data() + got, content.size() - got, static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(unavailable);
        }
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    struct stat after;
    if (got != static_cast<size_t>(opened.st_size) || fstat(file.get(), &after) != 0 || !same_file(after, opened))
        return fail("gdt_file_changed");
    // Drops the spare byte, which the record parser would otherwise count and reject.
    content.resize(got);

    Result<std::string> patient = patient_number_from_record(content);
    // The record may hold more personal data than the number: gone at once.
    platform::wipe(content);
    if (!patient) return fail(patient.error.c_str());

    TriggerRead read;
    read.patient = std::move(*patient.value);
    // The descriptors are released only once the TriggerFile exists, so there is an owner
    // throughout; without the release they would be closed twice.
    read.file = std::make_unique<TriggerFile>(dir.get(), file.get(), std::move(name), opened);
    dir.release();
    file.release();
    return Result<TriggerRead>::ok(std::move(read));
}

Status cleanup(TriggerFile& f) {
    struct stat now;
    // Looks the name up again in the held folder; a name already gone counts as changed, not as a
    // failed clean-up.
    if (fstatat(f.dir_fd_, f.name_.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
        return Status::fail(errno == ENOENT ? "gdt_file_changed" : "gdt_cleanup_failed");
    if (!f.still_same(now)) return Status::fail("gdt_file_changed");
    if (unlinkat(f.dir_fd_, f.name_.c_str(), 0) != 0)
        return Status::fail(errno == ENOENT ? "gdt_file_changed" : "gdt_cleanup_failed");
    return Status();
}

}  // namespace gdt_import
