// Gateway benchmark: one page request `connector_request` for a user-scoped
// read, through the shell's dispatcher (worker task, allowlist, stored
// connection read from the Secret Service, session checks, error mapping),
// against the same GET made directly with libcurl: same pinned CA, same
// headers, a new handle per request as the gateway does. Both run against
// the test connector over HTTPS on loopback, interleaved, so both see the
// same machine load. Prints three lines, each with both medians and their
// ratio: as shipped, the floor that the Secret Service sets (the direct
// request plus one bare round trip to it), and the store in memory (the
// gateway's own cost, target <= 1.2 of the direct request); then the
// shipped request against the floor (target <= 1.15).
//   kelvo-bench-gateway [ROUNDS]
// Needs a session bus with an unlocked keyring (scripts/with-session).
#include <curl/curl.h>
#include <gio/gio.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "connector/gateway.hpp"
#include "connector/session.hpp"
#include "connector/store.hpp"
#include "app/command_table.hpp"
#include "test_connector.hpp"

namespace {

using nlohmann::ordered_json;

const std::string kToken(64, 'b');
const std::string kPath = "/v1/zanto/sms/options";

long long now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

platform::CommandResult dispatch(const std::string& command, ordered_json args) {
    auto promise = std::make_shared<std::promise<platform::CommandResult>>();
    auto answer = promise->get_future();
    shell::PageCall call{command, std::move(args), "main",
                         shell::Responder([promise](const platform::CommandResult& r) { promise->set_value(r); })};
    if (!app::dispatch(call)) return platform::CommandResult::failure("unknown command");
    return answer.get();
}

size_t collect(char* data, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
}

// The baseline: what the gateway's transport does for this request, and
// nothing else.
bool direct_get(const std::string& ca_pem, const std::string& session_id) {
    CURL* h = curl_easy_init();
    std::string body;
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, ("Authorization: Bearer " + kToken).c_str());
    headers = curl_slist_append(headers, ("X-KELVO-User-Session: " + session_id).c_str());
    headers = curl_slist_append(headers, "Expect:");
    const std::string url = "https://127.0.0.1:4004" + kPath;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_blob blob{const_cast<char*>(ca_pem.data()), ca_pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(h);
    // The gateway parses the reply; so does the baseline.
    return rc == CURLE_OK && status == 200 && nlohmann::json::parse(body, nullptr, false).is_object();
}

long long median(std::vector<long long> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 200;
    testsupport::TestConnector connector({"--https", "--tokens", kToken});
    const std::string ca = connector.ca_pem();

    // A workstation for the login, in a home of its own.
    auto home = std::filesystem::temp_directory_path() / ("kelvo-bench-gw-" + std::to_string(getpid()));
    std::filesystem::create_directories(home / ".zanto/app");
    std::ofstream(home / ".zanto/appconfig.json") << R"({"serverUrl":"https://zanto.local/"})";
    std::ofstream(home / ".zanto/app/stationen.xml")
        << R"(<stationen><station objectId="B1" name="Bench" server="zanto.local"/></stationen>)";
    setenv("HOME", home.c_str(), 1);

    auto saved = connector::STORE_LOCK.with(
        [&]() { return connector::save_connection({"https://127.0.0.1:4004", kToken, ca, false}); });
    if (!saved || *saved) {
        std::fprintf(stderr, "cannot store the connection: %s\n", saved ? saved->value().c_str() : "lock");
        return 1;
    }
    auto login = dispatch("chart_login", {{"groupId", ""}, {"username", "Jonas Roth"}, {"password", "roth"}});
    if (!login.ok) {
        std::fprintf(stderr, "login failed: %s\n", login.error.c_str());
        return 1;
    }
    const std::string session_id = connector::chart_session_snapshot().value()->sessionId;

    // Interleaved rounds of `subject` and the direct request; prints both
    // medians and their ratio, answers the subject's median (0: failed).
    auto measure = [&](const char* label, const char* subject_label, auto subject, double target) -> long long {
        std::vector<long long> measured, direct;
        for (int i = 0; i < rounds + 5; ++i) {
            // Alternate which goes first, so neither always meets a server
            // still busy with the other's closed connection.
            long long sub = 0, dt = 0;
            std::string failure;
            bool direct_ok = false;
            auto run_subject = [&] {
                const long long t = now_us();
                failure = subject();
                sub = now_us() - t;
            };
            auto run_direct = [&] {
                const long long t = now_us();
                direct_ok = direct_get(ca, session_id);
                dt = now_us() - t;
            };
            if (i % 2 == 0) {
                run_subject();
                run_direct();
            } else {
                run_direct();
                run_subject();
            }
            if (failure.empty() && !direct_ok) failure = "direct";
            if (!failure.empty()) {
                std::fprintf(stderr, "request failed: %s\n", failure.c_str());
                return 0;
            }
            if (i < 5) continue;  // warm-up
            measured.push_back(sub);
            direct.push_back(dt);
        }
        const long long g = median(measured), d = median(direct);
        std::printf("%s\n  %s: median %lld us over %d rounds\n", label, subject_label, g, rounds);
        std::printf("  libcurl direct, same pinned TLS:  median %lld us\n", d);
        if (target > 0)
            std::printf("  ratio %.2f (target <= %.2f)\n", static_cast<double>(g) / static_cast<double>(d), target);
        else
            std::printf("  ratio %.2f\n", static_cast<double>(g) / static_cast<double>(d));
        std::fflush(stdout);
        return std::max(g, 1LL);
    };
    auto gateway = [] {
        auto r = dispatch("connector_request", {{"path", kPath}, {"data", nullptr}});
        return r.ok ? std::string() : r.error;
    };
    const char* via = "connector_request via dispatcher";
    // Targets: the gateway's own cost (store in memory) at most 1.2 times the
    // direct request; the shipped request at most 1.15 times the floor.
    const long long shipped =
        measure("stored connection read from the Secret Service on every request (as shipped):", via, gateway, 0);
    bool ok = shipped > 0;
    // The least any fresh read of the stored connection costs: one round
    // trip to the Secret Service (a Ping, which the daemon answers without
    // any work), added to the direct request. A read needs at least this
    // one round trip; ours takes two (search, then the secret).
    if (ok) {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        long long floor_us = 0;
        if (bus)
            floor_us = measure("floor: the direct request plus one Secret Service round trip:",
                            "Ping to the Secret Service, then libcurl direct", [&] {
                                GVariant* pong = g_dbus_connection_call_sync(
                                    bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                    "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                    -1, nullptr, nullptr);
                                if (!pong) return std::string("ping");
                                g_variant_unref(pong);
                                return direct_get(ca, session_id) ? std::string() : std::string("direct");
                            }, 0);
        if (bus) g_object_unref(bus);
        ok = floor_us > 0;
        if (ok)
            std::printf("shipped request against the floor: ratio %.2f (target <= 1.15)\n",
                        static_cast<double>(shipped) / static_cast<double>(floor_us));
    }
    // The same with the secret store in memory: what the gateway itself
    // adds, without the Secret Service round trips it must make.
    if (ok) {
        auto raw = connector::connection_raw();
        auto memory = std::make_shared<platform::secret_store::MemoryStore>();
        if (auto* text = std::get_if<std::string>(&raw))
            memory->set({std::string(connector::kStoreService), std::string(connector::kStoreAccount)}, *text);
        platform::secret_store::ScopedStore scoped(memory);
        ok = measure("secret store in memory (the gateway's own cost):", via, gateway, 1.2) > 0;
    }
    std::filesystem::remove_all(home);
    if (!ok) return 1;
    return 0;
}
