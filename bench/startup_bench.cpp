// Start-up benchmark: time from process start to the start page's
// load-finished, for the client's own assembly (kelvo://app/, the single
// instance check, the bridge, the policy) against a bare WebKitGTK window
// loading the same page from file://. Both run as this same executable, so
// loading and linking cost the same.
//   kelvo-bench-startup [RUNS]          prints both medians and the ratio
//   kelvo-bench-startup --shell|--bare  one run; prints microseconds
//   kelvo-bench-startup --bare-page FILE  the bare window showing FILE at
//                                          1200 x 820 until it is ended (the
//                                          idle bench's baseline)
// measures: process start to the start page's load-finished
// baseline: a bare WebKitGTK window loading the same page from file://
// target: ratio at most 1.10
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <csignal>
#include <poll.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "shell/app.hpp"
#include "shell/assets.hpp"
#include "shell/desktop_state.hpp"
#include "app/command_table.hpp"
#include "shell/window.hpp"

namespace {

long long now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

long long g_started = 0;

void report_and_quit() {
    std::printf("%lld\n", now_us() - g_started);
    std::fflush(stdout);
}

int run_shell(const std::string& dir) {
    shell::AppContext ctx = app::app_context();
    auto windows = ctx.config.windows;
    for (auto& w : ctx.config.windows) w.create = false;
    shell::managed().manage(std::make_shared<shell::DesktopState>());
    shell::AppSpec spec;
    spec.context = std::move(ctx);
    spec.commands = app::dispatch;
    spec.second_instance = [](std::vector<std::string>, std::string) {};
    spec.setup = [windows]() { return shell::create_window(windows.front()); };
    spec.page_load = [](WebKitWebView*, WebKitLoadEvent e) {
        if (e != WEBKIT_LOAD_FINISHED) return;
        report_and_quit();
        shell::request_exit(0);
    };
    spec.data_dir = dir + "/shell-data";
    spec.cache_dir = dir + "/shell-cache";
    return shell::run_app(std::move(spec)).exit_code;
}

// `page` empty: the start page, ended at load-finished; else that file,
// shown until the process is ended.
int run_bare(const std::string& dir, const std::string& page = {}) {
    gtk_init(nullptr, nullptr);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", (dir + "/bare-data").c_str(), "base-cache-directory", (dir + "/bare-cache").c_str(),
        nullptr);
    WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), page.empty() ? 680 : 1200, 820);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    if (page.empty())
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer) {
                             if (e != WEBKIT_LOAD_FINISHED) return;
                             report_and_quit();
                             gtk_main_quit();
                         }),
                         nullptr);
    std::string uri = "file://" + (page.empty() ? dir + "/page/start.html" : page);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri.c_str());
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

// The embedded front end written out, so the bare window loads the same bytes.
void write_pages(const std::string& dir) {
    const auto& t = shell::assets::embedded_table();
    for (uint32_t i = 0; i < t.count; ++i) {
        std::string key(t.entries[i].key, t.entries[i].key_len);
        std::string path = dir + "/page" + key;
        std::string parent = path.substr(0, path.rfind('/'));
        g_mkdir_with_parents(parent.c_str(), 0700);
        std::ofstream(path, std::ios::binary) << shell::assets::lookup(t, key).value_or("");
    }
}

// One start in a process group of its own: its line (microseconds) is read
// up to the newline, not to the end of the pipe, since the web processes
// it started hold the same stdout and may outlive it. A start that prints
// nothing within two minutes counts as failed; either way the group, web
// processes included, is ended before the next run.
long long one_run(const char* self, const char* mode, const std::string& dir) {
    int fd[2];
    if (pipe(fd) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        dup2(fd[1], 1);
        close(fd[0]);
        close(fd[1]);
        setenv("KELVO_BENCH_DIR", dir.c_str(), 1);
        execl(self, self, mode, static_cast<char*>(nullptr));
        _exit(127);
    }
    setpgid(pid, pid);
    close(fd[1]);
    std::string out;
    char buf[256];
    const long long deadline = now_us() + 120LL * 1000000;
    while (out.find('\n') == std::string::npos) {
        const long long left_ms = (deadline - now_us()) / 1000;
        pollfd p{fd[0], POLLIN, 0};
        if (left_ms <= 0 || poll(&p, 1, static_cast<int>(left_ms)) <= 0) break;
        ssize_t n = read(fd[0], buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    close(fd[0]);
    // The client ends on its own after its line; give it a moment, then end
    // whatever of the group is left.
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100000);
    kill(-pid, SIGKILL);
    waitpid(pid, &status, 0);
    return out.find('\n') == std::string::npos ? -1 : std::atoll(out.c_str());
}

double median(std::vector<long long> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : static_cast<double>(v[v.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
    g_started = now_us();
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "--bare-page" && argc > 2) {
        char tmpl[] = "/tmp/kelvo-bench-page-XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        g_unix_signal_add(SIGTERM, +[](gpointer) -> gboolean {
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
        int status = run_bare(tmpl, argv[2]);
        std::string rm = std::string("rm -rf '") + tmpl + "'";
        return std::system(rm.c_str()) == 0 ? status : 1;
    }
    if (mode == "--shell" || mode == "--bare") {
        const char* dir = std::getenv("KELVO_BENCH_DIR");
        if (!dir) return 2;
        return mode == "--shell" ? run_shell(dir) : run_bare(dir);
    }
    // BENCH_SMOKE=1 (make test): one run, only to see that it still starts.
    const bool smoke = std::getenv("BENCH_SMOKE") && std::string(std::getenv("BENCH_SMOKE")) == "1";
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : smoke ? 1 : 9;
    char tmpl[] = "/tmp/kelvo-bench-XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    std::string dir = tmpl;
    write_pages(dir);
    std::vector<long long> shell_us, bare_us;
    // Alternating runs, so both see the same machine load; the first pair
    // warms the caches and is not counted.
    for (int i = 0; i <= runs; ++i) {
        long long s = one_run(argv[0], "--shell", dir);
        long long b = one_run(argv[0], "--bare", dir);
        if (s < 0 || b < 0) {
            std::fprintf(stderr, "a run did not reach load-finished\n");
            return 1;
        }
        if (i == 0) continue;
        shell_us.push_back(s);
        bare_us.push_back(b);
    }
    std::string rm = "rm -rf '" + dir + "'";
    if (std::system(rm.c_str()) != 0) return 1;
    double s = median(shell_us) / 1000.0, b = median(bare_us) / 1000.0;
    std::printf("start to load-finished, median of %d runs: client %.1f ms, bare WebKitGTK from file:// %.1f ms\n",
                runs, s, b);
    std::printf("ratio %.3f (target at most 1.10)\n", s / b);
    std::printf("figure: %.1f ms against %.1f ms (ratio %.2f)%s\n", s, b, s / b, smoke ? " (smoke size)" : "");
    // A missed target fails a full run only.
    return !smoke && s / b > 1.10 ? 1 : 0;
}
