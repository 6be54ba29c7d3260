#include "connector/local.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <nlohmann/json.hpp>

#include "connector/client.hpp"
#include "connector/server_paths.hpp"
#include "connector/store.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace connector {
namespace {

// Reads a regular file of at most `limit` bytes; nothing on any fault
// (missing, no access, not a regular file, larger). Non-blocking open: a
// FIFO planted in the shared folder must not hang the worker.
std::optional<std::string> read_small_file(const std::string& path, size_t limit) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return std::nullopt;
    }
    // Sized for the file at once: an outgrown buffer would go back to the
    // heap with part of a token in it.
    std::string out;
    out.reserve(std::min<size_t>(static_cast<size_t>(std::max<off_t>(st.st_size, 0)), limit) + 1);
    char buf[8192];
    bool complete = false;
    while (true) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0) break;
        if (n == 0) {
            complete = true;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
        if (out.size() > limit) break;
    }
    close(fd);
    explicit_bzero(buf, sizeof buf);
    if (complete) return out;
    platform::wipe(out);
    return std::nullopt;
}

bool valid_utf8_text(const std::string& s) {
    // nlohmann's serializer checks UTF-8 strictly; reuse it on a string value.
    // The text may hold a token: both copies made here are wiped.
    nlohmann::ordered_json value(s);
    bool valid = true;
    try {
        std::string written = platform::dump_secret(value);
        platform::wipe(written);
    } catch (const nlohmann::json::exception&) {
        valid = false;
    }
    platform::wipe(value.get_ref<std::string&>());
    return valid;
}

constexpr size_t kMaxServiceFile = 1024 * 1024;

std::atomic<long> g_probe_timeout_ms{kProbeTimeoutMs};

}  // namespace

long probe_timeout_ms() { return g_probe_timeout_ms.load(); }
ScopedProbeTimeoutForTest::ScopedProbeTimeoutForTest(long ms) : previous_(g_probe_timeout_ms.exchange(ms)) {}
ScopedProbeTimeoutForTest::~ScopedProbeTimeoutForTest() { g_probe_timeout_ms.store(previous_); }

std::optional<std::string> local_ca() {
    for (const auto& path : server_paths::certificate_paths()) {
        auto text = read_small_file(path, kMaxLocalCa - 1);
        if (!text || !valid_utf8_text(*text)) continue;
        return text;
    }
    return std::nullopt;
}

std::vector<std::string> local_tokens(std::string_view endpoint) {
    std::vector<std::string> tokens;
    for (const auto& path : server_paths::configuration_paths()) {
        auto text = read_small_file(path, kMaxServiceFile);
        if (!text || !valid_utf8_text(*text)) continue;
        std::string_view view = *text;
        constexpr std::string_view bom = "\xEF\xBB\xBF";
        while (view.substr(0, bom.size()) == bom) view.remove_prefix(bom.size());
        auto j = platform::parse_bounded(view);
        if (j && j->is_object()) {
            auto t = j->find("KELVO_CONNECTOR_TOKEN");
            if (t != j->end() && t->is_string()) tokens.push_back(t->get<std::string>());
            if (t != j->end() && t->is_string()) platform::wipe(t->get_ref<std::string&>());
        }
        platform::wipe(*text);
    }
    auto current = stored();
    if (current && *current) {
        bool plain_target = endpoint == kPlainLocalEndpoint;
        if (!plain_target || (*current)->endpoint == kPlainLocalEndpoint) tokens.push_back((*current)->token);
    }
    // Removing moves strings forward; what stays behind in the tail (moved
    // from, or a buffer a move assignment handed over) is wiped before the
    // erase frees it.
    const auto drop_tail = [&](std::vector<std::string>::iterator from) {
        for (auto it = from; it != tokens.end(); ++it) platform::wipe(*it);
        tokens.erase(from, tokens.end());
    };
    drop_tail(std::remove_if(tokens.begin(), tokens.end(), [](std::string& t) { return !valid_token(t); }));
    std::sort(tokens.begin(), tokens.end());
    drop_tail(std::unique(tokens.begin(), tokens.end()));
    return tokens;
}

bool describes_connector(const nlohmann::json& health) {
    return health.is_object() && health.contains("service") && health["service"] == "kelvo-connector" &&
           health.contains("ok") && health["ok"] == true;
}

platform::Result<Connection> find_connection(std::string_view endpoint) {
    if (!valid_endpoint(endpoint)) return platform::Error(kNeedsRegistration);
    std::string ca;
    if (endpoint == kPlainLocalEndpoint) {
        if (local_ca()) return platform::Error(kHttpsConfigured);
    } else {
        auto current = stored();
        if (current && *current && (*current)->endpoint == endpoint) {
            ca = (*current)->ca_pem;
        } else if (auto local = local_ca()) {
            ca = std::move(*local);
        } else {
            return platform::Error(kTrustFileMissing);
        }
    }
    // The placeholder token only lets the connection rule judge endpoint and
    // CA; it is never sent.
    auto built = connection_http(Connection(std::string(endpoint), std::string(64, '0'), ca, false));
    if (!built) return built.failure();
    const auto& client = *built;

    platform::http::Request health;
    health.url = "/health";
    health.timeout_ms = probe_timeout_ms();
    health.max_body = 64 * 1024;
    auto reply = client.send(std::move(health));
    if (reply.error == platform::http::Error::too_large) return platform::Error(kServerReplyInvalid);
    if (!reply.ok() || !success_status(reply.response.status)) return platform::Error(kServerUnreachable);
    auto body = platform::parse_bounded(reply.response.body);
    if (!body) return platform::Error(kServerReplyInvalid);
    if (!describes_connector(*body)) return platform::Error(kNotOurServer);

    auto tokens = local_tokens(endpoint);
    std::optional<Connection> found;
    for (auto& token : tokens) {
        if (!found) {
            auto probe = client.post_json("/v1/zanto/chart-status", token, R"({"groupId":""})", probe_timeout_ms());
            if (probe.ok() && success_status(probe.response.status))
                found = Connection(std::string(endpoint), token, ca, false);
        }
        platform::wipe(token);
    }
    if (!found) return platform::Error(kNoLocalAccess);
    return std::move(*found);
}

}  // namespace connector
