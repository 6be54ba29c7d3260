#include "gdt_import/intake.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "gdt_import/trigger_file.hpp"

namespace gdt_import {
namespace {

std::atomic<int64_t> g_pause_ms{kReadPause.count()};
std::atomic<BindingSource> g_binding_source{nullptr};

// Readers in flight, so tests can wait for them instead of sleeping.
std::mutex g_readers_mutex;
std::condition_variable g_readers_done;
int g_readers = 0;

void reader_started() {
    std::lock_guard<std::mutex> lock(g_readers_mutex);
    ++g_readers;
}

void reader_finished() {
    std::lock_guard<std::mutex> lock(g_readers_mutex);
    if (--g_readers == 0) g_readers_done.notify_all();
}

void read_trigger(std::shared_ptr<Host> host, std::string path, uint64_t rev, Queue* q) {
    Result<TriggerRead> outcome = Result<TriggerRead>::fail("gdt_file_unavailable");
    for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
        outcome = path.empty() ? Result<TriggerRead>::fail("gdt_file_unavailable") : read_file(path);
        if (outcome) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(g_pause_ms.load()));
    }
    if (complete_event(rev, std::move(outcome), *q) != Completion::stale) notify(host, rev);
}

}  // namespace

void set_binding_source(BindingSource source) { g_binding_source.store(source); }

CurrentBinding current_binding() {
    BindingSource source = g_binding_source.load();
    return source ? source() : CurrentBinding{};
}

void notify(const std::shared_ptr<Host>& host, uint64_t revision) {
    if (!host) return;
    host->emit_gdt_event(revision);
    host->raise_main_window();
}

void receive(const std::shared_ptr<Host>& host, const std::vector<std::string>& argv, Queue& q) {
    if (argv.size() < 2 || argv[1] != "--gdt-import") return;
    bool path_valid = argv.size() == 3 && is_trigger_path(argv[2]);
    CurrentBinding at_trigger = current_binding();
    std::optional<uint64_t> rev = open_event(at_trigger, path_valid, q);
    if (!rev) return;
    notify(host, *rev);
    if (!path_valid || !at_trigger.error.empty()) return;

    // The reader always reads the fixed trigger file, never the argument.
    std::string path = trigger_file_path();
    reader_started();
    try {
        std::thread([host, path, r = *rev, qp = &q] {
            read_trigger(host, path, r, qp);
            reader_finished();
        }).detach();
    } catch (const std::system_error& e) {
        // A process that cannot start a thread any more is out of resources:
        // the hand-off would stay "loading" for ever and nothing after it
        // could be trusted to run. It ends like every fatal start.
        std::fprintf(stderr, "failed to spawn thread: %s\n", e.what());
        std::fflush(stderr);
        std::_Exit(101);
    }
}

void set_read_pause_for_test(std::chrono::milliseconds pause) { g_pause_ms.store(pause.count()); }

void wait_for_readers_for_test() {
    std::unique_lock<std::mutex> lock(g_readers_mutex);
    g_readers_done.wait(lock, [] { return g_readers == 0; });
}

}  // namespace gdt_import
