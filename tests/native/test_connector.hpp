// Starts the Node.js test connector (tests/connector/server.mjs) for one test
// and talks to its control API. ctest runs tests in parallel, so the first
// connector of a test process moves the process into a network namespace of
// its own (loopback only): port 4004 then belongs to that test alone.
//
//   testsupport::TestConnector c({"--https", "--tokens", token});
//   c.scenario(R"({"route":"GET /health","status":503})");
//   auto log = c.log();  // JSON array of {scheme, method, path, headers, body}
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Moves the calling thread (and every process or thread it starts later)
// into a fresh network namespace with loopback up. Once per process; needs
// root, elsewhere the shared namespace is kept.
inline void private_network() {
    static const bool done = [] {
        if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) return false;
        return std::system("ip link set lo up") == 0;
    }();
    (void)done;
}

class TestConnector {
public:
    explicit TestConnector(std::vector<std::string> args) {
        private_network();
        std::vector<std::string> argv = {"/usr/bin/env", "node",
                                         std::string(KELVO_SOURCE_DIR) + "/tests/connector/server.mjs"};
        argv.insert(argv.end(), args.begin(), args.end());
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> cargs;
        for (auto& a : argv) cargs.push_back(a.data());
        cargs.push_back(nullptr);
        int rc = posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, cargs.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) {
            close(out[0]);
            throw std::runtime_error("cannot start the test connector");
        }
        std::string line;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        char c;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{out[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0) continue;
            ssize_t n = read(out[0], &c, 1);
            if (n <= 0) break;
            if (c == '\n') break;
            line.push_back(c);
        }
        close(out[0]);
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_object() || !parsed.value("ready", false)) {
            stop();
            throw std::runtime_error("test connector did not start: " + line);
        }
        ready_ = parsed;
        warm_up();
    }
    ~TestConnector() { stop(); }
    TestConnector(const TestConnector&) = delete;
    TestConnector& operator=(const TestConnector&) = delete;

    const nlohmann::json& ready() const { return ready_; }
    std::string ca_pem() const {
        return ready_["caPath"].is_string() ? read_text_file(ready_["caPath"].get<std::string>()) : "";
    }
    std::string program_data() const {
        return ready_["programData"].is_string() ? ready_["programData"].get<std::string>() : "";
    }
    std::string token() const { return ready_["token"].is_string() ? ready_["token"].get<std::string>() : ""; }

    nlohmann::json control(const std::string& method, const std::string& path, const std::string& body = "") {
        std::string url = "http://127.0.0.1:" + std::to_string(ready_["control"].get<int>()) + path;
        std::string reply;
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_PROXY, "");
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
        if (!body.empty()) curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
            static_cast<std::string*>(u)->append(d, s * n);
            return s * n;
        });
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
        CURLcode rc = curl_easy_perform(h);
        curl_easy_cleanup(h);
        if (rc != CURLE_OK) throw std::runtime_error("control request failed");
        return nlohmann::json::parse(reply);
    }
    void scenario(const std::string& json) { control("POST", "/scenario", json); }
    void tokens(const std::vector<std::string>& list) {
        control("POST", "/tokens", nlohmann::json{{"tokens", list}}.dump());
    }
    nlohmann::json log() { return control("GET", "/log"); }
    // Requests of the log with this method and path.
    std::vector<nlohmann::json> requests(const std::string& method, const std::string& path) {
        std::vector<nlohmann::json> out;
        for (auto& e : log())
            if (e["method"] == method && e["path"] == path) out.push_back(e);
        return out;
    }

private:
    // Node's first TLS handshake and first request are slow; clients with
    // short time-outs (750 ms probes) must not meet a cold server.
    void warm_up() {
        std::string scheme = ready_.value("https", false) ? "https" : "http";
        std::string url = scheme + "://" + ready_["host"].get<std::string>() + ":" +
                          std::to_string(ready_["port"].get<int>()) + "/health";
        for (int i = 0; i < 3; ++i) {
            CURL* h = curl_easy_init();
            curl_easy_setopt(h, CURLOPT_URL, url.c_str());
            curl_easy_setopt(h, CURLOPT_PROXY, "");
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
            curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
            curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
            curl_easy_perform(h);
            curl_easy_cleanup(h);
        }
        control("DELETE", "/log");
    }

    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    pid_t pid_ = -1;
    nlohmann::json ready_;
};

}  // namespace testsupport
