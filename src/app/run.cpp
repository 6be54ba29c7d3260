/*
 * Sets up process-wide state, classifies the command line and runs the matching mode. Most modes
 * end the process themselves, and the outcome reaches the caller as an exit status. For the
 * self-tests and the connection check, status 2 means a malformed argument vector; the GDT
 * launcher reports that with 1 and a line on standard error.
 */
#include "app/run.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/app_context.hpp"
#include "app/install_smoke.hpp"
#include "app/modes.hpp"
#include "app/normal_start.hpp"
#include "connector/check.hpp"
#include "connector/session_commands.hpp"
#include "gdt_import/intake.hpp"
#include "gdt_import/trigger_file.hpp"
#include "gdt_smoke/gdt_smoke.hpp"
#include "platform/executable.hpp"
#include "platform/spawn.hpp"
#include "shell/app.hpp"
#include "startup_smoke/startup_smoke.hpp"

extern char** environ;

namespace app {
namespace {

[[noreturn]] void fail_line(const char* code, int exit_code) {
    std::fprintf(stderr, "%s\n", code);
    std::fflush(stderr);
    std::exit(exit_code);
}

// Starts the running executable detached with the fixed hand-off arguments.
bool spawn_gdt_import(const std::string& exe) {
    // A session of its own: the hand-off outlives the launcher and its terminal.
    return platform::spawn_detached({exe, "--gdt-import", gdt_import::kTriggerPath});
}


// Exit status 0 says that the child was started, not that the import succeeded.
[[noreturn]] void gdt_launch(const Mode& mode) {
    if (!mode.args_ok) fail_line("gdt_file_invalid", 1);
    std::string exe = platform::own_executable();
    if (exe.empty()) fail_line("gdt_launch_failed", 1);
    if (!spawn_gdt_import(exe)) fail_line("gdt_launch_failed", 1);
    std::exit(0);
}

[[noreturn]] void check_saved_connection() {
    nlohmann::json report = connector::check_saved_connection();
    std::string line = report.dump();
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
    auto ok = report.find("ok");
    // Only a boolean true under "ok" passes; a missing key or the string "true" ends with status
    // 1.
    bool passed = ok != report.end() && ok->is_boolean() && ok->get<bool>();
    std::exit(passed ? 0 : 1);
}

}  // namespace

int run(int argc, char** argv) {
    shell::use_practice_time_zone();
    shell::set_desktop_identity();
    // The own path is read now, before an update can replace the file.
    platform::running_appimage_path();
    // The hand-off reads the signed-in session's binding from the connector.
    gdt_import::set_binding_source(connector::gdt_binding);
    std::vector<std::string> args(argv, argv + argc);
    Mode mode = classify(args);
    switch (mode.kind) {
        case ModeKind::normal_start:
            // normal_start and the other helpers marked noreturn end the process, so these cases
            // need no break and cannot fall through.
            normal_start(args);
        case ModeKind::gdt_launch:
            gdt_launch(mode);
        case ModeKind::register_deep_link:
            // Registers nothing: the switch is answered with this line and status 2, whatever
            // arguments follow.
            fail_line("fhir_deep_link_disabled", 2);
        case ModeKind::check_saved_connection:
            if (!mode.args_ok) std::exit(2);
            check_saved_connection();
        case ModeKind::startup_smoke:
            if (!mode.args_ok) std::exit(2);
            // app_context() can end the process with status 101 before the self-test begins.
            std::exit(startup_smoke::run(mode.nonce, app_context()));
        case ModeKind::gdt_ipc_smoke:
            if (!mode.args_ok) std::exit(2);
            return gdt_smoke::run(mode.nonce, app_context());
        case ModeKind::linux_desktop_install_smoke:
            if (!mode.args_ok) std::exit(2);
            return install_smoke(mode.nonce);
    }
    return 0;
}

}  // namespace app
