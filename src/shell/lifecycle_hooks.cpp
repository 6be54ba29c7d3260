/*
 * Joins the start sequence to the GDT intake, the install flow and the update task by one-line
 * forwards, so the caller includes none of their headers; launch_after_exit works on the
 * registered flow, pause_updates on the running app.
 */
#include "shell/lifecycle_hooks.hpp"

#include "gdt_import/intake.hpp"
#include "gdt_import/shell_host.hpp"
#include "lib/startup_update.hpp"
#include "shell/tasks.hpp"
#include "linux_desktop_app/running_app.hpp"

namespace shell::hooks {

void hand_over_argv(const std::vector<std::string>& argv) { gdt_import::receive(gdt_import::shell_host(), argv); }

void register_install_flow() { linux_desktop_app::register_flow(); }

bool pause_updates() { return linux_desktop_app::pause_updates(linux_desktop_app::running_app()); }

void start_update_task() { spawn_task(lib::startup_update); }

int launch_after_exit(int exit_code) {
    return linux_desktop_app::launch_after_exit(linux_desktop_app::registered_flow(), exit_code);
}

}  // namespace shell::hooks
