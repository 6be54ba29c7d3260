// The staged file transaction, its rollback and the installation lock.
#include <gtest/gtest.h>

#include "install_support.hpp"
#include "linux_desktop/paths.hpp"
#include "linux_desktop/transaction.hpp"

namespace linux_desktop_transaction_test {

using namespace linux_desktop;
using installsupport::exists;
using installsupport::file_mode;
using installsupport::read_file;
using installsupport::TempDir;
using installsupport::tree;
using installsupport::write_file;

namespace {

// Clears the commit probe whatever the test's outcome.
struct ProbeGuard {
    explicit ProbeGuard(std::function<void(size_t, const Change&)> p) { seam::set_before_commit(std::move(p)); }
    // The probes capture test locals and the fixture by reference, so a probe that stayed set
    // would be called with dangling references by a later commit.
    ~ProbeGuard() { seam::set_before_commit(nullptr); }
};

// tree lists nested entries with their relative path, such as "b/two", so one call on the root
// covers all target directories. That is why the text is searched anywhere in the name.
bool has_stage_file(const std::string& dir) {
    for (const auto& name : tree(dir))
        if (name.find(".kelvo-stage-") != std::string::npos) return true;
    return false;
}

class Transaction : public ::testing::Test {
protected:
    TempDir t;
    // Four targets in three directories, the second and fourth existing.
    std::vector<std::string> targets{t / "a/one", t / "b/two", t / "c/three", t / "a/four"};

    // The modes 0600 and 0640 differ from the 0644 and 0755 that staging assigns, so a test can
    // tell a restored file from a newly written one by its mode too.
    void SetUp() override {
        write_file(targets[1], "old two", 0600);
        write_file(targets[3], "old four", 0640);
    }
    // Contents are numbered from one, so targets[0] gets "new 1". Only that first target is staged
    // as executable, which gives it 0755 and the others 0644.
    std::vector<Change> stage_all() {
        std::vector<Change> out;
        for (size_t i = 0; i < targets.size(); ++i) {
            auto c = stage(targets[i], "new " + std::to_string(i + 1), i == 0);
            EXPECT_TRUE(c.ok()) << c.error;
            out.push_back(*std::move(c));
        }
        return out;
    }
};

// The inner block ends the lifetime of the changes before the tree is listed, so whatever they
// clean up on destruction is done by then.
TEST_F(Transaction, CommitReplacesEveryTargetAndLeavesNothingBehind) {
    {
        auto changes = stage_all();
        // A backup exists only where there was a file to save: targets[1] was written in SetUp,
        // targets[0] was not.
        EXPECT_TRUE(changes[1].backup.has_value());
        EXPECT_FALSE(changes[0].backup.has_value());
        EXPECT_EQ(file_mode(changes[0].staged), 0755u);
        EXPECT_EQ(file_mode(changes[2].staged), 0644u);
        EXPECT_EQ(read_file(targets[1]), "old two");  // staging touches no target
        ASSERT_TRUE(commit(changes).ok());
    }
    for (size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(read_file(targets[i]), "new " + std::to_string(i + 1));
    EXPECT_EQ(file_mode(targets[0]), 0755u);
    // The old mode 0600 isn't carried over: the staged file brings its own mode along with its
    // content.
    EXPECT_EQ(file_mode(targets[1]), 0644u);
    // The listing is complete, directories included, so a forgotten stage or backup file would
    // show up as an extra entry.
    EXPECT_EQ(tree(t.path()), (std::vector<std::string>{"a", "a/four", "a/one", "b", "b/two", "c", "c/three"}));
}

TEST_F(Transaction, ChangeBeforeTheThirdCommitRestoresTheFirstTwo) {
    // The probe runs right before each commit with a zero-based index. At index 2 the first two
    // targets are already replaced and the fourth is still untouched.
    ProbeGuard probe([&](size_t index, const Change&) {
        if (index == 2) write_file(targets[2], "somebody else's");
    });
    {
        auto changes = stage_all();
        EXPECT_EQ(commit(changes).error, "linux_desktop_installation_changed");
    }
    EXPECT_FALSE(exists(targets[0]));  // did not exist before: removed again
    EXPECT_EQ(read_file(targets[1]), "old two");
    EXPECT_EQ(file_mode(targets[1]), 0600u);  // the former mode, from the backup
    EXPECT_EQ(read_file(targets[2]), "somebody else's");
    EXPECT_EQ(read_file(targets[3]), "old four");
    EXPECT_FALSE(has_stage_file(t.path()));
}

TEST_F(Transaction, StagedFileAlteredBeforeItsCommitIsRefused) {
    // At index 1 the first target is already committed, so refusing the altered second file must
    // also take the first one back.
    ProbeGuard probe([&](size_t index, const Change& c) {
        if (index == 1) write_file(c.staged, "tampered");
    });
    {
        auto changes = stage_all();
        EXPECT_EQ(commit(changes).error, "linux_desktop_installation_changed");
    }
    EXPECT_FALSE(exists(targets[0]));
    EXPECT_EQ(read_file(targets[1]), "old two");
    EXPECT_FALSE(has_stage_file(t.path()));
}

// This target had no file when it was staged, and commit has to find it still absent. The
// newcomer's content survives because it belongs to neither the old state nor the new one.
TEST_F(Transaction, TargetThatAppearedAfterStagingIsNotOverwritten) {
    ProbeGuard probe([&](size_t index, const Change&) {
        if (index == 0) write_file(targets[0], "appeared");
    });
    {
        auto changes = stage_all();
        EXPECT_EQ(commit(changes).error, "linux_desktop_installation_changed");
    }
    EXPECT_EQ(read_file(targets[0]), "appeared");
}

// Rollback walks backwards, from the second target to the first. It stops at the second, whose
// content is no longer what commit put there, so the first keeps its new file.
TEST_F(Transaction, IncompleteRollbackKeepsTheBackupsForRecovery) {
    // Before the third commit, somebody changes the third target and the
    // already committed second one: the second cannot be undone.
    ProbeGuard probe([&](size_t index, const Change&) {
        if (index != 2) return;
        write_file(targets[2], "x");
        write_file(targets[1], "edited after commit");
    });
    {
        auto changes = stage_all();
        EXPECT_EQ(commit(changes).error, "linux_desktop_rollback_incomplete");
    }
    EXPECT_EQ(read_file(targets[1]), "edited after commit");  // left alone
    EXPECT_TRUE(exists(targets[0]));                          // walk stopped before it
    bool backup_kept = false;
    // Names are relative to b here, so a stage name starts at position 0. The content "old two"
    // identifies the file as the backup and not as a staged replacement.
    for (const auto& name : tree(t / "b"))
        if (name.find(".kelvo-stage-") == 0) backup_kept = read_file(t / ("b/" + name)) == "old two";
    EXPECT_TRUE(backup_kept);
}

TEST_F(Transaction, StagingNamesSkipLeftoversAndGiveUpAfter64) {
    mkdir((t / "d").c_str(), 0755);
    // Reading the counter doesn't advance it, so the next name can be foretold as long as nothing
    // is staged in between. With a counter of 7, the file ending in 7 is blocked and temporary
    // must answer 8.
    uint64_t next = NEXT_TEMP.load();
    std::string pid = std::to_string(getpid());
    write_file(t / ("d/.kelvo-stage-" + pid + "-" + std::to_string(next)), "left over");
    auto tmp = temporary(t / "d");
    ASSERT_TRUE(tmp.ok());
    EXPECT_EQ(tmp->path, t / ("d/.kelvo-stage-" + pid + "-" + std::to_string(next + 1)));

    // Read again because the call above advanced the counter. The loop then occupies next to next
    // + 63, so all 64 attempts collide.
    next = NEXT_TEMP.load();
    for (uint64_t i = 0; i < 64; ++i)
        write_file(t / ("d/.kelvo-stage-" + pid + "-" + std::to_string(next + i)), "");
    EXPECT_EQ(temporary(t / "d").error, "linux_desktop_stage_create_failed");
}

TEST_F(Transaction, DirectoriesAreCreatedButNeverThroughAFile) {
    EXPECT_TRUE(ensure_directory(t / "x/y/z").ok());
    EXPECT_TRUE(exists(t / "x/y/z"));
    write_file(t / "plain", "");
    EXPECT_EQ(ensure_directory(t / "plain").error, "linux_desktop_directory_required");
    // The root has no parent directory that could be synced.
    EXPECT_EQ(sync_parent("/").error, "linux_desktop_path_invalid");
    // SetUp made targets[1] a regular file, so it can't serve as the directory of a new target.
    EXPECT_EQ(stage(targets[1] + "/below", "x", false).error, "linux_desktop_directory_required");
}

TEST_F(Transaction, LinkedTargetIsNotARegularFileAndLinkedDirectoryIsALinkedPath) {
    mkdir((t / "d").c_str(), 0755);
    write_file(t / "d/real", "old");
    symlink((t / "d/real").c_str(), (t / "d/link").c_str());
    EXPECT_EQ(stage(t / "d/link", "new", false).error, "linux_desktop_regular_file_required");
    symlink((t / "d").c_str(), (t / "dl").c_str());
    EXPECT_EQ(stage(t / "dl/real", "new", false).error, "linux_desktop_linked_path");
    // Neither refused attempt may have written through its link to the real file.
    EXPECT_EQ(read_file(t / "d/real"), "old");
}

TEST(InstallationLock, HeldFromOutsideAnswersBusyAtOnce) {
    TempDir t;
    std::string app = t / "share/kelvo";
    ASSERT_TRUE(ensure_directory(app).ok());
    installsupport::LockHolder holder(app + "/.install.lock");
    ASSERT_TRUE(holder.held());
    // The holder is released only further down in this same thread, so an attempt that waited for
    // the lock would hang the test here.
    auto busy = installation_lock(app);
    EXPECT_EQ(busy.error, "linux_desktop_installation_busy");
    holder.release();
    // Kept in a named variable so that the lock is still held when the second attempt is made
    // below.
    auto lock = installation_lock(app);
    EXPECT_TRUE(lock.ok()) << lock.error;
    // A second holder in this process is refused too (flock is per open file).
    EXPECT_EQ(installation_lock(app).error, "linux_desktop_installation_busy");
}

TEST(InstallationLock, DirectoryOrLinkAtTheLockPathIsRefused) {
    TempDir t;
    mkdir((t / "kelvo").c_str(), 0755);
    mkdir((t / "kelvo/.install.lock").c_str(), 0755);
    EXPECT_EQ(installation_lock(t / "kelvo").error, "linux_desktop_regular_file_required");
    rmdir((t / "kelvo/.install.lock").c_str());
    // The link leads to a regular file, so a check that followed it would be satisfied; the
    // refusal shows that the link itself is judged.
    symlink("/etc/passwd", (t / "kelvo/.install.lock").c_str());
    EXPECT_EQ(installation_lock(t / "kelvo").error, "linux_desktop_regular_file_required");
}

}  // namespace

}  // namespace linux_desktop_transaction_test
