// The shell's own page commands: the update status, the window layout and
// the fixed refusals of disabled features.
#pragma once

#include "platform/command.hpp"
#include "shell/dispatcher.hpp"

namespace shell {

// The UpdateStatus held in DesktopState, keys in declared order;
// "Status nicht verfügbar" when its lock is poisoned.
platform::CommandResult desktop_status();

// Switches the window "main" between the message and the dashboard layout.
platform::CommandResult set_desktop_mode(bool dashboard);

// SMS are sent only through the connector: always refused.
platform::CommandResult queue_sms();

// The deep-link feature is switched off: "fhir_deep_link_disabled".
platform::CommandResult fhir_deep_link_disabled();

// The rows of these commands for the application's table.
CommandRows command_rows();

}  // namespace shell
