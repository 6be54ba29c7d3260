// The install flow of the running normal start, on the shell's services.
#pragma once

#include <functional>

#include "linux_desktop_app/linux_desktop_app.hpp"
#include "shell/dispatcher.hpp"

namespace linux_desktop_app {

// Registers the install-choice state with the shell (before the window),
// with what starts the start-up update once the user has chosen.
void register_flow(std::function<void()> start_update);
// The flow's application, built on first use once the shell runs.
App& running_app();
// The registered install-choice state (a fresh one if none was registered).
InstallFlow registered_flow();

// linux_desktop_status, linux_desktop_continue and linux_desktop_install.
shell::CommandRows command_rows();

}  // namespace linux_desktop_app
