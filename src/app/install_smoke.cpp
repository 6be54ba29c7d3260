#include "app/install_smoke.hpp"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "app/app_context.hpp"
#include "linux_desktop/icon.hpp"
#include "linux_desktop/install.hpp"
#include "linux_desktop_app/linux_desktop_app.hpp"

namespace app {

namespace {
int failed() {
    std::fputs("linux_desktop_install_smoke_failed\n", stderr);
    std::fflush(stderr);
    return 1;
}
}  // namespace

// Installs the running AppImage for the current user, as the start page's
// install would, but without window or install choice. The underlying
// failure code stays internal: callers only learn that it failed.
int install_smoke(const std::string& nonce) {
    auto ctx = linux_desktop_app::context(linux_desktop_app::Environment::from_process());
    if (!ctx) return failed();
    std::string version = app_context().package.version.core();
    auto st = linux_desktop::install(ctx->running, ctx->paths, version, embedded::desktop_icon_png());
    if (!st) return failed();
    nlohmann::json report;  // a generic map: keys in byte order
    report["desktopPath"] = st->desktop_path;
    report["executablePath"] = st->image_path;
    report["iconPath"] = st->icon_path;
    report["kind"] = "kelvo-linux-desktop-install";
    report["nonce"] = nonce;
    report["passed"] = st->installed;
    report["providerCommands"] = false;
    report["version"] = version;
    std::string line = report.dump() + "\n";
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    return 0;
}

}  // namespace app
