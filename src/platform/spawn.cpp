#include "platform/spawn.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace platform {

namespace {

// Waits for this one child only (never waitpid(-1), which could take the
// status of a child another part of the program waits for).
void reap_later(pid_t pid) {
    try {
        std::thread([pid] {
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: the child stays a zombie until this process
        // ends, which is harmless; it was started all the same.
    }
}

}  // namespace

bool spawn_detached(const std::vector<std::string>& argv, char* const* envp) {
    if (argv.empty() || argv[0].empty()) return false;
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd <= 2; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    pid_t pid = 0;
    // glibc reports a failed exec (not found, not executable) as the result
    // of posix_spawn itself, so a false here means nothing runs.
    const bool search = args[0].find('/') == std::string::npos;
    int rc = search ? posix_spawnp(&pid, args[0].c_str(), &actions, &attr, cargs.data(), envp ? envp : environ)
                    : posix_spawn(&pid, args[0].c_str(), &actions, &attr, cargs.data(), envp ? envp : environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return false;
    reap_later(pid);
    return true;
}

}  // namespace platform
