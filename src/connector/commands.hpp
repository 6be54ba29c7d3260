// The connector's page commands: status, pairing and discovery, the
// session, the gateway to the connector and the patient hand-off.
#pragma once

#include "shell/dispatcher.hpp"

namespace connector {

// The rows of these commands for the application's table.
shell::CommandRows command_rows();

}  // namespace connector
