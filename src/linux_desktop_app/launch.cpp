/*
 * Decides, once the process is about to end, whether to start another program and with which
 * environment. launch_after_exit empties the shared launch_path slot under its lock, has
 * launch_environment copy the entries whose names dropped does not match, and hands both to the
 * detached spawn. runs_installed_copy stands apart: it only compares resolved paths.
 */
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "linux_desktop/paths.hpp"
#include "linux_desktop_app/linux_desktop_app.hpp"
#include "platform/spawn.hpp"

namespace linux_desktop_app {

namespace {

// Names compared after replacing invalid UTF-8 (the comparison only looks
// at ASCII names, so an invalid byte can never make a name match).
bool dropped(std::string_view name) {
    if (name.substr(0, 3) == "LD_") return true;
    for (const char* n : {"ARGV0", "APPDIR", "APPIMAGE", "APPIMAGE_EXTRACT_AND_RUN",
                          "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS"})
        if (name == n) return true;
    return false;
}

}  // namespace

bool runs_installed_copy(const Environment& env) {
    auto ctx = context(env);
    if (!ctx) return false;
    std::error_code running_error, installed_error;
    // The error_code overloads do not throw for a missing file but return an empty path, so both
    // errors are checked before two empty paths could compare equal.
    auto running = std::filesystem::canonical(ctx->running, running_error);
    auto installed = std::filesystem::canonical(ctx->paths.image, installed_error);
    return !running_error && !installed_error && running == installed;
}

std::vector<std::string> launch_environment(char** envp) {
    std::vector<std::string> out;
    for (char** e = envp; e && *e; ++e) {
        std::string_view entry(*e);
        // Without a '=' find gives npos and the whole entry counts as the name; "LD_PRELOAD=x"
        // gives "LD_PRELOAD".
        std::string_view name = entry.substr(0, entry.find('='));
        if (!dropped(name)) out.emplace_back(entry);
    }
    return out;
}

int launch_after_exit(const InstallFlow& flow, int exit_code) {
    auto taken = flow->launch_path.with([](std::optional<std::string>& p) {
        std::optional<std::string> out = std::move(p);
        // A moved-from optional still holds a value, so only the reset makes a second call find
        // nothing to start.
        p.reset();
        return out;
    });
    // The outer optional is empty when the lock is poisoned, the inner one when no path was left.
    if (!taken) return 1;
    if (!*taken) return exit_code;
    std::string program = **taken;

    std::vector<std::string> env = launch_environment(environ);
    std::vector<char*> cenv;
    // These pointers lead into env's strings, so env must stay unchanged until the spawn call has
    // returned.
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    // Its own session: the installed copy outlives this process and its terminal.
    if (!platform::spawn_detached({program}, cenv.data())) {
        std::fprintf(stderr, "%s\n", kLaunchFailedLine);
        std::fflush(stderr);
        return 1;
    }
    return exit_code;
}

}  // namespace linux_desktop_app
