// The page commands connector_status and import_connector.
#pragma once

#include "platform/command.hpp"

namespace connector {

// The stored connection as a Candidate, or null when none is stored. A
// stored plain connection to this machine is first moved to HTTPS when the
// connector here offers HTTPS and accepts the same token.
platform::CommandResult connector_status();

// Taking over a connector installed on this machine is not offered on this
// platform: answers null and changes nothing.
platform::CommandResult import_connector();

}  // namespace connector
