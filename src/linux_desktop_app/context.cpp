/*
 * Turns the process environment into the checked inputs of an installation. from_process only
 * gathers values; context decides on them, so it can be given a hand-made Environment. It refuses
 * with the first unmet condition, in a fixed order, before any path is examined.
 */
#include <unistd.h>

#include <cstdlib>

#include "platform/executable.hpp"
#include "linux_desktop_app/linux_desktop_app.hpp"

namespace linux_desktop_app {

namespace {
std::optional<std::string> env_value(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}
}  // namespace

Environment Environment::from_process() {
    Environment e;
    e.appimage = platform::is_appimage();
    e.appimage_path = platform::running_appimage_path();
    e.home = env_value("HOME");
    e.data_home = env_value("XDG_DATA_HOME");
    e.uid = getuid();
    e.euid = geteuid();
    return e;
}

Result<Context> context(const Environment& env) {
    // Installing as root would put root-owned files into a user's tree.
    if (!env.appimage || env.uid == 0 || env.euid == 0) return linux_desktop::err("unavailable");
    if (!env.appimage_path) return linux_desktop::err("source_missing");
    if (!env.home) return linux_desktop::err("home_missing");
    std::optional<std::string> data_home;
    // An empty or relative value counts as unset, so from_environment falls back to .local/share
    // under the home directory.
    if (env.data_home && !env.data_home->empty() && (*env.data_home)[0] == '/') data_home = env.data_home;
    auto paths = linux_desktop::InstallPaths::from_environment(*env.home, data_home);
    if (!paths) return paths.failure();
    return Context{*env.appimage_path, *std::move(paths)};
}

}  // namespace linux_desktop_app
