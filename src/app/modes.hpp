// Command-line modes: the switches that do one task and end the process.
#pragma once

#include <string>
#include <vector>

#include "gdt_import/trigger_file.hpp"

namespace app {

enum class ModeKind {
    normal_start,
    gdt_launch,
    startup_smoke,
    gdt_ipc_smoke,
    register_deep_link,
    check_saved_connection,
    linux_desktop_install_smoke,
};

struct Mode {
    ModeKind kind = ModeKind::normal_start;
    bool args_ok = true;  // false: the switch's argument vector test failed
    std::string nonce;    // self-tests
    std::string gdt_path; // --gdt-launch, as given
};

// Classifies the argument vector (entry 0 the program) without side effects.
Mode classify(const std::vector<std::string>& argv);

// A nonce is exactly 64 hexadecimal digits, either case.
bool valid_nonce(const std::string& s);

}  // namespace app
