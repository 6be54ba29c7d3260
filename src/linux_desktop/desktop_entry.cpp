/*
 * Builds the desktop entry text and checks the icon. Equal paths and names give equal bytes, so
 * callers can compare a file with the expected entry by hash. Changing any byte of the template
 * also changes legacy_desktop_hash(), which then no longer recognises entries already on disk.
 */
#include "linux_desktop/desktop_entry.hpp"

namespace linux_desktop {

std::string exec_escape(std::string_view path) {
    std::string quoted;
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    // The second pass also doubles the backslashes added by the first, so the order matters: a$b
    // becomes a\$b, then a\\$b. A single backslash ends up as four.
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

Result<std::string> desktop_entry_named(const InstallPaths& paths, std::string_view name) {
    if (auto s = InstallPaths::validate(paths); !s) return s.failure();
    if (!valid_utf8(paths.image)) return err("path_encoding");
    // "=" cannot be quoted in an Exec value that every desktop parses alike.
    if (paths.image.find('=') != std::string::npos) return err("exec_path_invalid");
    std::string n(name);
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Version=1.0\n"
           "Name=" + n + "\n"
           "Comment=Praxisnachrichten mit " + n + "\n"
           "Exec=\"" + exec_escape(paths.image) + "\"\n"
           "Icon=" + std::string(kAppId) + "\n"
           "Terminal=false\n"
           "Categories=Office;\n"
           "StartupWMClass=" + std::string(kAppId) + "\n"
           "X-KELVO-Managed=true\n";
}

Result<std::string> legacy_desktop_hash(const InstallPaths& paths) {
    auto entry = desktop_entry_named(paths, kLegacyDisplayName);
    if (!entry) return entry.failure();
    return bytes_hash(*entry);
}

Status check_icon(std::string_view b) {
    static const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    // Width and height are the big-endian words at 16 and 20, so the last byte read is 23.
    if (b.size() < 24) return err("icon_invalid");
    for (int i = 0; i < 8; ++i)
        if (static_cast<unsigned char>(b[i]) != sig[i]) return err("icon_invalid");
    auto be32 = [&](size_t at) {
        uint32_t v = 0;
        // Without the unsigned cast, a byte above 127 could sign-extend and overwrite the higher
        // bits.
        for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
        return v;
    };
    if (be32(16) != 256 || be32(20) != 256) return err("icon_invalid");
    return {};
}

}  // namespace linux_desktop
