// The install flow of the running normal start, on the shell's services.
#pragma once

#include "linux_desktop_app/linux_desktop_app.hpp"

namespace linux_desktop_app {

// Registers the install-choice state with the shell (before the window).
void register_flow();
// The flow's application, built on first use once the shell runs.
App& running_app();
// The registered install-choice state (a fresh one if none was registered).
InstallFlow registered_flow();

}  // namespace linux_desktop_app
