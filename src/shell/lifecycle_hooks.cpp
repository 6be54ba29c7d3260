#include "shell/lifecycle_hooks.hpp"

#include "gdt_import/intake.hpp"
#include "gdt_import/shell_host.hpp"
#include "lib/startup_update.hpp"
#include "shell/tasks.hpp"

namespace shell::hooks {

void hand_over_argv(const std::vector<std::string>& argv) { gdt_import::receive(gdt_import::shell_host(), argv); }

void register_install_flow() {}

bool pause_updates() { return false; }

void start_update_task() { spawn_task(lib::startup_update); }

int launch_after_exit(int exit_code) { return exit_code; }

}  // namespace shell::hooks
