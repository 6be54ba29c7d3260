#include "app/normal_start.hpp"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/app_context.hpp"
#include "app/command_table.hpp"
#include "app/startup_update.hpp"
#include "gdt_import/intake.hpp"
#include "gdt_import/shell_host.hpp"
#include "linux_desktop_app/running_app.hpp"
#include "shell/app.hpp"
#include "shell/automation.hpp"
#include "shell/desktop_state.hpp"
#include "shell/tasks.hpp"
#include "shell/window.hpp"
#include "updater/package.hpp"

namespace app {
namespace {

using namespace shell;

// The own or a forwarded argument vector, for the GDT hand-off. GUI thread.
void hand_over_argv(const std::vector<std::string>& argv) { gdt_import::receive(gdt_import::shell_host(), argv); }

void start_update_task() { spawn_task(startup_update); }

std::string user_dir(const char* (*xdg)(), const std::string& identifier) {
    return std::string(xdg()) + "/" + identifier;
}

// Creates the configured windows, records the version, hands the own
// command line to the GDT intake and starts the update check.
std::optional<std::string> setup(const std::vector<app::WindowConfig>& windows, const std::vector<std::string>& argv,
                                 const std::shared_ptr<DesktopState>& state) {
    set_desktop_identity();
    for (const auto& w : windows) {
        if (!w.create) continue;
        if (auto error = create_window(w)) return error;
    }
    const auto& v = context().package.version;
    std::string version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    state->update_status.with([&](UpdateStatus& s) { s.version = version; });
    hand_over_argv(argv);
    // A downloaded AppImage asks first whether to install; the update waits.
    if (!linux_desktop_app::pause_updates(linux_desktop_app::running_app())) start_update_task();
    return std::nullopt;
}

// However the process ends (the window closed, a signal, the display gone),
// nothing half-done stays behind: a running installation finishes or rolls
// back, and a partial update package goes.
void leave_nothing_half_done() {
    updater::discard_partial_packages();
    linux_desktop_app::finish_installation(linux_desktop_app::registered_flow());
}

}  // namespace

void normal_start(const std::vector<std::string>& argv) {
    linux_desktop_app::register_flow(start_update_task);
    app::AppContext ctx = app::app_context();
    std::vector<app::WindowConfig> windows = ctx.config.windows;
    for (auto& w : ctx.config.windows) w.create = false;

    auto state = std::make_shared<DesktopState>();
    managed().manage(state);

    AppSpec spec;
    std::string id = ctx.config.identifier;
    spec.context = std::move(ctx);
    spec.args = argv;
    spec.commands = app::dispatch;
    spec.setup = [windows, argv, state] { return setup(windows, argv, state); };
    // The WebDriver build runs as many instances as the tests start, unless
    // a test of the hand-off between instances asks otherwise.
    if (automation::single_instance()) {
        spec.second_instance = [](std::vector<std::string> args, std::string /*cwd: not used*/) {
            hand_over_argv(args);
            raise_main_window();
        };
    }
    spec.data_dir = user_dir(g_get_user_data_dir, id);
    spec.cache_dir = user_dir(g_get_user_cache_dir, id);

    spec.display_lost = leave_nothing_half_done;

    RunResult result = run_app(std::move(spec));
    if (result.error) {
        std::fprintf(stderr, "Velquaris konnte nicht gestartet werden: %s\n", result.error->c_str());
        std::fflush(stderr);
        std::exit(101);
    }
    leave_nothing_half_done();
    // Starts the installed copy when an installation is due.
    int code = linux_desktop_app::launch_after_exit(linux_desktop_app::registered_flow(), result.exit_code);
    std::fflush(nullptr);
    std::exit(code);
}

}  // namespace app
