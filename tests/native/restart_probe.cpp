// Test program for the shell's restart: the first start asks for a restart
// from a worker thread (as the update task does), the restarted copy records
// its start and ends. Each start that becomes the running instance appends
// "<pid> <argument count>" to $KELVO_RESTART_PROBE_DIR/starts. With
// $KELVO_RESTART_PROBE_FAIL set, the first start takes the execute bits off
// its AppImage file first, so the restart cannot start it, and asks for the
// restart with the variable's value as the failure line.
#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>

#include "app/app_context.hpp"
#include "shell/app.hpp"

int main(int argc, char** argv) {
    const char* dir = std::getenv("KELVO_RESTART_PROBE_DIR");
    if (!dir) return 2;
    const std::string starts = std::string(dir) + "/starts";
    std::ifstream in(starts);
    const bool first = std::string(std::istreambuf_iterator<char>(in), {}).empty();

    shell::AppSpec spec;
    spec.context = app::app_context();
    // A name of its own per probe folder: the test cases run side by side on
    // one session bus, and a restarted copy of one case still holds its name
    // while the next case starts.
    const std::string folder = std::string(dir).substr(std::string(dir).find_last_of('/') + 1);
    std::string suffix;
    for (char c : folder)
        if (std::isalnum(static_cast<unsigned char>(c))) suffix += c;
    spec.context.config.identifier = "de.kelvo.restartprobe.p" + suffix;
    for (auto& w : spec.context.config.windows) w.create = false;
    spec.args.assign(argv, argv + argc);
    spec.second_instance = [](std::vector<std::string>, std::string) {};
    spec.data_dir = std::string(dir) + "/data";
    spec.cache_dir = std::string(dir) + "/cache";
    // The setup runs only in the registered instance: a start that handed
    // over to a running one records nothing.
    spec.setup = [first, starts, argc]() -> std::optional<std::string> {
        std::ofstream(starts, std::ios::app) << getpid() << ' ' << argc - 1 << '\n';
        const char* fail = std::getenv("KELVO_RESTART_PROBE_FAIL");
        if (first && fail) chmod(std::getenv("APPIMAGE"), 0644);
        if (first)
            std::thread([line = std::string(fail ? fail : "")] { shell::request_restart(line); }).detach();
        else
            shell::request_exit(0);
        return std::nullopt;
    };
    return shell::run_app(std::move(spec)).exit_code;
}
