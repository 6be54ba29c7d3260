#include "platform/executable.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::string own_executable() {
    std::vector<char> buf(4096);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return {};
    return std::string(buf.data(), static_cast<size_t>(n));
}

bool is_appimage() {
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char magic[3] = {0, 0, 0};
    ssize_t n = pread(fd, magic, sizeof magic, 8);
    close(fd);
    return n == 3 && magic[0] == 'A' && magic[1] == 'I' && magic[2] == 0x02;
}

}  // namespace platform
