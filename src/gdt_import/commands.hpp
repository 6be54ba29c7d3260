// The page commands of the hand-off queue (GUI thread, no arguments).
#pragma once

#include "platform/command.hpp"

namespace gdt_import {

// {active, reason, revision}; never fails.
platform::CommandResult gdt_status_command();
// null, or "gdt_state_unavailable".
platform::CommandResult gdt_clear_command();

}  // namespace gdt_import
