// The start-up update task of the application: runs the updater once per
// start with this build's configuration, keeping the update status in
// DesktopState current, and restarts the application after an installation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "shell/desktop_state.hpp"
#include "updater/startup.hpp"

namespace app {

// Sets phase and message together; skipped when the lock is poisoned.
void status(shell::DesktopState& state, std::string_view phase, std::string_view message);

// One received package chunk: adds its length to `downloaded` and sets
// `total` to the announced size; skipped when the lock is poisoned.
void add_progress(shell::DesktopState& state, uint64_t chunk, std::optional<uint64_t> total);

// True when the executable is marked as an AppImage and the AppImage path
// that the shell recorded at start names an existing regular file.
std::optional<std::filesystem::path> running_appimage();

// The updater's settings from the application context (origins, running
// version, verifier key, requireSignedVersion) with the shipped transport.
updater::UpdaterConfig updater_config();

// What the update needs of the running application, on this state.
updater::UpdateHost update_host(std::shared_ptr<shell::DesktopState> state);

// The task body: one update run. Returns when no restart follows.
void startup_update();

}  // namespace app
