// The install choice of a downloaded AppImage: install for this user (and
// start the installed copy after exit) or continue just this once.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "linux_desktop/install.hpp"
#include "linux_desktop/paths.hpp"
#include "linux_desktop/result.hpp"
#include "platform/command.hpp"
#include "platform/guarded.hpp"
#include "updater/startup.hpp"

namespace linux_desktop_app {

using linux_desktop::Result;

// What the installation reads of the process environment, taken once at start.
struct Environment {
    bool appimage = false;                     // the executable is packaged as an AppImage
    std::optional<std::string> appimage_path;  // platform::running_appimage_path
    std::optional<std::string> home;           // HOME
    std::optional<std::string> data_home;      // XDG_DATA_HOME
    uid_t uid = 0;
    uid_t euid = 0;

    static Environment from_process();
};

struct Context {
    std::string running;  // path of the running AppImage
    linux_desktop::InstallPaths paths;
};

Result<Context> context(const Environment& env);

enum ChoiceState : uint8_t { kPending = 0, kInstalling = 1, kContinued = 2, kInstalled = 3 };

struct Inner {
    std::atomic<uint8_t> choice_state{kPending};
    platform::Guarded<std::optional<std::string>> launch_path;
    // An install leaves kInstalling under this mutex; `closing` (set once the
    // run loop has ended) refuses every install that has not begun yet.
    std::mutex install_mutex;
    std::condition_variable install_left;
    bool closing = false;
};

// Shared install-choice state: the shell keeps one handle as managed state and
// gives another to launch_after_exit.
struct InstallFlow {
    std::shared_ptr<Inner> inner = std::make_shared<Inner>();
    Inner* operator->() const { return inner.get(); }
};

// What the flow needs of the running application.
struct App {
    Environment env;
    std::string version;  // the package version, major.minor.patch
    InstallFlow flow;
    std::string_view icon;  // the 256x256 desktop icon
    // Writes phase and message of the update status (skipped when its lock is
    // poisoned).
    std::function<void(const std::string& phase, const std::string& message)> set_update_phase;
    std::function<void()> start_update;          // spawns the start-up update task
    std::function<void(int code)> request_exit;  // ends the run loop
};

inline constexpr std::string_view kManualMessage = updater::message::manual_install_choice;

Result<linux_desktop::InstallStatus> inspect(const App& app);
// True when the start-up update must wait for the install choice.
bool pause_updates(App& app);
Result<nlohmann::ordered_json> install_and_open(App& app, std::string_view window);

platform::CommandResult linux_desktop_status(App& app, std::string_view window);
platform::CommandResult linux_desktop_continue(App& app, std::string_view window);
platform::CommandResult linux_desktop_install(App& app, std::string_view window);

// Waits until an install of this process has finished or rolled back (its
// staging files removed, its lock released) and refuses every later one. The
// normal start calls it once the run loop has ended, however it ended (the
// window closed, a signal), before launch_after_exit, and when the display
// is lost before the process ends: a process that left while the install
// worker ran would leave staging files that block every later installation.
void finish_installation(const InstallFlow& flow);

// The environment for the installed copy: the client's own without the
// loader's and the AppImage runtime's variables.
std::vector<std::string> launch_environment(char** envp);
// Starts the installed copy remembered by a successful install, if any;
// answers the exit code for the process.
int launch_after_exit(const InstallFlow& flow, int exit_code);

// What a start of the installed copy that failed writes to standard error.
inline constexpr const char* kLaunchFailedLine = "linux_desktop_launch_failed";

// True when the process runs from the user's installed copy: the running
// AppImage and the installed one resolve to the same file.
bool runs_installed_copy(const Environment& env);

}  // namespace linux_desktop_app
