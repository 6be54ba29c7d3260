// The taskbar hint's marker and commands.
#include <gtest/gtest.h>

#include "install_support.hpp"
#include "taskbar/taskbar.hpp"

namespace taskbar_test {

using installsupport::read_file;
using installsupport::TempDir;
using installsupport::write_file;

namespace {

// Flattens success to compact JSON and failure to "error:" plus its code, so one string comparison
// checks either outcome.
std::string dump(const platform::CommandResult& r) { return r.ok ? r.value.dump() : "error:" + r.error; }

// Compared as text, so key order and spacing matter as well as the values.
const char* kDismissed = R"({"pinned":null,"canRequest":false,"dismissed":true})";

TEST(Taskbar, AnsweredOnceAndRememberedAcrossStarts) {
    TempDir t;
    std::string dir = t / "config/de.kelvo.client";
    EXPECT_EQ(dump(taskbar::taskbar_status("main", dir)), R"({"pinned":null,"canRequest":false,"dismissed":false})");
    EXPECT_EQ(dump(taskbar::taskbar_dismiss("main", dir)), kDismissed);
    EXPECT_EQ(read_file(dir + "/taskbar-hint-v1.seen"), "1\n");
    EXPECT_EQ(dump(taskbar::taskbar_status("main", dir)), kDismissed);
    // Never changed once there.
    write_file(dir + "/taskbar-hint-v1.seen", "kept");
    // With the marker present, pin gives the dismissed answer; the odd content "kept" would expose
    // a rewrite, which "1\n" could not.
    EXPECT_EQ(dump(taskbar::taskbar_pin("main", dir)), kDismissed);
    EXPECT_EQ(read_file(dir + "/taskbar-hint-v1.seen"), "kept");
}

TEST(Taskbar, Refusals) {
    TempDir t;
    std::string dir = t / "cfg";
    for (auto* cmd : {&taskbar::taskbar_status, &taskbar::taskbar_pin, &taskbar::taskbar_dismiss}) {
        // The directory is usable here, so the window label alone causes the refusal.
        EXPECT_EQ(dump((*cmd)("other", dir)), "error:taskbar_window_unavailable");
        EXPECT_EQ(dump((*cmd)("main", std::nullopt)), "error:taskbar_preferences_unavailable");
    }
    // A configuration directory that cannot be created.
    write_file(t / "file", "");
    // A regular file stands where the parent folder should be, so creating the directory fails
    // even for root.
    EXPECT_EQ(dump(taskbar::taskbar_dismiss("main", t / "file/cfg")), "error:taskbar_preferences_unavailable");
    EXPECT_EQ(dump(taskbar::taskbar_pin("main", t / "file/cfg")), "error:taskbar_preferences_unavailable");
    EXPECT_FALSE(taskbar::REQUEST_PENDING.load());  // cleared on failure too

    // Plays a pin request still in progress.
    taskbar::REQUEST_PENDING.store(true);
    EXPECT_EQ(dump(taskbar::taskbar_pin("main", dir)), "error:taskbar_request_pending");
    EXPECT_EQ(dump(taskbar::taskbar_dismiss("main", dir)), kDismissed);  // not guarded
    // The flag outlives this test; left set, later pin calls in the process would be refused.
    taskbar::REQUEST_PENDING.store(false);
}

}  // namespace

}  // namespace taskbar_test
