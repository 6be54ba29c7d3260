// The application shell: builds the web context and the windows from the
// application context, runs the GUI loop, and offers the services that the
// modules use (environment, exit, restart, configuration directory, window
// operations, events). Everything GTK/WebKit runs on the GUI thread; the
// services below may be called from any thread unless noted.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/managed_state.hpp"
#include "shell/page_call.hpp"

namespace shell {

// The environment record, taken from the process when the application is
// built: the path of the running AppImage (platform::running_appimage_path),
// APPIMAGE and APPDIR as set (absent when unset or not UTF-8) and the
// argument list.
struct Environment {
    std::optional<std::string> appimage;
    std::optional<std::string> appimage_variable;
    std::optional<std::string> appdir;
    std::vector<std::string> args;
};
const Environment& environment();
Environment environment_from_process(const std::vector<std::string>& args);

// What an application is made of. The normal start and the self-tests each
// assemble their own.
struct AppSpec {
    AppContext context;
    std::vector<std::string> args;
    CommandHandler commands;  // the application's own commands
    // Runs once on the GUI thread when the loop is ready; an error is fatal.
    std::function<std::optional<std::string>()> setup;
    // Every load event of every web view.
    std::function<void(WebKitWebView*, WebKitLoadEvent)> page_load;
    // Set: the process is single-instance; a later start's argv and working
    // directory arrive here (on the GUI thread).
    std::function<void(std::vector<std::string>, std::string)> second_instance;
    // Runs when the connection to the display is lost (the X server ended),
    // on whichever thread noticed it, before the process ends with 1: the
    // steps that must not be cut however the process ends. The loop does
    // not run again.
    std::function<void()> display_lost;
    // Where the web view keeps storage and caches.
    std::string data_dir;
    std::string cache_dir;
};

struct RunResult {
    int exit_code = 0;
    std::optional<std::string> error;  // the application could not be built
};

// Builds and runs the application until its loop ends. A second start of a
// single-instance application hands over and ends the process with 0 here.
// A restart request ends the process inside.
RunResult run_app(AppSpec spec);

// The application context of the running application.
const AppContext& context();

// Ends the loop with the given exit code; the window closes and run_app
// returns. The first request wins.
void request_exit(int code);

// Ends the process and starts the application again (the AppImage file when
// running as one, else this executable). Does not return. When the new
// process cannot be started, the process ends with 1 instead of 0, after
// writing `failure_line` and a line feed to standard error when it is not
// empty (the caller knows which line its users may see there).
[[noreturn]] void request_restart(std::string failure_line = {});

// The per-user configuration directory: $XDG_CONFIG_HOME (or ~/.config)
// joined with the identifier; nullopt without a home directory.
std::optional<std::string> config_dir();

// Window operations on a window label. Each answers whether it worked; the
// queries answer nullopt when the window does not exist.
bool window_exists(const std::string& label);
bool window_unminimize(const std::string& label);
bool window_show(const std::string& label);
bool window_focus(const std::string& label);
bool window_minimize(const std::string& label);
std::optional<bool> window_is_minimized(const std::string& label);
std::optional<bool> window_is_visible(const std::string& label);
std::optional<bool> window_is_focused(const std::string& label);

// Sets the GLib program name and GDK program class to the application id
// when the process is an AppImage (the desktop then matches the window to
// the installed desktop entry).
void set_desktop_identity();

// The practice's conventions whatever the desktop is set to: local time is
// the practice's zone for this process and the web processes it starts
// (they inherit the environment). Call first in main, before any thread.
inline constexpr const char* kPracticeTimeZone = "Europe/Berlin";
void use_practice_time_zone();

// Un-minimises, shows and focuses the window "main", ignoring failures.
void raise_main_window();

// Emits a named event with a JSON payload to every page that listens to it.
// Names: letters, digits, "-", "/", ":" and "_". Answers false for a bad name.
bool emit_event(std::string_view name, const nlohmann::json& payload);
bool valid_event_name(std::string_view name);

}  // namespace shell
