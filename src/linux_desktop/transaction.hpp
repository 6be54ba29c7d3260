// Staged file replacement with verified backups and rollback, and the
// per-user installation lock. Files of the installation are never written
// in place: a crash at any moment leaves either the old or the new file.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux_desktop/result.hpp"
#include "platform/fd.hpp"

namespace linux_desktop {

// One counter for the whole process: staging names stay unique within it,
// exclusive creation makes them unique across processes.
extern std::atomic<uint64_t> NEXT_TEMP;

using platform::Fd;

struct TempFile {
    std::string path;
    Fd fd;
};

// One staged replacement. Dropping it removes the staging file and, while
// `backup` is set, the backup.
struct Change {
    std::string target;
    std::string staged;
    Fd staged_fd;
    std::string new_hash;
    std::optional<std::string> backup;
    std::optional<std::string> old_hash;
    bool committed = false;

    Change() = default;
    Change(Change&& o) noexcept { *this = std::move(o); }
    Change& operator=(Change&& o) noexcept;
    Change(const Change&) = delete;
    Change& operator=(const Change&) = delete;
    ~Change();

private:
    void drop();
};

Status ensure_directory(const std::string& dir);
Status sync_parent(const std::string& path);

// Held while the returned descriptor lives.
Result<Fd> installation_lock(const std::string& app_dir);

Result<TempFile> temporary(const std::string& dir);
Result<Change> stage(const std::string& target, std::string_view bytes, bool executable);

Status commit(std::vector<Change>& changes);
// `commit`, with `check` run right before the change whose target is
// `checked_target` is committed.
Status commit_checked(std::vector<Change>& changes, const std::string& checked_target,
                      const std::function<Status()>& check);
// Undoes the committed changes among the first n, last first. True when
// every one of them was undone.
bool rollback(std::vector<Change>& changes, size_t n);

// Test seam: called before change `index` (from 0) of a commit begins. Lets a
// test change the world between two commits the way another program could.
namespace seam {
void set_before_commit(std::function<void(size_t index, const Change&)> probe);
}

}  // namespace linux_desktop
