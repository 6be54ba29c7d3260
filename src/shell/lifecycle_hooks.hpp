// Where the normal start hands over to other modules. Each hook is a one-line
// body in lifecycle_hooks.cpp that the owning module replaces with its call
// once its module lands; until then each does the neutral thing.
#pragma once

#include <string>
#include <vector>

namespace shell::hooks {

// The own or a forwarded argument vector, for the GDT hand-off
// (gdt_import::receive). GUI thread.
void hand_over_argv(const std::vector<std::string>& argv);

// Registers the install-choice state as managed state (before the window).
void register_install_flow();

// True when the start-up update check must wait for the installation choice
// (linux_desktop_app::pause_updates).
bool pause_updates();

// Starts the start-up update task (startup_update) on the worker pool.
void start_update_task();

// After the loop: starts the installed copy when one is due and answers the
// exit code to end with (linux_desktop_app::launch_after_exit).
int launch_after_exit(int exit_code);

}  // namespace shell::hooks
