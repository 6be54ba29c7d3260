// The taskbar hint's page commands, on the shell's configuration directory.
#pragma once

#include "shell/dispatcher.hpp"

namespace taskbar {

// taskbar_status, taskbar_pin and taskbar_dismiss (worker pool).
shell::CommandRows command_rows();

}  // namespace taskbar
