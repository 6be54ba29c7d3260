/*
 * Carries the application from its context to the end of the process. normal_start keeps a copy of
 * the window list, registers the shared state, fills an AppSpec and passes it to run_app; the
 * setup callback in that spec creates the windows and then starts the follow-up work. The function
 * does not return to its caller: either result of run_app ends in std::exit.
 */
#include "shell/normal_start.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "lib/app_context.hpp"
#include "lib/run.hpp"
#include "shell/app.hpp"
#include "shell/automation.hpp"
#include "shell/desktop_state.hpp"
#include "shell/dispatcher.hpp"
#include "shell/lifecycle_hooks.hpp"
#include "shell/window.hpp"

namespace shell {
namespace {

std::string user_dir(const char* (*xdg)(), const std::string& identifier) {
    return std::string(xdg()) + "/" + identifier;
}

// Creates the configured windows, records the version, hands the own
// command line to the GDT intake and starts the update check.
std::optional<std::string> setup(const std::vector<lib::WindowConfig>& windows, const std::vector<std::string>& argv,
                                 const std::shared_ptr<DesktopState>& state) {
    lib::set_desktop_identity();
    for (const auto& w : windows) {
        if (!w.create) continue;
        // The first window that fails ends the setup with its error, so neither the command line
        // nor the update task is reached.
        if (auto error = create_window(w)) return error;
    }
    const auto& v = context().package.version;
    // Major 1, minor 4 and patch 2 become "1.4.2".
    std::string version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    state->update_status.with([&](UpdateStatus& s) { s.version = version; });
    hooks::hand_over_argv(argv);
    if (!hooks::pause_updates()) hooks::start_update_task();
    return std::nullopt;
}

}  // namespace

void normal_start(const std::vector<std::string>& argv) {
    hooks::register_install_flow();
    lib::AppContext ctx = lib::app_context();
    std::vector<lib::WindowConfig> windows = ctx.config.windows;
    // Setup works from the copy above, which keeps its flags; the list that travels on in the
    // context has every flag cleared.
    for (auto& w : ctx.config.windows) w.create = false;

    auto state = std::make_shared<DesktopState>();
    managed().manage(state);

    AppSpec spec;
    // Copied out before ctx is moved away, because both folder names below still need it.
    std::string id = ctx.config.identifier;
    spec.context = std::move(ctx);
    spec.args = argv;
    spec.commands = dispatch;
    spec.setup = [windows, argv, state] { return setup(windows, argv, state); };
    // The WebDriver build runs as many instances as the tests start, unless
    // a test of the hand-off between instances asks otherwise.
    if (automation::single_instance()) {
        spec.second_instance = [](std::vector<std::string> args, std::string /*cwd: not used*/) {
            hooks::hand_over_argv(args);
            raise_main_window();
        };
    }
    spec.data_dir = user_dir(g_get_user_data_dir, id);
    spec.cache_dir = user_dir(g_get_user_cache_dir, id);

    RunResult result = run_app(std::move(spec));
    if (result.error) {
        std::fprintf(stderr, "Velquaris konnte nicht gestartet werden: %s\n", result.error->c_str());
        std::fflush(stderr);
        std::exit(101);
    }
    // Reached only after run_app has returned without an error; the hook may replace the exit
    // code.
    int code = hooks::launch_after_exit(result.exit_code);
    std::fflush(nullptr);
    std::exit(code);
}

}  // namespace shell
