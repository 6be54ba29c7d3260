#include "linux_desktop_app/running_app.hpp"

#include "linux_desktop/icon.hpp"
#include "shell/app.hpp"
#include "shell/desktop_state.hpp"
#include "shell/lifecycle_hooks.hpp"
#include "shell/managed_state.hpp"

namespace linux_desktop_app {

void register_flow() { shell::managed().manage(std::make_shared<InstallFlow>()); }

InstallFlow registered_flow() {
    auto flow = shell::managed().get<InstallFlow>();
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
            if (auto state = shell::managed().get<shell::DesktopState>())
                state->update_status.with([&](shell::UpdateStatus& s) {
                    s.phase = phase;
                    s.message = message;
                });
        };
        a.start_update = [] { shell::hooks::start_update_task(); };
        a.request_exit = [](int code) { shell::request_exit(code); };
        return a;
    }();
    return app;
}

}  // namespace linux_desktop_app
