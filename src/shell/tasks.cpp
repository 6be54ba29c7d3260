#include "shell/tasks.hpp"

#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace shell {
namespace {

// Never destroyed: detached workers may still be waiting on it while the
// process exits.
struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    int idle = 0;
    int workers = 0;
};

Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

constexpr auto kIdleLifetime = std::chrono::seconds(30);

void worker_main() {
    Pool& p = pool();
    std::unique_lock<std::mutex> lock(p.mutex);
    for (;;) {
        if (p.jobs.empty()) {
            ++p.idle;
            bool got = p.wake.wait_for(lock, kIdleLifetime, [&] { return !p.jobs.empty(); });
            --p.idle;
            if (!got) break;
        }
        auto job = std::move(p.jobs.front());
        p.jobs.pop_front();
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A task body never lets an exception out; if one does, the
            // worker survives and the task is simply over.
        }
        lock.lock();
    }
    --p.workers;
}

std::atomic<std::thread::id> gui_thread{};

}  // namespace

void spawn_task(std::function<void()> fn) {
    Pool& p = pool();
    bool start = false;
    {
        std::lock_guard<std::mutex> lock(p.mutex);
        p.jobs.push_back(std::move(fn));
        // Idle workers that are already woken for earlier jobs do not count.
        // Past the bound a job waits for the next free worker: a page that
        // fires a thousand requests at a slow connector must not cost a
        // thousand threads (each with its stack and its own connection).
        if (p.idle < static_cast<int>(p.jobs.size()) && p.workers < kMaxTaskWorkers) {
            ++p.workers;
            start = true;
        }
    }
    if (start) {
        try {
            std::thread(worker_main).detach();
        } catch (...) {
            std::lock_guard<std::mutex> lock(p.mutex);
            --p.workers;  // the job stays queued for a running worker
        }
    }
    p.wake.notify_one();
}

void adopt_gui_thread() { gui_thread.store(std::this_thread::get_id()); }

bool on_gui_thread() { return gui_thread.load() == std::this_thread::get_id(); }

void to_gui(std::function<void()> fn) {
    if (on_gui_thread()) {
        fn();
        return;
    }
    // Always queued on the default context: g_main_context_invoke would run
    // fn right here whenever the GUI thread does not hold the context at
    // that moment (before or after its loop runs).
    auto* boxed = new std::function<void()>(std::move(fn));
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

int task_workers() {
    std::lock_guard<std::mutex> lock(pool().mutex);
    return pool().workers;
}

}  // namespace shell
