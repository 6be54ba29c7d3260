/*
 * Runs the user's choice between installing the AppImage and continuing without it. choice_state
 * moves from kPending to kInstalling or kContinued; an installation ends in kInstalled, or back in
 * kPending when it fails. Compare-and-exchange lets just one request leave kPending, and
 * install_mutex ties the start and end of an installation to finish_installation. The command
 * functions accept only the main window and turn results into command answers.
 */
#include <exception>

#include "linux_desktop_app/linux_desktop_app.hpp"

namespace linux_desktop_app {

namespace {
constexpr const char* kMainWindow = "main";
}

Result<linux_desktop::InstallStatus> inspect(const App& app) {
    auto ctx = context(app.env);
    if (!ctx) return ctx.failure();
    auto st = linux_desktop::status(ctx->running, ctx->paths, app.version);
    if (!st) return st;
    // Every inspection after an in-place update records the new version.
    if (st->marker_refresh) return linux_desktop::refresh_managed_marker(ctx->running, ctx->paths, app.version);
    return st;
}

// True means the choice is still open and updates have to wait. A failed inspection also counts as
// open; only a process outside an AppImage or one running from the installed copy continues
// directly.
bool pause_updates(App& app) {
    if (!app.env.appimage) {
        app.flow->choice_state.store(kContinued);
        return false;
    }
    auto st = inspect(app);
    if (st && st->running_installed) {
        app.flow->choice_state.store(kContinued);
        return false;
    }
    if (app.set_update_phase) app.set_update_phase("manual", std::string(kManualMessage));
    return true;
}

namespace {

// Leaves kInstalling for `state` and wakes finish_installation.
void leave_installing(Inner& flow, ChoiceState state) {
    {
        // Storing under the mutex prevents a lost wake-up: otherwise the state could change after
        // the waiter tested it but before it slept.
        std::lock_guard<std::mutex> lock(flow.install_mutex);
        flow.choice_state.store(state);
    }
    flow.install_left.notify_all();
}

}  // namespace

void finish_installation(const InstallFlow& flow) {
    std::unique_lock<std::mutex> lock(flow->install_mutex);
    // Set before waiting, so no new installation can begin once shutdown has started. The wait
    // releases the mutex, which leave_installing needs to report the end.
    flow->closing = true;
    flow->install_left.wait(lock, [&] { return flow->choice_state.load() != kInstalling; });
}

Result<nlohmann::ordered_json> install_and_open(App& app, std::string_view window) {
    if (window != kMainWindow) return linux_desktop::err("window_unavailable");
    {
        // closing and the state change are covered by one lock. Either this call sees closing and
        // refuses, or finish_installation sees kInstalling and waits.
        std::lock_guard<std::mutex> lock(app.flow->install_mutex);
        uint8_t expected = kPending;
        if (app.flow->closing || !app.flow->choice_state.compare_exchange_strong(expected, kInstalling))
            return linux_desktop::err("installation_busy");
    }
    auto attempt = [&]() -> Result<std::string> {
        auto ctx = context(app.env);
        if (!ctx) return ctx.failure();
        auto st = linux_desktop::status(ctx->running, ctx->paths, app.version);
        if (!st) return st.failure();
        // A newer installed copy is only opened, never replaced.
        if (!st->newer_installed) {
            auto done = linux_desktop::install(ctx->running, ctx->paths, app.version, app.icon);
            if (!done) return done.failure();
        }
        // The path is stored before the exit is requested below, and a failure here reopens the
        // choice even though the files are already installed.
        auto stored = app.flow->launch_path.with([&](std::optional<std::string>& p) { p = ctx->paths.image; });
        if (!stored) return linux_desktop::err("launch_failed");
        return ctx->paths.image;
    };
    Result<std::string> outcome = linux_desktop::err("task_failed");
    try {
        outcome = attempt();
    } catch (...) {
        // The choice must stay open for another try, whatever went wrong.
        leave_installing(*app.flow.inner, kPending);
        throw;
    }
    if (!outcome) {
        leave_installing(*app.flow.inner, kPending);
        return outcome.failure();
    }
    // The state leaves kInstalling before the exit request, so a finish_installation reached
    // through that exit has nothing left to wait for.
    leave_installing(*app.flow.inner, kInstalled);
    if (app.request_exit) app.request_exit(0);
    nlohmann::ordered_json answer;
    answer["accepted"] = true;
    return answer;
}

platform::CommandResult linux_desktop_status(App& app, std::string_view window) {
    if (window != kMainWindow) return platform::CommandResult::failure("linux_desktop_window_unavailable");
    nlohmann::ordered_json out;
    if (!app.env.appimage) {
        out["available"] = false;
        return platform::CommandResult::success(out);
    }
    auto st = inspect(app);
    if (!st) return platform::CommandResult::failure(st.error);
    out["available"] = true;
    // An older installed copy is reported as not installed, while version still carries what the
    // inspection found.
    out["installed"] = st->installed && !st->older_installed;
    out["runningInstalled"] = st->running_installed;
    out["version"] = st->version;
    return platform::CommandResult::success(out);
}

platform::CommandResult linux_desktop_continue(App& app, std::string_view window) {
    if (window != kMainWindow) return platform::CommandResult::failure("linux_desktop_window_unavailable");
    uint8_t expected = kPending;
    // Succeeds only from kPending, so a repeated call, or one during an installation, is refused
    // and start_update is not run again.
    if (!app.flow->choice_state.compare_exchange_strong(expected, kContinued))
        return platform::CommandResult::failure("linux_desktop_choice_finished");
    if (app.start_update) app.start_update();
    return platform::CommandResult::success(nullptr);
}

platform::CommandResult linux_desktop_install(App& app, std::string_view window) {
    try {
        auto r = install_and_open(app, window);
        if (!r) return platform::CommandResult::failure(r.error);
        return platform::CommandResult::success(*r);
    } catch (...) {
        return platform::CommandResult::failure("linux_desktop_task_failed");
    }
}

}  // namespace linux_desktop_app
