// Test fixtures of the updater: temporary folders, a signing key made by
// minisign, a CA with a loopback server certificate made by openssl, and the
// pair of HTTPS download origins of fixtures/update_origin.mjs.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/crypto.hpp"
#include "temp_dir.hpp"

extern char** environ;

namespace testsupport {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

inline void spill(const std::filesystem::path& p, std::string_view content) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline void sh(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}


// A minisign key pair without a password.
struct SigningKey {
    TempDir dir;
    std::string configured;  // base64 of the public-key file, as the configuration holds it

    SigningKey() {
        sh("minisign -G -W -p " + quote((dir.path / "key.pub").string()) + " -s " +
           quote((dir.path / "key.sec").string()) + " >/dev/null");
        configured = platform::base64_encode(slurp(dir.path / "key.pub"));
    }

    // The signature of the file as the feed carries it: base64 of the
    // signature file. `legacy` signs the file itself rather than its hash.
    std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                     bool legacy = false) const {
        auto sig = dir.path / "out.minisig";
        sh(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + quote((dir.path / "key.sec").string()) +
           " -m " + quote(file.string()) + " -x " + quote(sig.string()) + " -t " + quote(trusted_comment) +
           " >/dev/null");
        return platform::base64_encode(slurp(sig));
    }
};

// A CA and a server certificate for 127.0.0.1 signed by it.
struct TestCa {
    TempDir dir;
    std::filesystem::path cert, key, ca;

    TestCa() {
        cert = dir.path / "server.pem";
        key = dir.path / "server.key";
        ca = dir.path / "ca.pem";
        auto d = quote(dir.path.string());
        sh("cd " + d +
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=kelvo-test-ca"
           " -keyout ca.key -out ca.pem 2>/dev/null"
           " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1"
           " -keyout server.key -out server.csr 2>/dev/null"
           " && printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\n' > ext.cnf"
           " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
           " -extfile ext.cnf -out server.pem 2>/dev/null");
    }
};

// The two loopback origins; killed when destroyed.
struct OriginServer {
    TempDir dir;
    pid_t pid = -1;
    std::string primary, legacy;  // "https://127.0.0.1:<port>"

    OriginServer(const TestCa& ca) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<std::string> args{"/usr/bin/env", "node", KELVO_SOURCE_DIR "/tests/native/fixtures/update_origin.mjs",
                                      ca.cert.string(), ca.key.string(), routes_path().string(),
                                      log_path().string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(out[1]);
        if (rc != 0) throw std::runtime_error("cannot start the origin server");
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        auto ports = nlohmann::json::parse(line);
        primary = "https://127.0.0.1:" + std::to_string(ports.at("primary").get<int>());
        legacy = "https://127.0.0.1:" + std::to_string(ports.at("legacy").get<int>());
    }
    ~OriginServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }

    std::filesystem::path routes_path() const { return dir.path / "routes.json"; }
    std::filesystem::path log_path() const { return dir.path / "requests.log"; }

    void set_routes(const nlohmann::json& routes) const {
        spill(routes_path(), routes.dump());
        spill(log_path(), "");
    }
    // The requests since set_routes, as {role, path, accept, userAgent}.
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(log_path());
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) out.push_back(nlohmann::json::parse(line));
        return out;
    }
};

}  // namespace testsupport
