/*
 * Works out which file this process runs from and whether it is an AppImage. running_appimage_path
 * gathers the mark, the APPIMAGE variable, the own path and the own file identity, and
 * appimage_path decides between them. The static keeps the first answer, including an empty one,
 * for the life of the process.
 */
#include "platform/executable.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace platform {

std::string own_executable() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    // readlink writes no terminating NUL, so the length has to come from n.
    return std::string(buf.data(), static_cast<size_t>(n));
}

bool is_appimage() {
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char magic[3] = {0, 0, 0};
    ssize_t n = pread(fd, magic, sizeof magic, 8);
    close(fd);
    // A file too short to hold all three bytes gives n below 3 and counts as unmarked.
    return n == 3 && magic[0] == 'A' && magic[1] == 'I' && magic[2] == 0x02;
}

namespace {
std::optional<std::string> utf8(const char* v) {
    // getenv answers null for an unset variable, so that test comes first; -1 makes GLib read up
    // to the NUL.
    if (!v || !g_utf8_validate(v, -1, nullptr)) return std::nullopt;
    return std::string(v);
}
}  // namespace

std::optional<std::string> utf8_env(const char* name) { return utf8(std::getenv(name)); }

std::optional<FileIdentity> file_identity(const char* path) {
    struct stat st {};
    if (!path || stat(path, &st) != 0) return std::nullopt;
    return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<std::string> appimage_path(bool marked, const char* variable, const std::string& own,
                                         const std::optional<FileIdentity>& own_identity) {
    auto set = utf8(variable);
    // own_identity must be tested first: two empty optionals compare equal, so an unreadable path
    // would otherwise match an unknown identity.
    if (set && !set->empty() && own_identity && file_identity(set->c_str()) == own_identity) return set;
    // An embedded NUL would make c_str() below name a shortened path.
    if (!marked || own.empty() || own.find('\0') != std::string::npos) return std::nullopt;
    return utf8(own.c_str());
}

const std::optional<std::string>& running_appimage_path() {
    static const std::optional<std::string> path =
        appimage_path(is_appimage(), std::getenv("APPIMAGE"), own_executable(), file_identity("/proc/self/exe"));
    return path;
}

}  // namespace platform
