/*
 * Turns the argument vector into a Mode: the entry after the program name picks the kind, and the
 * remaining entries are then tested for that kind. A switch in a later position is not seen, and
 * an unknown one leaves the defaults, a normal start. A failed test keeps the kind and clears
 * args_ok, so callers check args_ok before using the nonce.
 */
#include "app/modes.hpp"

#include "gdt_import/trigger_file.hpp"

namespace app {

bool valid_nonce(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

Mode classify(const std::vector<std::string>& argv) {
    Mode m;
    if (argv.size() < 2) return m;
    const std::string& sw = argv[1];
    if (sw == "--gdt-launch") {
        m.kind = ModeKind::gdt_launch;
        // The count is tested first, so argv[2] is not read when it is missing.
        m.args_ok = argv.size() == 3 && gdt_import::is_trigger_path(argv[2]);
        // Kept even when the path test above failed.
        if (argv.size() == 3) m.gdt_path = argv[2];
    } else if (sw == "--startup-smoke") {
        m.kind = ModeKind::startup_smoke;
        m.args_ok = argv.size() == 3 && valid_nonce(argv[2]);
    } else if (sw == "--gdt-ipc-smoke") {
        m.kind = ModeKind::gdt_ipc_smoke;
        m.args_ok = argv.size() == 4 && valid_nonce(argv[2]) && (argv[3] == "first" || argv[3] == "second");
    } else if (sw == "--register-deep-link") {
        m.kind = ModeKind::register_deep_link;
    } else if (sw == "--check-saved-connection") {
        m.kind = ModeKind::check_saved_connection;
        m.args_ok = argv.size() == 2;
    } else if (sw == "--linux-desktop-install-smoke") {
        m.kind = ModeKind::linux_desktop_install_smoke;
        m.args_ok = argv.size() == 3 && valid_nonce(argv[2]);
    }
    // For these kinds args_ok implies that argv[2] exists and is a valid nonce.
    if (m.args_ok && (m.kind == ModeKind::startup_smoke || m.kind == ModeKind::gdt_ipc_smoke ||
                      m.kind == ModeKind::linux_desktop_install_smoke))
        m.nonce = argv[2];
    return m;
}

}  // namespace app
