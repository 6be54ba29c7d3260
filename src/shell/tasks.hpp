// The async runtime of the shell: a growing pool of worker threads for task
// commands and background work, and the one way back to the GUI thread.
#pragma once

#include <functional>

namespace shell {

// The most worker threads alive at once. Enough for every long task the
// client runs side by side (update download, discovery, a login, several
// connector requests); further tasks queue in order.
inline constexpr int kMaxTaskWorkers = 32;

// Runs fn on a worker thread. A new worker is started whenever none is idle
// and fewer than kMaxTaskWorkers are alive; else fn waits in the queue for
// the next free worker. Idle workers end after a while.
void spawn_task(std::function<void()> fn);

// Runs fn on the GUI thread (the thread that runs the default main context):
// at once when called there, else queued at default priority.
void to_gui(std::function<void()> fn);

// True on the GUI thread.
bool on_gui_thread();

// Marks the calling thread as the GUI thread (the normal start and the
// self-tests call it before their loop runs).
void adopt_gui_thread();

// Number of worker threads currently alive (for tests).
int task_workers();

}  // namespace shell
