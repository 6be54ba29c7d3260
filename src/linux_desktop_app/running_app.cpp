/*
 * Connects the install flow to the shell: managed state holds the shared choice state and the
 * update starter, and the command rows route calls to one App built on first use. register_flow
 * has to run before the first running_app call, because that call copies the flow handle once and
 * keeps it; otherwise the commands would work on a state nobody else holds.
 */
#include "linux_desktop_app/running_app.hpp"

#include "linux_desktop/icon.hpp"
#include "shell/app.hpp"
#include "shell/desktop_state.hpp"
#include "shell/managed_state.hpp"

namespace linux_desktop_app {

namespace {

// The start-up update as the application layer registered it.
struct UpdateStarter {
    // May be empty; start_update checks it before calling.
    std::function<void()> start;
};

}  // namespace

void register_flow(std::function<void()> start_update) {
    shell::managed().manage(std::make_shared<InstallFlow>());
    // The wrapper gives the bare function a type of its own, by which running_app looks it up.
    shell::managed().manage(std::make_shared<UpdateStarter>(UpdateStarter{std::move(start_update)}));
}

InstallFlow registered_flow() {
    auto flow = shell::managed().get<InstallFlow>();
    // The copy shares the registered Inner, while the fallback makes a new, unconnected one on
    // each call.
    return flow ? *flow : InstallFlow{};
}

App& running_app() {
    static App app = [] {
        App a;
        a.env = Environment::from_process();
        // The running AppImage as the shell recorded it when it built the application.
        a.env.appimage_path = shell::environment().appimage;
        a.version = shell::context().package.version.core();
        a.flow = registered_flow();
        a.icon = embedded::desktop_icon_png();
        a.set_update_phase = [](const std::string& phase, const std::string& message) {
            // Looked up on each call; without a DesktopState the update is skipped. Both fields
            // change under one lock, so no reader holding it sees a new phase with an old message.
            if (auto state = shell::managed().get<shell::DesktopState>())
                state->update_status.with([&](shell::UpdateStatus& s) {
                    s.phase = phase;
                    s.message = message;
                });
        };
        a.start_update = [] {
            auto starter = shell::managed().get<UpdateStarter>();
            if (starter && starter->start) starter->start();
        };
        a.request_exit = [](int code) { shell::request_exit(code); };
        return a;
    }();
    return app;
}

namespace {
using namespace shell::rows;

// running_app() is called inside the handlers, so building this table does not build the App.
const shell::Command kRows[] = {
    {"linux_desktop_status", G, {}, [](const C& c, const A&) { return linux_desktop_status(running_app(), c.window); }},
    {"linux_desktop_continue", G, {}, [](const C& c, const A&) { return linux_desktop_continue(running_app(), c.window); }},
    {"linux_desktop_install", T, {}, [](const C& c, const A&) { return linux_desktop_install(running_app(), c.window); }},
};
}  // namespace

shell::CommandRows command_rows() { return kRows; }

}  // namespace linux_desktop_app
