#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "gdt_fixture.hpp"
#include "gdt_import/intake.hpp"

namespace gdt_intake_test {

using namespace gdt_import;
using namespace gdtfixture;

namespace {

const Binding kB(64, 'c');

// Records what the hand-off asked of the application, in order.
class FakeHost : public Host {
public:
    void emit_gdt_event(uint64_t revision) override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back("emit " + std::to_string(revision));
    }
    void raise_main_window() override {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back("raise");
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class IntakeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("HOME");
        saved_home = old ? old : "";
        setenv("HOME", home.path().c_str(), 1);
        make_dirs(home.path() + "/.wine/drive_c/GDT");
        trigger = home.path() + "/.wine/drive_c/GDT/kelvo.gdt";
        set_read_pause_for_test(std::chrono::milliseconds(5));
    }
    void TearDown() override {
        wait_for_readers_for_test();
        set_read_pause_for_test(kReadPause);
        setenv("HOME", saved_home.c_str(), 1);
    }
    void receive_now(std::vector<std::string> argv) {
        receive(host, argv, q);
    }

    TempDir home;
    std::string saved_home, trigger;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    Queue q;
};

using Calls = std::vector<std::string>;

TEST_F(IntakeTest, ValidTriggerReadsTheWineDriveFile) {
    write_file(trigger, handoff_record("31337"));
    // Slashes and letter case of the Windows path do not matter.
    receive_now({"kelvo-client", "--gdt-import", "c:/gdt/KELVO.GDT"});
    wait_for_readers_for_test();
    EXPECT_EQ(host->calls(), (Calls{"emit 1", "raise", "emit 1", "raise"}));
    EXPECT_EQ(gdt_status(q)["reason"], nullptr);
    auto sel = selection(kB, q);
    ASSERT_TRUE(sel) << sel.error;
    EXPECT_EQ(sel.value->patient, "31337");
    EXPECT_TRUE(exists(trigger));  // held until consumed
}

TEST_F(IntakeTest, RejectedTriggersStillOpenAnEvent) {
    write_file(trigger, handoff_record());
    const std::vector<std::vector<std::string>> rejected = {
        {"p", "--gdt-import"},
        {"p", "--gdt-import", "C:\\GDT\\kelvo.gdt", "extra"},
        {"p", "--gdt-import", "C:\\GDT\\other.gdt"},
        {"p", "--gdt-import", ""},
        {"p", "--gdt-import", std::string(244, '\\') + "C:\\GDT\\kelvo.gdt"},  // 260 bytes
    };
    uint64_t rev = 0;
    for (const auto& argv : rejected) {
        receive_now(argv);
        ++rev;
        EXPECT_EQ(gdt_status(q)["reason"], "gdt_file_invalid") << argv.size();
        EXPECT_EQ(gdt_status(q)["revision"], rev);
    }
    wait_for_readers_for_test();
    EXPECT_EQ(host->calls().size(), 2 * rejected.size());  // no reader ran
    EXPECT_EQ(gdt_status(q)["reason"], "gdt_file_invalid");
}

// A reader thread that cannot be started ends the process with the fatal
// report: a hand-off left "loading" for ever is worse. The child's address
// space is capped just above what it uses, so no further thread stack fits.
TEST_F(IntakeTest, ReaderThatCannotStartIsFatal) {
    write_file(trigger, handoff_record());
    EXPECT_EXIT(
        {
            long pages = 0;
            FILE* statm = std::fopen("/proc/self/statm", "r");
            if (!statm || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(7);
            std::fclose(statm);
            rlimit cap{};
            cap.rlim_cur = cap.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (1 << 20);
            if (setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(8);
            // Stacks that exited threads left in the cache would still fit:
            // take them all up with threads that never end.
            for (int i = 0; i < 1000; ++i) {
                try {
                    std::thread([] { pause(); }).detach();
                } catch (const std::system_error&) {
                    break;
                }
            }
            receive_now({"kelvo-client", "--gdt-import", "C:\\GDT\\kelvo.gdt"});
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(101), "^failed to spawn thread: ");
}

TEST_F(IntakeTest, OtherArgumentVectorsAreNoHandOff) {
    for (std::vector<std::string> argv : {std::vector<std::string>{"p"}, {"p", "--gdt-launch", "C:\\GDT\\kelvo.gdt"},
                                          {"p", "--GDT-IMPORT", "C:\\GDT\\kelvo.gdt"}, {}})
        receive_now(argv);
    EXPECT_TRUE(host->calls().empty());
    EXPECT_EQ(gdt_status(q)["revision"], 0);
}

TEST_F(IntakeTest, UnreadableFileEndsAfterTenAttempts) {
    receive_now({"p", "--gdt-import", "C:\\GDT\\kelvo.gdt"});
    EXPECT_EQ(gdt_status(q)["reason"], "gdt_import_loading");
    wait_for_readers_for_test();
    EXPECT_EQ(gdt_status(q)["reason"], "gdt_file_unavailable");
    EXPECT_EQ(host->calls(), (Calls{"emit 1", "raise", "emit 1", "raise"}));
}

TEST_F(IntakeTest, AFileThatAppearsDuringTheAttemptsIsTaken) {
    set_read_pause_for_test(std::chrono::milliseconds(30));
    receive_now({"p", "--gdt-import", "C:\\GDT\\kelvo.gdt"});
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
    write_file(trigger, handoff_record("8"));
    wait_for_readers_for_test();
    EXPECT_EQ(gdt_status(q)["reason"], nullptr);
}

TEST_F(IntakeTest, TwoTriggersInQuickSuccessionKeepOnlyTheSecond) {
    // Both readers find no file at first and retry; the first one's result
    // arrives after the second trigger and is dropped without a word.
    set_read_pause_for_test(std::chrono::milliseconds(50));
    receive_now({"p", "--gdt-import", "C:\\GDT\\kelvo.gdt"});
    receive_now({"p", "--gdt-import", "C:\\GDT\\kelvo.gdt"});
    write_file(trigger, handoff_record("2"));
    wait_for_readers_for_test();
    EXPECT_EQ(host->calls(), (Calls{"emit 1", "raise", "emit 2", "raise", "emit 2", "raise"}));
    EXPECT_EQ(gdt_status(q)["revision"], 2);
    EXPECT_EQ(selection(kB, q).value->patient, "2");
}

TEST_F(IntakeTest, UnusableLock) {
    write_file(trigger, handoff_record());
    receive_now({"p", "--gdt-import", "C:\\GDT\\kelvo.gdt"});
    q.state.poison_for_test();  // the reader finds it so: it tells, stores nothing
    wait_for_readers_for_test();
    EXPECT_EQ(host->calls(), (Calls{"emit 1", "raise", "emit 1", "raise"}));
    receive_now({"p", "--gdt-import", "C:\\GDT\\kelvo.gdt"});  // no event, no word
    wait_for_readers_for_test();
    EXPECT_EQ(host->calls().size(), 4u);
}

// Triggers arriving while the page verifies and consumes: every consumption
// that succeeds is for the then-current revision, removes that trigger's
// file, and the queue stays usable.
TEST_F(IntakeTest, TriggersRaceWithConsumption) {
    set_read_pause_for_test(std::chrono::milliseconds(1));
    std::atomic<bool> stop{false};
    std::atomic<int> consumed{0};
    std::thread page([&] {
        while (!stop.load()) {
            auto sel = selection(kB, q);
            if (!sel || !sel.value->patient) {
                if (sel.error == "gdt_file_unavailable" || sel.error == "gdt_binding_changed") gdt_clear(q);
                continue;
            }
            uint64_t rev = sel.value->revision;
            if (!verify(rev, kB, sel.value->patient, q)) continue;
            auto c = consume(rev, kB, [] { return true; }, q);
            if (c) {
                EXPECT_EQ(*c.value, rev);
                ++consumed;
            } else {
                EXPECT_TRUE(c.error == "gdt_event_changed" || c.error == "gdt_file_changed" ||
                            c.error == "gdt_patient_unverified" || c.error == "gdt_binding_changed")
                    << c.error;
            }
        }
    });
    for (int i = 0; i < 40; ++i) {
        if (!exists(trigger)) write_file(trigger, handoff_record(std::to_string(i)));
        receive_now({"p", "--gdt-import", "C:\\GDT\\kelvo.gdt"});
        std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
    }
    wait_for_readers_for_test();
    stop = true;
    page.join();
    EXPECT_EQ(gdt_status(q)["revision"].get<uint64_t>() >= 40, true);
    EXPECT_FALSE(q.state.poisoned());
    EXPECT_GT(host->calls().size(), 80u);
}

}  // namespace

}  // namespace gdt_intake_test
