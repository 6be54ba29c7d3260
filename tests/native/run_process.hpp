// Runs a program with arguments and an optional environment, capturing its
// standard output, standard error and exit status.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

// Spawns one child, drains its two output pipes side by side through poll, then reaps it and hands
// back the text with the exit code. Draining both together matters: a child that fills one pipe
// while the parent waits on the other would block for good. The call has no time limit and returns
// once both pipes are finished and the child has ended.
extern char** environ;

namespace testsupport {

struct ProcessResult {
    int exit_code = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
};

inline ProcessResult run_process(const std::vector<std::string>& argv,
                                 const std::vector<std::string>* env = nullptr) {
    int out_pipe[2], err_pipe[2];
    ProcessResult r;
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    // dup2 leaves close-on-exec off on the copies, so the child keeps descriptors 1 and 2 while
    // the pipe2 originals vanish at exec.
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
    std::vector<std::string> args = argv;
    std::vector<char*> cargs;
    for (auto& a : args) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    std::vector<std::string> envs;
    std::vector<char*> cenv;
    if (env) {
        envs = *env;
        for (auto& e : envs) cenv.push_back(e.data());
        cenv.push_back(nullptr);
    }
    pid_t pid = 0;
    int rc = posix_spawn(&pid, args[0].c_str(), &fa, nullptr, cargs.data(), env ? cenv.data() : environ);
    posix_spawn_file_actions_destroy(&fa);
    // While the parent holds a write end, read can never report end of file and the loop below
    // would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (rc != 0) {
        close(out_pipe[0]);
        close(err_pipe[0]);
        return r;
    }
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    int open_fds = 2;
    char buf[4096];
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll ignores negative descriptors, so a finished stream keeps its slot and the
                // index still tells out from err.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    return r;
}

}  // namespace testsupport
