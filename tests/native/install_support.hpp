// Fixtures of the desktop installation tests: temporary homes, small marked
// AppImages, and the throwaway non-root user that runs the real binary
// (installation refuses root).
#pragma once

#include "temp_dir.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_process.hpp"

namespace installsupport {

using testsupport::ProcessResult;
using testsupport::run_process;

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void write_file(const std::string& path, std::string_view bytes, mode_t mode = 0644) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    chmod(path.c_str(), mode);
}

inline mode_t file_mode(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

inline bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Names of every entry below a directory, recursively (relative paths).
inline std::vector<std::string> tree(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        out.push_back(std::filesystem::relative(it->path(), dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A minimal x86-64 ELF header marked as a type-2 AppImage, then `payload`.
inline std::string fake_appimage(std::string_view payload, unsigned char type = 2, uint16_t machine = 62) {
    std::string h(64, '\0');
    h[0] = 0x7F, h[1] = 'E', h[2] = 'L', h[3] = 'F', h[4] = 2, h[5] = 1, h[6] = 1;
    h[8] = 'A', h[9] = 'I', h[10] = static_cast<char>(type);
    h[18] = static_cast<char>(machine & 0xFF), h[19] = static_cast<char>(machine >> 8);
    return h + std::string(payload);
}

// A fresh temporary directory, removed when dropped, named by its text.
class TempDir {
public:
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    testsupport::TempDir dir_;
    std::string path_ = dir_.path.string();
};

struct TestUser {
    uid_t uid = 0;
    gid_t gid = 0;
    bool switched = false;  // true: programs run through setpriv as that user
};

// The user the installation tests run programs as: this process's user
// unless it is root; as root, the system account "kelvo-test", created here
// when missing (parallel test processes may race: re-check after each try).
inline std::optional<TestUser> test_user() {
    if (getuid() != 0) return TestUser{getuid(), getgid(), false};
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (passwd* pw = getpwnam("kelvo-test")) return TestUser{pw->pw_uid, pw->pw_gid, true};
        run_process({"/usr/sbin/useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
                     "/usr/sbin/nologin", "--user-group", "kelvo-test"});
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// The argument vector that runs `argv` as the test user.
inline std::vector<std::string> as_user(const TestUser& u, std::vector<std::string> argv) {
    if (!u.switched) return argv;
    std::vector<std::string> out{"/usr/bin/setpriv", "--reuid=" + std::to_string(u.uid),
                                 "--regid=" + std::to_string(u.gid), "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

inline void give_to(const TestUser& u, const std::string& root) {
    if (!u.switched) return;
    lchown(root.c_str(), u.uid, u.gid);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
         it != std::filesystem::recursive_directory_iterator(); ++it)
        lchown(it->path().c_str(), u.uid, u.gid);
}

// A copy of the build's AppImage (the client marked as a type-2 AppImage).
inline std::string marked_client(const std::string& dir, const std::string& name = "Velquaris.AppImage") {
    std::string path = dir + "/" + name;
    write_file(path, read_file(KELVO_APPIMAGE), 0755);
    return path;
}


// Holds the installation lock from another process, the way a second client
// would, until dropped. The holding shell says so on a pipe once flock has
// the lock, and execs into sleep, so killing its one process releases the
// lock; its other streams go to /dev/null so that no survivor keeps the
// test's output open.
class LockHolder {
public:
    LockHolder(const std::string& lock_path, const std::optional<TestUser>& user = std::nullopt) {
        std::vector<std::string> argv{"/bin/sh", "-c",
                                      "exec 9>>\"$0\" && flock -x 9 && echo held >&3 && exec sleep 300 3>&-",
                                      lock_path};
        if (user) argv = as_user(*user, argv);
        std::vector<char*> c;
        for (auto& a : argv) c.push_back(a.data());
        c.push_back(nullptr);
        int sign[2];
        if (pipe2(sign, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        for (int fd = 0; fd <= 2; ++fd) posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&fa, sign[1], 3);
        if (posix_spawn(&pid_, c[0], &fa, nullptr, c.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(sign[1]);
        // The holder's line, or the end of the pipe when it ended without
        // the lock: however long a loaded machine takes to get there.
        std::string said;
        char buf[16];
        for (ssize_t n; pid_ > 0 && (n = read(sign[0], buf, sizeof buf)) != 0;) {
            if (n > 0) said.append(buf, static_cast<size_t>(n));
            else if (errno != EINTR) break;
        }
        close(sign[0]);
        held_ = said == "held\n";
    }
    ~LockHolder() { release(); }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    bool held() const { return held_; }
    void release() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

}  // namespace installsupport
