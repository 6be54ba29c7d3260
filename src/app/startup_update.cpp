/*
 * Connects the updater to the running application. updater_config collects the settings,
 * update_host wraps the application's state and actions as callbacks, and startup_update passes
 * both to the updater. Progress and phase reports change the shared UpdateStatus inside
 * update_status.with, so its fields are changed together.
 */
#include "app/startup_update.hpp"

#include <ctime>

#include "app/app_context.hpp"
#include "linux_desktop_app/running_app.hpp"
#include "platform/executable.hpp"
#include "shell/app.hpp"
#include "shell/managed_state.hpp"

namespace app {

void status(shell::DesktopState& state, std::string_view phase, std::string_view message) {
    state.update_status.with([&](shell::UpdateStatus& s) {
        s.phase = std::string(phase);
        s.message = std::string(message);
    });
}

void add_progress(shell::DesktopState& state, uint64_t chunk, std::optional<uint64_t> total) {
    state.update_status.with([&](shell::UpdateStatus& s) {
        // Chunks add up while the total is replaced: 1000 and then 500 give 1500 downloaded, and a
        // later call without a total clears an earlier one.
        s.downloaded += chunk;
        s.total = total;
    });
}

std::optional<std::filesystem::path> running_appimage() {
    return updater::running_appimage(platform::is_appimage(), shell::environment().appimage);
}

updater::UpdaterConfig updater_config() {
    const AppContext& ctx = shell::context();
    updater::UpdaterConfig config;
    config.running_version = ctx.package.version;
    config.pubkey = ctx.config.updater.pubkey;
    config.require_signed_version = ctx.config.updater.require_signed_version;
    config.origins = updater::download_origins();
    config.fetch = updater::system_fetch();
    return config;
}

updater::UpdateHost update_host(std::shared_ptr<shell::DesktopState> state) {
    updater::UpdateHost host;
    // The callbacks hold the shared pointer by value, so the state lives at least as long as they
    // do.
    host.status = [state](std::string_view phase, std::string_view message) { status(*state, phase, message); };
    host.progress = [state](uint64_t chunk, std::optional<uint64_t> total) { add_progress(*state, chunk, total); };
    host.appimage = running_appimage();
    if (auto dir = shell::config_dir()) host.config_dir = std::filesystem::path(*dir);
    host.now = [] { return static_cast<int64_t>(std::time(nullptr)); };
    // The installed copy that cannot start its update says so as it would
    // after an installation; a downloaded copy has no such line.
    host.restart = [] {
        // Looked up when the restart is requested, not when the host is built.
        const bool installed = linux_desktop_app::runs_installed_copy(linux_desktop_app::running_app().env);
        shell::request_restart(installed ? linux_desktop_app::kLaunchFailedLine : "");
    };
    return host;
}

void startup_update() {
    auto state = shell::managed().get<shell::DesktopState>();
    // normal_start puts this state under management before it runs the shell; without it no update
    // run takes place.
    if (!state) return;
    updater::run_update(updater_config(), update_host(state));
}

}  // namespace app
