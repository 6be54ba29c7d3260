/*
 * Maps the command line to one mode and runs it to an exit code. run() sets the desktop identity
 * before anything else, classifies the arguments, then passes the Mode to its body. Some bodies
 * end the process themselves, so control does not come back from them; others return their code
 * through run(). Where args_ok is checked, a failure ends with status 2, except for the GDT
 * launch, which prints a code line and ends with 1.
 */
#include "lib/run.hpp"

#include <fcntl.h>
#include <gdk/gdk.h>
#include <glib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "connector/check.hpp"
#include "gdt_smoke/gdt_smoke.hpp"
#include "lib/app_context.hpp"
#include "lib/install_smoke.hpp"
#include "lib/modes.hpp"
#include "shell/normal_start.hpp"
#include "platform/spawn.hpp"
#include "startup_smoke/startup_smoke.hpp"

extern char** environ;

namespace lib {
namespace {

[[noreturn]] void fail_line(const char* code, int exit_code) {
    std::fprintf(stderr, "%s\n", code);
    std::fflush(stderr);
    std::exit(exit_code);
}

std::string own_executable() {
    std::vector<char> buf(4096);
    // readlink writes no terminating zero, so the string is built from the returned length. An
    // empty string stands for failure.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<size_t>(n));
}

// Starts the running executable detached with the fixed hand-off arguments.
bool spawn_gdt_import(const std::string& exe) {
    // A session of its own: the hand-off outlives the launcher and its terminal.
    return platform::spawn_detached({exe, "--gdt-import", kTriggerPath});
}


// Status 0 says that the import process was started, not that the import worked: its outcome is
// not awaited here.
[[noreturn]] void gdt_launch(const Mode& mode) {
    if (!mode.args_ok) fail_line("gdt_file_invalid", 1);
    std::string exe = own_executable();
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
    // The type test must come before get<bool>(), which throws on a non-boolean. A report whose
    // "ok" is missing or is the number 1 ends with status 1, after it has been printed.
    bool passed = ok != report.end() && ok->is_boolean() && ok->get<bool>();
    std::exit(passed ? 0 : 1);
}

}  // namespace

bool is_appimage() {
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char magic[3] = {0, 0, 0};
    // A type-2 AppImage carries 'A', 'I' and 2 from offset 8 of its ELF header. A file too short
    // for them gives n below 3 and counts as unmarked.
    ssize_t n = pread(fd, magic, sizeof magic, 8);
    close(fd);
    return n == 3 && magic[0] == 'A' && magic[1] == 'I' && magic[2] == 0x02;
}

void set_desktop_identity() {
    if (!is_appimage()) return;
    g_set_prgname(kAppIdentifier);
    gdk_set_program_class(kAppIdentifier);
}

int run(int argc, char** argv) {
    set_desktop_identity();
    std::vector<std::string> args(argv, argv + argc);
    Mode mode = classify(args);
    switch (mode.kind) {
        case ModeKind::normal_start:
            shell::normal_start(args);
        case ModeKind::gdt_launch:
            gdt_launch(mode);
        case ModeKind::register_deep_link:
            fail_line("fhir_deep_link_disabled", 2);
        case ModeKind::check_saved_connection:
            if (!mode.args_ok) std::exit(2);
            check_saved_connection();
        case ModeKind::startup_smoke:
            if (!mode.args_ok) std::exit(2);
            std::exit(startup_smoke::run(mode.nonce));
        case ModeKind::gdt_ipc_smoke:
            if (!mode.args_ok) std::exit(2);
            return gdt_smoke::run(mode.nonce);
        case ModeKind::linux_desktop_install_smoke:
            if (!mode.args_ok) std::exit(2);
            return install_smoke(mode.nonce);
    }
    return 0;
}

}  // namespace lib
