// The page commands of the hand-off queue (GUI thread, no arguments).
#pragma once

#include "platform/command.hpp"
#include "shell/dispatcher.hpp"

namespace gdt_import {

// {active, reason, revision}; never fails.
platform::CommandResult gdt_status_command();
// null, or "gdt_state_unavailable".
platform::CommandResult gdt_clear_command();

// The rows of these commands for the application's table.
shell::CommandRows command_rows();

}  // namespace gdt_import
