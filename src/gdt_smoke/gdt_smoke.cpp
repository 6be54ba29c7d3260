#include "gdt_smoke/gdt_smoke.hpp"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "platform/guarded.hpp"
#include "shell/app.hpp"
#include "shell/tasks.hpp"
#include "shell/window.hpp"

namespace gdt_smoke {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWatchdog = std::chrono::seconds(25);
constexpr auto kWatchdogStep = std::chrono::milliseconds(50);
constexpr int64_t kStableFocusMs = 200;
constexpr int64_t kHandOverLimitMs = 4000;

// Shared by the single-instance callback and the loop callback (GUI thread)
// and the watchdog thread.
struct Probe {
    bool ready = false;
    std::optional<Clock::time_point> received_at;
    std::optional<Clock::time_point> focus_since;
    bool commands = false;
    bool focused_in_callback = false;
    bool done = false;
};

platform::Guarded<Probe> PROBE;
std::string g_nonce;
GtkWindow* g_window = nullptr;  // the window "main"; GUI thread only

void print_line(const nlohmann::json& j) {
    std::string line = j.dump() + "\n";  // sorted keys: alphabetical
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

bool iconified() {
    if (!g_window) return false;
    GdkWindow* w = gtk_widget_get_window(GTK_WIDGET(g_window));
    return w && (gdk_window_get_state(w) & GDK_WINDOW_STATE_ICONIFIED);
}

// The process's own argument vector, as a second start forwards it.
std::vector<std::string> own_argv() {
    std::vector<std::string> argv;
    int fd = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return argv;
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
    close(fd);
    for (size_t start = 0; start < all.size();) {
        size_t end = all.find('\0', start);
        if (end == std::string::npos) end = all.size();
        argv.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

// Ends the test with the exit code. The page process of the window is ended
// first: left to end on its own after this process, it would stay on the
// display for a while with a window of its own, and the next test on that
// display would meet it.
void finish(int code) {
    shell::to_gui([code] {
        if (shell::WindowRecord* record = shell::find_window("main"); record && record->view)
            webkit_web_view_terminate_web_process(record->view);
        shell::request_exit(code);
    });
}

void fail_probe() {
    std::fprintf(stderr, "GDT IPC acceptance failed: probe lock unusable\n");
    finish(1);
}

// After each pass over pending window events (and every watchdog wake-up).
void loop_step() {
    auto ok = PROBE.with([](Probe& p) {
        if (p.done) return;
        if (!p.ready) {
            if (g_window && iconified()) {
                p.ready = true;
                print_line({{"initialMinimized", true},
                            {"kind", "kelvo-gdt-ipc-ready"},
                            {"nonce", g_nonce},
                            {"schemaVersion", 2}});
            }
            return;
        }
        if (!p.received_at) return;
        auto now = Clock::now();
        bool visible = g_window && gtk_widget_get_visible(GTK_WIDGET(g_window));
        bool restored = g_window && !iconified();
        bool focused = g_window && gtk_window_is_active(g_window);
        int64_t stable = 0;
        if (visible && restored && focused) {
            if (!p.focus_since) p.focus_since = now;
            stable = std::chrono::duration_cast<std::chrono::milliseconds>(now - *p.focus_since).count();
        } else {
            p.focus_since.reset();
        }
        int64_t elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - *p.received_at).count();
        bool pass = stable >= kStableFocusMs && elapsed < kHandOverLimitMs && p.commands;
        if (p.commands && !pass && elapsed < kHandOverLimitMs) return;  // keep waiting
        print_line({{"commands", p.commands},
                    {"elapsedMs", elapsed},
                    {"focused", focused},
                    {"focusedInCallback", p.focused_in_callback},
                    {"kind", "kelvo-gdt-ipc"},
                    {"nonce", g_nonce},
                    {"pass", pass},
                    {"phase", "post-event-loop"},
                    {"providerCommands", false},
                    {"realImports", 0},
                    {"restored", restored},
                    {"schemaVersion", 2},
                    {"stableFocusMs", stable},
                    {"visible", visible}});
        p.done = true;
        finish(pass ? 0 : 1);
    });
    if (!ok) fail_probe();
}

gboolean on_wake(gpointer) {
    loop_step();
    return G_SOURCE_REMOVE;
}

gboolean on_window_event(GtkWidget*, GdkEvent*, gpointer) {
    // Runs after GTK has taken the event in; the check itself comes next.
    g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, nullptr, nullptr);
    return FALSE;
}

// A forwarded start: only "<program> --gdt-ipc-smoke <this nonce> second",
// and only the first one while the window is ready.
void on_forwarded(std::vector<std::string> argv, std::string /*cwd*/) {
    if (argv.size() != 4 || argv[1] != "--gdt-ipc-smoke" || argv[2] != g_nonce || argv[3] != "second") return;
    auto ok = PROBE.with([](Probe& p) {
        if (!p.ready || p.received_at || p.done) return;
        bool delivered = g_window != nullptr;
        if (g_window) {
            gtk_window_deiconify(g_window);
            gtk_widget_show(GTK_WIDGET(g_window));
            gtk_window_present_with_time(g_window, GDK_CURRENT_TIME);
        }
        p.commands = delivered;
        p.focused_in_callback = g_window && gtk_window_is_active(g_window);
        p.received_at = Clock::now();
        p.focus_since.reset();
    });
    if (!ok) fail_probe();
}

void watchdog() {
    auto deadline = Clock::now() + kWatchdog;
    for (;;) {
        std::this_thread::sleep_for(kWatchdogStep);
        auto done = PROBE.with([](Probe& p) { return p.done; });
        if (!done) {  // unusable probe: the test has failed
            finish(1);
            return;
        }
        if (*done) return;
        if (Clock::now() >= deadline) {
            finish(3);
            return;
        }
        if (g_idle_add_full(G_PRIORITY_DEFAULT, on_wake, nullptr, nullptr) == 0) return;
    }
}

std::optional<std::string> setup() {
    // The window "main", as in a normal start, but empty: it shows
    // "about:blank" and loads nothing of the client.
    shell::WindowConfig main;
    main.label = "main";
    main.title = "Velquaris · isolierte GDT-Prüfung";
    main.width = 320;
    main.height = 200;
    if (auto error = shell::create_window(main, {.visible = true, .address = "about:blank"})) return error;
    shell::WindowRecord* record = shell::find_window("main");
    if (!record) return std::string("the window could not be built");
    g_window = record->window;
    GtkWidget* w = GTK_WIDGET(g_window);
    g_signal_connect(w, "window-state-event", G_CALLBACK(on_window_event), nullptr);
    g_signal_connect(w, "focus-in-event", G_CALLBACK(on_window_event), nullptr);
    g_signal_connect(w, "focus-out-event", G_CALLBACK(on_window_event), nullptr);
    g_signal_connect(w, "map-event", G_CALLBACK(on_window_event), nullptr);
    g_signal_connect(w, "delete-event", G_CALLBACK(gtk_true), nullptr);
    gtk_window_iconify(g_window);
    std::thread(watchdog).detach();
    return std::nullopt;
}

}  // namespace

std::string identifier_for(const std::string& nonce) { return "de.kelvo.qa.gdt." + nonce; }

int run(const std::string& nonce, shell::AppContext ctx) {
    g_nonce = nonce;
    // An identity of its own: the test never meets a real client.
    ctx.config.identifier = identifier_for(nonce);
    for (auto& w : ctx.config.windows) w.create = false;
    std::string data_dir = std::string(g_get_tmp_dir()) + "/kelvo-gdt-smoke-" + nonce;

    shell::AppSpec spec;
    spec.context = std::move(ctx);
    spec.args = own_argv();
    spec.commands = [](shell::PageCall&) { return false; };  // no page commands
    spec.setup = setup;
    spec.second_instance = on_forwarded;
    spec.data_dir = data_dir;
    spec.cache_dir = data_dir + "/cache";
    shell::RunResult result = shell::run_app(std::move(spec));
    if (result.error) {
        std::fprintf(stderr, "GDT IPC acceptance failed: %s\n", result.error->c_str());
        std::fflush(stderr);
        std::exit(101);
    }
    return result.exit_code;
}

}  // namespace gdt_smoke
