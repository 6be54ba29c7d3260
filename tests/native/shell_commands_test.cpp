// The shell's own commands, the managed update status and the task pool.
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/shell_commands.hpp"
#include "shell/desktop_state.hpp"
#include "shell/managed_state.hpp"
#include "shell/tasks.hpp"

namespace shell_commands_test {

// Walks one record through absent, initial, in progress and poisoned. The registry is shared by
// the process, so it is emptied at both ends to keep the tests independent.
TEST(ShellCommands, DesktopStatusAnswersTheManagedRecordOrItsFixedFailures) {
    shell::managed().clear();
    auto missing = shell::desktop_status();
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.error.find("state not managed"), std::string::npos);

    auto state = std::make_shared<shell::DesktopState>();
    shell::managed().manage(state);
    auto initial = shell::desktop_status();
    ASSERT_TRUE(initial.ok);
    // The whole text is compared, which fixes the key order and shows that total is null, not 0,
    // while the size is unknown.
    EXPECT_EQ(initial.value.dump(),
              R"({"phase":"checking","message":"Velquaris prüft auf Updates …","version":"0.1.0",)"
              R"("platform":"linux","downloaded":0,"total":null})");

    // Changes the managed record under its lock; the next status call must show the new values
    // without registering it again.
    state->update_status.with([](shell::UpdateStatus& s) {
        s.phase = "downloading";
        s.downloaded = 512;
        s.total = 4096;
    });
    auto progress = shell::desktop_status();
    EXPECT_EQ(progress.value["downloaded"], 512);
    EXPECT_EQ(progress.value["total"], 4096);

    state->update_status.poison_for_test();
    // Asked twice because the first failed read must not reset the poisoned state.
    for (int i = 0; i < 2; ++i) {
        auto poisoned = shell::desktop_status();
        EXPECT_FALSE(poisoned.ok);
        EXPECT_EQ(poisoned.error, "Status nicht verfügbar");
    }
    shell::managed().clear();
}

TEST(ShellCommands, FixedRefusalsAndMissingWindow) {
    EXPECT_EQ(shell::queue_sms().error, "SMS-Versand noch nicht freigegeben. Keine Nachricht gesendet.");
    EXPECT_EQ(shell::fhir_deep_link_disabled().error, "fhir_deep_link_disabled");
    // No window has been set up in this test, so the command has to answer with an error.
    auto r = shell::set_desktop_mode(true);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Fenster nicht verfügbar.");
}

TEST(TaskPool, RunsTasksSideBySideUpToItsBound) {
    // Every task waits until all of them have started: this only finishes
    // when the pool grows to one worker per task.
    constexpr int kTasks = 24;
    std::mutex m;
    std::condition_variable cv;
    int started = 0, finished = 0;
    for (int i = 0; i < kTasks; ++i) {
        shell::spawn_task([&] {
            std::unique_lock<std::mutex> lock(m);
            ++started;
            cv.notify_all();
            // Waiting releases the lock so that other tasks can start. The time limit keeps a pool
            // that is too small from hanging for good: its tasks still finish late, and the worker
            // count below reports the problem.
            cv.wait_for(lock, std::chrono::seconds(20), [&] { return started == kTasks; });
            ++finished;
            cv.notify_all();
        });
    }
    std::unique_lock<std::mutex> lock(m);
    // The tasks refer to local variables of this test, so it must not return normally before all
    // of them have finished. The limit is longer than the 20 seconds a task may wait.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return finished == kTasks; }));
    EXPECT_GE(shell::task_workers(), kTasks);
}

TEST(TaskPool, QueuesPastItsBoundAndAnswersEveryTask) {
    // A thousand slow tasks at once, as a page firing requests at a slow
    // connector: the pool stops growing at its bound and works through the
    // queue; every task still runs exactly once.
    constexpr int kTasks = 1000;
    std::mutex m;
    std::condition_variable cv;
    int finished = 0;
    std::atomic<int> running{0}, peak{0};
    std::vector<std::atomic<int>> runs(kTasks);
    for (int i = 0; i < kTasks; ++i) {
        shell::spawn_task([&, i] {
            int now = ++running;
            // Raises the peak without a lock. A failed exchange reloads "seen": with now = 5 and
            // another task having just stored 6, the loop ends and 6 stays.
            for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++runs[i];
            --running;
            // Notifying with the lock held keeps the waiting test from waking and destroying the
            // condition variable while the last task still uses it.
            std::lock_guard<std::mutex> lock(m);
            ++finished;
            cv.notify_all();
        });
        // Checked after each spawn, so going over the bound for a moment while the pool grows is
        // noticed too.
        EXPECT_LE(shell::task_workers(), shell::kMaxTaskWorkers);
    }
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kTasks; }));
    EXPECT_LE(peak.load(), shell::kMaxTaskWorkers);
    // Shows that the tasks really overlapped; one worker taking them in turn would also meet the
    // upper bound.
    EXPECT_GT(peak.load(), 1);
    EXPECT_LE(shell::task_workers(), shell::kMaxTaskWorkers);
    for (int i = 0; i < kTasks; ++i) ASSERT_EQ(runs[i].load(), 1) << "task " << i;
}

TEST(TaskPool, HandsResultsBackToTheGuiThread) {
    // Declares this test thread to be the GUI thread, which is what on_gui_thread compares against
    // below.
    shell::adopt_gui_thread();
    GMainContext* ctx = g_main_context_default();
    std::atomic<bool> ran_on_gui{false};
    std::atomic<bool> done{false};
    shell::spawn_task([&] {
        EXPECT_FALSE(shell::on_gui_thread());
        shell::to_gui([&] {
            // Stored before "done", so once the loop sees "done" this value is certain to be set.
            ran_on_gui = shell::on_gui_thread();
            done = true;
        });
    });
    // The handed-over work runs only while the main context is being iterated, so the test does
    // that itself. The iterations do not block, which lets the deadline end the loop if nothing
    // arrives.
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < end) g_main_context_iteration(ctx, FALSE);
    ASSERT_TRUE(done);
    EXPECT_TRUE(ran_on_gui);
}

}  // namespace shell_commands_test
