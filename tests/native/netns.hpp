// Two network namespaces made by a test and joined by a veth pair: "a" plays
// this workstation, "b" the practice's connector. Their addresses exist only
// inside them, so no probe or request of a test can leave the machine's own
// namespaces. The client code runs in a thread that joined "a" (a network
// namespace is per thread); programs for "b" start through `ip netns exec`.
// Everything is removed again in the destructor, and namespaces that a
// crashed earlier run left behind are swept when the next pair is made.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "run_process.hpp"

namespace testsupport {

// Runs `ip` with the arguments; true on exit status 0.
inline bool ip(const std::vector<std::string>& args, std::string* err = nullptr) {
    std::vector<std::string> argv = {"/usr/sbin/ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_process(argv);
    if (err) *err = r.err;
    return r.exit_code == 0;
}

// A program started in the background (in a namespace), with its standard
// input open for commands and its standard output collected line by line.
class BackgroundProcess {
public:
    BackgroundProcess() = default;
    explicit BackgroundProcess(const std::vector<std::string>& argv) { start(argv); }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess() { stop(); }

    // Waits until a line of standard output contains `text`; false on time-out or exit.
    bool wait_for(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_)
                if (l.find(text) != std::string::npos) return true;
            return closed_;
        }) && contains_locked(text);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        if (in_ >= 0) (void)!::write(in_, text.data(), text.size());
    }
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 50 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (::waitpid(pid_, &status, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
            }
            pid_ = -1;
        }
        if (in_ >= 0) ::close(in_);
        in_ = -1;
        if (reader_.joinable()) reader_.join();
    }

private:
    bool contains_locked(const std::string& text) {
        for (const auto& l : lines_)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    void start(const std::vector<std::string>& argv) {
        int in_pipe[2], out_pipe[2];
        if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
        std::vector<std::string> args = argv;
        std::vector<char*> cargs;
        for (auto& a : args) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        const int rc = posix_spawnp(&pid_, args[0].c_str(), &fa, nullptr, cargs.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        ::close(in_pipe[0]);
        ::close(out_pipe[1]);
        if (rc != 0) {
            pid_ = -1;
            ::close(in_pipe[1]);
            ::close(out_pipe[0]);
            throw std::runtime_error("spawn " + args[0]);
        }
        in_ = in_pipe[1];
        const int out = out_pipe[0];
        reader_ = std::thread([this, out] {
            std::string pending;
            char buf[4096];
            ssize_t n;
            while ((n = ::read(out, buf, sizeof buf)) > 0) {
                pending.append(buf, static_cast<size_t>(n));
                std::lock_guard<std::mutex> lock(mutex_);
                for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
                    lines_.push_back(pending.substr(0, nl));
                changed_.notify_all();
            }
            ::close(out);
            std::lock_guard<std::mutex> lock(mutex_);
            closed_ = true;
            changed_.notify_all();
        });
    }

    pid_t pid_ = -1;
    int in_ = -1;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool closed_ = false;
};

class NetnsPair {
public:
    static constexpr const char* A_ADDRESS = "10.77.0.1";
    static constexpr const char* B_ADDRESS = "10.77.0.2";

    // Tests that need namespaces skip (loudly) where they cannot be made.
    static bool available() { return ::geteuid() == 0 && ::access("/usr/sbin/ip", X_OK) == 0; }

    NetnsPair() {
        sweep_stale();
        static std::atomic<int> seq{0};
        const std::string base = "kelvo-lan-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
        a = base + "-a";
        b = base + "-b";
        std::string err;
        const std::vector<std::vector<std::string>> steps = {
            {"netns", "add", a},
            {"netns", "add", b},
            {"-n", a, "link", "add", "lan0", "type", "veth", "peer", "name", "lan0", "netns", b},
            {"-n", a, "addr", "add", std::string(A_ADDRESS) + "/24", "brd", "+", "dev", "lan0"},
            {"-n", b, "addr", "add", std::string(B_ADDRESS) + "/24", "brd", "+", "dev", "lan0"},
            {"-n", a, "link", "set", "lo", "up"},
            {"-n", b, "link", "set", "lo", "up"},
            {"-n", a, "link", "set", "lan0", "up"},
            {"-n", b, "link", "set", "lan0", "up"},
        };
        for (const auto& step : steps) {
            if (!ip(step, &err)) {
                remove();
                throw std::runtime_error("ip " + step[0] + " " + step[1] + " " + step[2] + ": " + err);
            }
        }
    }
    NetnsPair(const NetnsPair&) = delete;
    NetnsPair& operator=(const NetnsPair&) = delete;
    ~NetnsPair() { remove(); }

    // Runs fn() on a thread inside namespace "a" and answers its result.
    template <typename Fn>
    auto in_a(Fn fn) -> decltype(fn()) {
        return in_ns(a, std::move(fn));
    }

    // The same inside namespace "b" (control calls to the test connector there).
    template <typename Fn>
    auto in_b(Fn fn) -> decltype(fn()) {
        return in_ns(b, std::move(fn));
    }

    // Starts a program inside namespace "b".
    std::unique_ptr<BackgroundProcess> start_in_b(const std::vector<std::string>& argv) {
        std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", b};
        full.insert(full.end(), argv.begin(), argv.end());
        return std::make_unique<BackgroundProcess>(full);
    }
    std::unique_ptr<BackgroundProcess> start_in_a(const std::vector<std::string>& argv) {
        std::vector<std::string> full = {"/usr/sbin/ip", "netns", "exec", a};
        full.insert(full.end(), argv.begin(), argv.end());
        return std::make_unique<BackgroundProcess>(full);
    }

    // Adds an address to, or moves the connector's address inside, "b".
    bool add_b_address(const std::string& address) {
        return ip({"-n", b, "addr", "add", address + "/24", "brd", "+", "dev", "lan0"});
    }
    bool move_b(const std::string& from, const std::string& to) {
        return ip({"-n", b, "addr", "del", from + "/24", "dev", "lan0"}) && add_b_address(to);
    }

    std::string a, b;

private:
    template <typename Fn>
    auto in_ns(const std::string& name, Fn fn) -> decltype(fn()) {
        std::optional<decltype(fn())> result;
        std::exception_ptr failure;
        std::thread worker([&] {
            try {
                join("/run/netns/" + name);
                result.emplace(fn());
            } catch (...) {
                failure = std::current_exception();
            }
        });
        worker.join();
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }
    static void join(const std::string& path) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("open " + path);
        const int rc = ::setns(fd, CLONE_NEWNET);
        ::close(fd);
        if (rc != 0) throw std::runtime_error("setns " + path);
    }
    void remove() {
        if (!a.empty()) ip({"netns", "del", a});
        if (!b.empty()) ip({"netns", "del", b});
    }
    // Namespaces named after a process that no longer exists.
    static void sweep_stale() {
        DIR* dir = ::opendir("/run/netns");
        if (!dir) return;
        std::vector<std::string> stale;
        while (dirent* e = ::readdir(dir)) {
            const std::string name = e->d_name;
            if (name.rfind("kelvo-lan-", 0) != 0) continue;
            const long pid = std::strtol(name.c_str() + 10, nullptr, 10);
            if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.push_back(name);
        }
        ::closedir(dir);
        for (const auto& name : stale) ip({"netns", "del", name});
    }
};

}  // namespace testsupport
