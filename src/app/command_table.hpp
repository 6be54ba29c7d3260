// The application's command table: every module's rows, joined once.
#pragma once

#include <span>

#include "shell/dispatcher.hpp"

namespace app {

// The joined table; each name appears once.
std::span<const shell::Command> command_table();

// The handler of page commands for the normal start (on the joined table).
bool dispatch(shell::PageCall& call);

}  // namespace app
