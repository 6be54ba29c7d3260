/*
 * Replaces a group of files so that a failure part way can be taken back. stage writes the new
 * content to a temporary file beside the target and makes a verified copy of any former content.
 * commit then renames the staged files over their targets in vector order, and rollback restores
 * the former contents in reverse. Each Change owns its temporary files through its destructor, so
 * the vector must outlive any rollback. commit does not take the installation lock itself; callers
 * obtain that through installation_lock and keep the descriptor.
 */
#include "linux_desktop/transaction.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "linux_desktop/paths.hpp"

namespace linux_desktop {

std::atomic<uint64_t> NEXT_TEMP{0};

namespace {

std::mutex probe_mutex;
std::function<void(size_t, const Change&)> before_commit_probe;

void run_probe(size_t index, const Change& change) {
    std::function<void(size_t, const Change&)> probe;
    {
        // The probe is copied under the lock and called after it is released, so a probe may call
        // set_before_commit without deadlocking.
        std::lock_guard<std::mutex> lock(probe_mutex);
        probe = before_commit_probe;
    }
    if (probe) probe(index, change);
}

// write may take only part of the bytes, so the loop goes on from done. A result of 0 counts as
// failure, otherwise the loop could spin forever.
bool write_all(int fd, std::string_view bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Copies the target into the backup file and gives it the target's mode.
bool copy_into(const std::string& target, int backup_fd) {
    int in = open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (in < 0) return false;
    char buf[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0) break;
        if (!write_all(backup_fd, std::string_view(buf, static_cast<size_t>(n)))) {
            ok = false;
            break;
        }
    }
    struct stat st;
    if (ok && fsync(backup_fd) != 0) ok = false;
    // The mode is read from the open descriptor, so it belongs to the very file whose bytes were
    // copied, even if the target name has been replaced meanwhile.
    if (ok && fstat(in, &st) != 0) ok = false;
    if (ok && fchmod(backup_fd, st.st_mode & 07777) != 0) ok = false;
    close(in);
    return ok;
}

// Undoes one committed change; answers the cause when it cannot.
Status undo(Change& c) {
    // Only content that this change put there is undone. If another program has written the target
    // since, its data stays and the rollback reports failure.
    auto now = hash(c.target);
    if (!now || *now != c.new_hash) return err("rollback_target_changed");
    // Without a backup the target did not exist at staging time, so going back means removing it.
    if (!c.backup) {
        if (unlink(c.target.c_str()) != 0) return err("rollback_remove_failed");
        if (auto s = sync_parent(c.target); !s) return s;
        struct stat st;
        if (lstat(c.target.c_str(), &st) == 0 || errno != ENOENT) return err("rollback_remove_readback_failed");
        return {};
    }
    if (!c.old_hash) return err("rollback_backup_invalid");
    auto backup_hash = hash(*c.backup);
    if (!backup_hash || *backup_hash != *c.old_hash) return err("rollback_backup_changed");
    auto bytes = read_all(*c.backup);
    if (!bytes) return err("rollback_read_failed");
    // The old content is staged and renamed like any other change, which leaves the backup in
    // place until the restore has succeeded. The mode given by stage is replaced below with the
    // backup's, so an executable stays executable.
    auto fresh = stage(c.target, *bytes, false);
    if (!fresh) return fresh.failure();
    struct stat st;
    if (stat(c.backup->c_str(), &st) != 0) return err("rollback_metadata_failed");
    if (fchmod(fresh->staged_fd.get(), st.st_mode & 07777) != 0) return err("rollback_permissions_failed");
    if (rename(fresh->staged.c_str(), c.target.c_str()) != 0) return err("rollback_replace_failed");
    // The staged name is gone after the rename; this keeps the destructor of fresh from unlinking
    // it.
    fresh->committed = true;
    if (auto s = sync_parent(c.target); !s) return s;
    auto restored = hash(c.target);
    if (!restored || *restored != *c.old_hash) return err("rollback_readback_failed");
    return {};
}

Status commit_impl(std::vector<Change>& changes, const std::string* checked_target,
                   const std::function<Status()>* check) {
    for (size_t i = 0; i < changes.size(); ++i) {
        Change& c = changes[i];
        run_probe(i, c);
        Status step = [&]() -> Status {
            // The check runs inside the step, so its failure rolls back the earlier changes like
            // any other. Targets are compared as exact text, without normalising.
            if (check && c.target == *checked_target) {
                if (auto s = (*check)(); !s) return s;
            }
            if (auto s = absolute(c.target); !s) return s;
            struct stat st;
            // The target must still be as stage found it: absent if there is no old_hash,
            // otherwise with that same hash. Anything else means someone changed it between
            // staging and now.
            if (stat(c.target.c_str(), &st) != 0) {
                if (c.old_hash) return err("installation_changed");
            } else {
                auto h = hash(c.target);
                if (!h) return h.failure();
                if (!c.old_hash || *h != *c.old_hash) return err("installation_changed");
            }
            auto staged = hash(c.staged);
            if (!staged || *staged != c.new_hash) return err("installation_changed");
            if (rename(c.staged.c_str(), c.target.c_str()) != 0) return err("atomic_replace_failed");
            // Set before the directory sync, because the target is already replaced. If the sync
            // fails, rollback must see this change as committed.
            c.committed = true;
            return sync_parent(c.target);
        }();
        if (!step) {
            // i + 1 includes the current change, which may have failed after its rename; if it
            // failed earlier, rollback skips it. A failed rollback hides the step's own error.
            if (!rollback(changes, i + 1)) return err("rollback_incomplete");
            return step;
        }
    }
    return {};
}

}  // namespace

namespace seam {
void set_before_commit(std::function<void(size_t, const Change&)> probe) {
    std::lock_guard<std::mutex> lock(probe_mutex);
    before_commit_probe = std::move(probe);
}
}  // namespace seam

// A committed staging file has become the target and is left alone. The backup goes in either
// case, so destroying a Change ends the chance to undo it.
void Change::drop() {
    if (!staged.empty() && !committed) unlink(staged.c_str());
    if (backup) unlink(backup->c_str());
}

Change& Change::operator=(Change&& o) noexcept {
    if (this == &o) return *this;
    drop();
    target = std::move(o.target);
    // exchange leaves the source empty for certain. A moved-from optional would still hold a
    // value, and the source's destructor would then try to unlink it.
    staged = std::exchange(o.staged, std::string());
    staged_fd = std::move(o.staged_fd);
    new_hash = std::move(o.new_hash);
    backup = std::exchange(o.backup, std::nullopt);
    old_hash = std::exchange(o.old_hash, std::nullopt);
    committed = o.committed;
    return *this;
}

Change::~Change() { drop(); }

Status ensure_directory(const std::string& dir) {
    if (auto s = absolute(dir); !s) return s;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) {
        if (stat(dir.c_str(), &st) != 0) return err("directory_unreadable");
        return S_ISDIR(st.st_mode) ? Status{} : Status{err("directory_required")};
    }
    // Missing ancestors are created first, from the top down. The recursion ends at the first
    // directory that exists, at the latest the root.
    if (auto up = parent(dir)) {
        if (auto s = ensure_directory(*up); !s) return s;
    }
    if (mkdir(dir.c_str(), 0777) != 0) {
        // Another process may have created it in the meantime: that is fine.
        if (!(errno == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
            return err("directory_create_failed");
    }
    return {};
}

// A rename or unlink changes the directory, not the file, so the directory itself needs an fsync
// for the change to survive a crash.
Status sync_parent(const std::string& path) {
    auto dir = parent(path);
    if (!dir) return err("path_invalid");
    int fd = open(dir->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return err("directory_sync_failed");
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok ? Status{} : Status{err("directory_sync_failed")};
}

Result<Fd> installation_lock(const std::string& app_dir) {
    if (auto s = ensure_directory(app_dir); !s) return s.failure();
    std::string lock = join(app_dir, kLockName);
    // Whatever is at the lock path gets the regular-file check (a link
    // there is the wrong kind of file); otherwise the path rule alone.
    struct stat st;
    if (lstat(lock.c_str(), &st) == 0) {
        if (auto s = regular(lock); !s) return s.failure();
    } else if (auto s = absolute(lock); !s) {
        return s.failure();
    }
    Fd fd(open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666));
    if (fd.get() < 0) return err("lock_failed");
    // Does not wait: a second holder gets installation_busy at once. flock belongs to the open
    // file, so closing the descriptor or ending the process frees it, and a leftover lock file
    // blocks nobody.
    if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return err("installation_busy");
    return fd;
}

Result<TempFile> temporary(const std::string& dir) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        uint64_t n = NEXT_TEMP.fetch_add(1);
        std::string path = join(dir, ".kelvo-stage-" + std::to_string(getpid()) + "-" + std::to_string(n));
        // O_EXCL refuses an existing name, such as one left by an earlier process with the same
        // id. The next attempt takes a new number; any other error ends the search.
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) return TempFile{path, Fd(fd)};
        if (errno != EEXIST) return err("stage_create_failed");
    }
    return err("stage_create_failed");
}

Result<Change> stage(const std::string& target, std::string_view bytes, bool executable) {
    auto dir = parent(target);
    if (!dir) return err("path_invalid");
    if (auto s = ensure_directory(*dir); !s) return s.failure();
    // The temporary file must be in the target's directory, since rename replaces atomically only
    // within one file system.
    auto tmp = temporary(*dir);
    if (!tmp) return tmp.failure();
    Change c;
    c.target = target;
    c.staged = tmp->path;
    c.staged_fd = std::move(tmp->fd);
    c.new_hash = bytes_hash(bytes);
    if (!write_all(c.staged_fd.get(), bytes) || fsync(c.staged_fd.get()) != 0) return err("stage_write_failed");
    // fchmod is not subject to the umask, unlike the mode given to open.
    if (fchmod(c.staged_fd.get(), executable ? 0755 : 0644) != 0) return err("stage_permissions_failed");
    struct stat st;
    if (stat(target.c_str(), &st) != 0) return c;
    auto old = hash(target);
    if (!old) return old.failure();
    auto backup = temporary(*dir);
    if (!backup) return backup.failure();
    // Recorded before the copy starts, so that every early return below removes the backup through
    // the destructor of c.
    c.backup = backup->path;
    if (!copy_into(target, backup->fd.get())) return err("backup_failed");
    auto copied = hash(*c.backup);
    // old was hashed before the copy, so a write to the target in between shows up here as a
    // mismatch.
    if (!copied || *copied != *old) return err("backup_changed");
    c.old_hash = *old;
    return c;
}

Status commit(std::vector<Change>& changes) { return commit_impl(changes, nullptr, nullptr); }

Status commit_checked(std::vector<Change>& changes, const std::string& checked_target,
                      const std::function<Status()>& check) {
    return commit_impl(changes, &checked_target, &check);
}

bool rollback(std::vector<Change>& changes, size_t n) {
    if (n > changes.size()) n = changes.size();
    // Tests k before decreasing it, so the unsigned index does not wrap: n = 3 visits 2, 1, 0.
    for (size_t k = n; k-- > 0;) {
        Change& c = changes[k];
        if (!c.committed) continue;
        if (!undo(c)) {
            // Keep every backup that still holds a former content for manual
            // recovery: this change's and those of all earlier commits.
            for (size_t j = 0; j <= k; ++j)
                if (changes[j].committed) changes[j].backup.reset();
            return false;
        }
        // A later rollback over the same changes will skip this one.
        c.committed = false;
    }
    return true;
}

}  // namespace linux_desktop
