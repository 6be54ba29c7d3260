#include "shell/app.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <thread>

#include "platform/app_id.hpp"
#include "platform/executable.hpp"
#include "platform/spawn.hpp"
#include "shell/app_internal.hpp"
#include "shell/bridge.hpp"
#include "shell/display_loss.hpp"
#include "shell/single_instance.hpp"
#include "shell/tasks.hpp"
#include "shell/time_locale.hpp"
#include "shell/window.hpp"

extern char** environ;

namespace shell {
namespace {

struct Running {
    AppContext context;
    Environment environment;
    GMainLoop* loop = nullptr;
    std::optional<int> exit_code;
    bool restart = false;
    std::string restart_failure_line;
};

Running& running() {
    static auto* r = new Running;
    return *r;
}

void quit_loop() {
    if (running().loop && g_main_loop_is_running(running().loop)) g_main_loop_quit(running().loop);
}

// Runs fn on the GUI thread and waits for its answer.
template <typename Fn>
auto on_gui(Fn fn) -> decltype(fn()) {
    if (on_gui_thread()) return fn();
    auto task = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = task->get_future();
    to_gui([task] { (*task)(); });
    return result.get();
}

std::string restart_target() {
    if (auto appimage = running().environment.appimage) return *appimage;
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Releases the single-instance name, starts the application anew and ends
// this process. The new process gets no arguments: a hand-off on the old
// command line has been taken in already. A start that failed never ends
// the process with 0.
[[noreturn]] void perform_restart(const std::string& failure_line) {
    single_instance::release();
    std::string exe = restart_target();
    const bool started = !exe.empty() && platform::spawn_detached({exe});
    if (!started && !failure_line.empty()) std::fprintf(stderr, "%s\n", failure_line.c_str());
    std::fflush(nullptr);
    std::_Exit(started ? 0 : 1);
}

}  // namespace

namespace internal {
void last_window_closed() {
    if (!running().exit_code) running().exit_code = 0;
    quit_loop();
}
}  // namespace internal

Environment environment_from_process(const std::vector<std::string>& args) {
    Environment e;
    e.appimage = platform::running_appimage_path();
    e.appimage_variable = platform::utf8_env("APPIMAGE");
    e.appdir = platform::utf8_env("APPDIR");
    e.args = args;
    return e;
}

const Environment& environment() { return running().environment; }
const AppContext& context() { return running().context; }

RunResult run_app(AppSpec spec) {
    Running& r = running();
    r.context = std::move(spec.context);
    r.environment = environment_from_process(spec.args);
    adopt_gui_thread();
    // What gtk_init would do, done here instead: the date conventions that
    // follow may point LOCPATH at a folder for a moment, which belongs before
    // the client starts threads of its own (the single-instance bus, GTK's,
    // the workers) that might read the environment meanwhile.
    gtk_disable_setlocale();
    std::setlocale(LC_ALL, "");
    use_german_dates(embedded::german_time_locale(), g_get_user_runtime_dir());

    if (spec.second_instance) {
        auto outcome = single_instance::acquire(r.context.config.identifier, spec.args, spec.second_instance);
        if (outcome == single_instance::Outcome::handed_over) {
            std::fflush(nullptr);
            std::exit(0);
        }
        if (outcome == single_instance::Outcome::failed)
            return {1, "Die laufende Velquaris-Instanz hat den Start nicht übernommen."};
    }
    if (!gtk_init_check(nullptr, nullptr)) return {1, "Keine Bildschirmanzeige verfügbar."};
    watch_display_loss(std::move(spec.display_lost));
    init_web_context(spec.data_dir, spec.cache_dir, std::move(spec.page_load));
    bridge::set_command_handler(std::move(spec.commands));

    r.loop = g_main_loop_new(nullptr, FALSE);
    // A session ending or a terminal interrupt closes the client like its
    // window: the loop ends normally and the exit steps run.
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        g_unix_signal_add(sig, [](gpointer) -> gboolean {
            request_exit(0);
            return G_SOURCE_CONTINUE;
        }, nullptr);
    std::optional<std::string> setup_error;
    if (spec.setup) {
        // The setup hook runs once the loop is ready, before any window exists.
        auto* setup = new std::function<std::optional<std::string>()>(std::move(spec.setup));
        struct Ctx {
            std::function<std::optional<std::string>()>* setup;
            std::optional<std::string>* error;
        };
        auto* ctx = new Ctx{setup, &setup_error};
        g_idle_add_full(
            G_PRIORITY_HIGH,
            [](gpointer data) -> gboolean {
                auto* c = static_cast<Ctx*>(data);
                *c->error = (*c->setup)();
                if (*c->error) quit_loop();
                delete c->setup;
                delete c;
                return G_SOURCE_REMOVE;
            },
            ctx, nullptr);
    }
    g_main_loop_run(r.loop);
    // The exit event: later starts become the registered instance.
    single_instance::release();
    if (setup_error) return {1, setup_error};
    if (r.restart) perform_restart(r.restart_failure_line);
    destroy_all_windows();
    // The windows' end is only queued for the X server until the loop would
    // run again; the caller's exit steps may take a while (an installation
    // finishing), and a closed window must not stay on screen meanwhile.
    gdk_display_flush(gdk_display_get_default());
    return {r.exit_code.value_or(0), std::nullopt};
}

void request_exit(int code) {
    to_gui([code] {
        if (!running().exit_code) running().exit_code = code;
        quit_loop();
    });
}

void request_restart(std::string failure_line) {
    if (on_gui_thread()) perform_restart(failure_line);
    to_gui([line = std::move(failure_line)] {
        running().restart = true;
        running().restart_failure_line = line;
        quit_loop();
    });
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

std::optional<std::string> config_dir() {
    std::string base;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && *xdg == '/') {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || *home != '/') return std::nullopt;
        base = std::string(home) + "/.config";
    }
    const std::string& id = running().context.config.identifier;
    return base + "/" + (id.empty() ? std::string(platform::kAppId) : id);
}

bool window_exists(const std::string& label) {
    return on_gui([&] { return find_window(label) != nullptr; });
}

namespace {
template <typename Fn>
bool window_op(const std::string& label, Fn fn) {
    return on_gui([&] {
        WindowRecord* w = find_window(label);
        if (!w) return false;
        fn(w->window);
        return true;
    });
}
template <typename Fn>
std::optional<bool> window_query(const std::string& label, Fn fn) {
    return on_gui([&]() -> std::optional<bool> {
        WindowRecord* w = find_window(label);
        if (!w) return std::nullopt;
        return fn(w->window);
    });
}
bool iconified(GtkWindow* w) {
    GdkWindow* g = gtk_widget_get_window(GTK_WIDGET(w));
    return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
}
}  // namespace

bool window_unminimize(const std::string& label) { return window_op(label, gtk_window_deiconify); }
bool window_show(const std::string& label) {
    return window_op(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}
bool window_focus(const std::string& label) {
    return window_op(label, [](GtkWindow* w) { gtk_window_present_with_time(w, GDK_CURRENT_TIME); });
}
bool window_minimize(const std::string& label) { return window_op(label, gtk_window_iconify); }
std::optional<bool> window_is_minimized(const std::string& label) { return window_query(label, iconified); }
std::optional<bool> window_is_visible(const std::string& label) {
    return window_query(label, [](GtkWindow* w) { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w))); });
}
std::optional<bool> window_is_focused(const std::string& label) {
    return window_query(label, [](GtkWindow* w) { return static_cast<bool>(gtk_window_is_active(w)); });
}

void set_desktop_identity() {
    if (!platform::is_appimage()) return;
    g_set_prgname(platform::kAppId);
    gdk_set_program_class(platform::kAppId);
}

void use_practice_time_zone() {
    // Only TZ: LANG and LC_* would also switch the native number formatting
    // (decimal comma in JSON and file contents); the pages get their
    // language from the web context instead.
    setenv("TZ", kPracticeTimeZone, 1);
    tzset();
}

void raise_main_window() {
    window_unminimize("main");
    window_show("main");
    window_focus("main");
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '/' || c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool emit_event(std::string_view name, const nlohmann::json& payload) {
    if (!valid_event_name(name)) return false;
    to_gui([name = std::string(name), payload] {
        for (WindowRecord* w : all_windows()) {
            std::vector<uint64_t> ids;
            auto range = w->listeners.equal_range(name);
            for (auto it = range.first; it != range.second; ++it) ids.push_back(it->second);
            if (!ids.empty()) bridge::deliver(w->view, name, ids, payload);
        }
    });
    return true;
}

}  // namespace shell
