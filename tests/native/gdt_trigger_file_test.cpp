#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "gdt_fixture.hpp"
#include "gdt_import/trigger_file.hpp"

namespace gdt_trigger_file_test {

using namespace gdtfixture;
using gdt_import::cleanup;
using gdt_import::read_file;
using std::chrono::seconds;
using std::chrono::system_clock;

namespace {

class TriggerFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        gdt = dir.path() + "/GDT";
        make_dirs(gdt);
        file = gdt + "/kelvo.gdt";
    }
    TempDir dir;
    std::string gdt, file;
};

TEST_F(TriggerFileTest, ReadsThePatientAndRemovesTheSameFileOnCleanup) {
    write_file(file, handoff_record("889"));
    auto r = read_file(file);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value->patient, "889");
    ASSERT_TRUE(r.value->file);
    EXPECT_TRUE(exists(file));  // held, not removed by the read
    EXPECT_TRUE(cleanup(*r.value->file));
    EXPECT_FALSE(exists(file));
}

// Everything that is not a plain, fresh file of 1 to 65,536 bytes below a
// real folder is unavailable; nothing of it is followed or blocked on.
TEST_F(TriggerFileTest, RefusesWhatIsNoPlainTriggerFile) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string path;
        const char* want;
    };
    const std::string real = dir.path() + "/real.gdt";
    const std::string big_valid = [] {
        // A valid record padded with free-text lines to exactly 65,536 bytes.
        std::string rec = handoff_record();
        while (rec.size() + 999 <= 65536) rec += line("6220", std::string(990, 'x'));
        size_t rest = 65536 - rec.size();
        if (rest) rec += line("6220", std::string(rest - 9, 'y'));
        return rec;
    }();
    std::vector<Case> cases = {
        {"missing", [] {}, file, "gdt_file_unavailable"},
        {"empty", [&] { write_file(file, ""); }, file, "gdt_file_unavailable"},
        {"symlink", [&] { write_file(real, handoff_record()); symlink(real.c_str(), file.c_str()); }, file,
         "gdt_file_unavailable"},
        {"dangling_symlink", [&] { symlink("/nonexistent", file.c_str()); }, file, "gdt_file_unavailable"},
        {"parent_symlink", [&] {
             make_dirs(dir.path() + "/elsewhere");
             write_file(dir.path() + "/elsewhere/kelvo.gdt", handoff_record());
             symlink((dir.path() + "/elsewhere").c_str(), (dir.path() + "/linked").c_str());
         }, dir.path() + "/linked/kelvo.gdt", "gdt_file_unavailable"},
        {"directory", [&] { mkdir(file.c_str(), 0700); }, file, "gdt_file_unavailable"},
        {"fifo", [&] { mkfifo(file.c_str(), 0600); }, file, "gdt_file_unavailable"},
        {"no_parent", [] {}, "kelvo.gdt", "gdt_file_unavailable"},
        {"oversize", [&] { write_file(file, big_valid + "x"); }, file, "gdt_file_unavailable"},
        {"future", [&] { write_file(file, handoff_record()); set_mtime(file, system_clock::now() + seconds(60)); },
         file, "gdt_file_unavailable"},
        {"expired", [&] { write_file(file, handoff_record()); set_mtime(file, system_clock::now() - seconds(121)); },
         file, "gdt_file_expired"},
        {"malformed", [&] { write_file(file, "hello\r\n"); }, file, "gdt_file_invalid"},
        {"wrong_receiver", [&] { write_file(file, record({{"8000", "6302"}, {"9218", "02.10"}, {"8315", "X"},
                                                           {"8316", "ZANTO"}, {"3000", "1"}})); },
         file, "gdt_receiver_invalid"},
    };
    for (const Case& c : cases) {
        unlink(file.c_str());
        rmdir(file.c_str());
        c.arrange();
        auto r = read_file(c.path);
        EXPECT_FALSE(r) << c.name;
        EXPECT_EQ(r.error, c.want) << c.name;
    }
    // The largest file taken over.
    unlink(file.c_str());
    write_file(file, big_valid);
    ASSERT_EQ(big_valid.size(), 65536u);
    auto r = read_file(file);
    EXPECT_TRUE(r) << r.error;
}

TEST_F(TriggerFileTest, AgeLimitIsInclusive) {
    write_file(file, handoff_record());
    auto modified = system_clock::now() - seconds(10);
    set_mtime(file, modified);
    EXPECT_TRUE(read_file(file, modified + seconds(120)));
    auto late = read_file(file, modified + seconds(120) + std::chrono::milliseconds(1));
    EXPECT_EQ(late.error, "gdt_file_expired");
}

// Clean-up removes the file only while its name still denotes what was read.
TEST_F(TriggerFileTest, CleanupRefusesAChangedFile) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool file_left;  // a newer file stays for its own hand-off
    };
    const std::vector<Case> cases = {
        {"replaced_by_rename", [&] {
             write_file(file + ".new", handoff_record("2"));
             rename((file + ".new").c_str(), file.c_str());
         }, true},
        {"removed_and_recreated", [&] { unlink(file.c_str()); write_file(file, handoff_record("1")); }, true},
        {"rewritten_in_place", [&] { write_file(file, handoff_record("22")); }, true},
        {"removed", [&] { unlink(file.c_str()); }, false},
        {"replaced_by_symlink", [&] {
             unlink(file.c_str());
             write_file(dir.path() + "/other", handoff_record());
             symlink((dir.path() + "/other").c_str(), file.c_str());
         }, true},
    };
    for (const Case& c : cases) {
        unlink(file.c_str());
        write_file(file, handoff_record("1"));
        auto r = read_file(file);
        ASSERT_TRUE(r) << c.name << ": " << r.error;
        c.change();
        EXPECT_EQ(cleanup(*r.value->file).error, "gdt_file_changed") << c.name;
        EXPECT_EQ(exists(file), c.file_left) << c.name;
    }
}

// The folder is held too: moving it away after the read does not make
// clean-up remove a file of the same name in a new folder.
TEST_F(TriggerFileTest, CleanupActsInTheFolderThatWasRead) {
    write_file(file, handoff_record());
    auto r = read_file(file);
    ASSERT_TRUE(r);
    ASSERT_EQ(rename(gdt.c_str(), (dir.path() + "/GDT.old").c_str()), 0);
    make_dirs(gdt);
    write_file(file, handoff_record());
    EXPECT_TRUE(cleanup(*r.value->file));
    EXPECT_FALSE(exists(dir.path() + "/GDT.old/kelvo.gdt"));
    EXPECT_TRUE(exists(file));
}

TEST(TriggerFilePath, LiesOnTheWineCDrive) {
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    setenv("HOME", "/home/praxis/", 1);
    EXPECT_EQ(gdt_import::trigger_file_path(), "/home/praxis/.wine/drive_c/GDT/kelvo.gdt");
    if (old) setenv("HOME", saved.c_str(), 1); else unsetenv("HOME");
}

}  // namespace

}  // namespace gdt_trigger_file_test
