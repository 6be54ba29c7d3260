// Hooks between the parts of the shell (not for other modules).
#pragma once

namespace shell::internal {
// The last window was destroyed: the loop ends with exit code 0 unless an
// exit was already requested.
void last_window_closed();
}  // namespace shell::internal
