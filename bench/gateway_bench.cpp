// Gateway benchmark: one page request `connector_request` for a user-scoped
// read, through the shell's dispatcher (worker task, allowlist, stored
// connection read from the Secret Service, session checks, error mapping),
// against the same GET made directly with libcurl: same pinned CA, same
// headers, a new handle per request as the gateway does. All run against
// the test connector over HTTPS on loopback, interleaved, so all see the
// same machine load. Prints three lines, each with its median and its ratio
// to the direct request: as shipped and the floor that the stored connection
// sets (the direct request plus the one read of the entry every request must
// make: the search without unlocking and the secret over the encrypted
// transfer session, sent together, as libsecret offers them), measured in
// the same rounds, then the shipped request against the floor (target
// <= 1.15); and the store in memory (the gateway's own cost, target <= 1.2
// of the direct request).
//   kelvo-bench-gateway [ROUNDS]
// Needs a session bus with an unlocked keyring (scripts/with-session).
// measures: a connector_request read through the gateway, as shipped and with the secret store in memory
// baseline: the same GET made directly with libcurl (plus one bare read of the stored entry for the floor)
// target: shipped at most 1.15 x the floor; own cost at most 1.2 x direct
#include <curl/curl.h>
#include <gio/gio.h>
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <cstdlib>
#include <string>
#include <vector>

#include "connector/gateway.hpp"
#include "connector/session.hpp"
#include "connector/store.hpp"
#include "app/command_table.hpp"
#include "test_connector.hpp"

#include "timing.hpp"

namespace {

using bench::median;
using bench::now_us;

using nlohmann::ordered_json;

const std::string kToken(64, 'b');
const std::string kPath = "/v1/zanto/sms/options";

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

// The floor's read of the stored entry: on a service whose transfer
// session is open, the search without unlocking (which tells a locked item
// from a missing one) and the secret of the entry's item, both sent before
// either answer is awaited, so the daemon is reached once. A request cannot
// read the stored connection afresh with less.
struct BareRead {
    int outstanding = 2;
    bool found = false;
    bool secret = false;
};

void on_paths(GObject* source, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<BareRead*>(data);
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    if (secret_service_search_for_dbus_paths_finish(SECRET_SERVICE(source), result, &unlocked, &locked, nullptr))
        r->found = unlocked && unlocked[0];
    g_strfreev(unlocked);
    g_strfreev(locked);
    --r->outstanding;
}

void on_secret(GObject* source, GAsyncResult* result, gpointer data) {
    auto* r = static_cast<BareRead*>(data);
    if (SecretValue* v = secret_service_get_secret_for_dbus_path_finish(SECRET_SERVICE(source), result, nullptr)) {
        r->secret = true;
        secret_value_unref(v);
    }
    --r->outstanding;
}

bool bare_read(SecretService* service, GHashTable* attrs, const std::string& path) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    BareRead r;
    secret_service_search_for_dbus_paths(service, nullptr, attrs, nullptr, on_paths, &r);
    secret_service_get_secret_for_dbus_path(service, path.c_str(), nullptr, on_secret, &r);
    while (r.outstanding > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return r.found && r.secret;
}

}  // namespace

int main(int argc, char** argv) {
    // BENCH_SMOKE=1 (make test): three rounds, only to see that it still runs.
    const bool smoke = std::getenv("BENCH_SMOKE") && std::string(std::getenv("BENCH_SMOKE")) == "1";
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : smoke ? 3 : 200;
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

    // Rounds of every subject and the direct request, their order rotating
    // from round to round so that none always meets a server still busy with
    // the previous one's closed connection, and all of them see the same
    // machine load. Answers one median per subject and the direct median
    // last; empty when a request failed.
    using Subject = std::function<std::string()>;
    auto measure = [&](const std::vector<Subject>& subjects) -> std::vector<long long> {
        const size_t n = subjects.size() + 1;
        std::vector<std::vector<long long>> times(n);
        for (int i = 0; i < rounds + 5; ++i) {
            for (size_t k = 0; k < n; ++k) {
                const size_t which = (static_cast<size_t>(i) + k) % n;
                const long long t = now_us();
                std::string failure = which < subjects.size() ? subjects[which]()
                                      : direct_get(ca, session_id) ? std::string()
                                                                   : std::string("direct");
                const long long took = now_us() - t;
                if (!failure.empty()) {
                    std::fprintf(stderr, "request failed: %s\n", failure.c_str());
                    return {};
                }
                if (i >= 5) times[which].push_back(took);  // the first rounds warm up
            }
        }
        std::vector<long long> medians;
        for (auto& v : times) medians.push_back(std::max(median(std::move(v)), 1LL));
        return medians;
    };
    auto ratio = [](long long a, long long b) { return static_cast<double>(a) / static_cast<double>(b); };
    auto gateway = [] {
        auto r = dispatch("connector_request", {{"path", kPath}, {"data", nullptr}});
        return r.ok ? std::string() : r.error;
    };
    const char* via = "connector_request via dispatcher";

    // As shipped (the stored connection read from the Secret Service on every
    // request, as the connection may have been changed, removed or locked
    // since the last one; the token is held only while its request runs)
    // beside the floor: the direct request plus the bare read of the stored
    // entry that every such request needs. A bare Ping to the daemon is no
    // floor: the daemon answers it without searching the keyring or
    // encrypting a secret, which every read makes it do. All in the same
    // rounds, so their ratio is not one of two machine loads. Target: the
    // shipped request at most 1.15 times the floor; the Ping is printed for
    // comparison.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, nullptr);
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(connector::kStoreService.data()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(connector::kStoreAccount.data()));
    std::string item;
    if (service) {
        gchar** unlocked = nullptr;
        if (secret_service_search_for_dbus_paths_sync(service, nullptr, attrs, nullptr, &unlocked, nullptr, nullptr) &&
            unlocked && unlocked[0])
            item = unlocked[0];
        g_strfreev(unlocked);
    }
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bool ok = service && bus && !item.empty();
    if (!ok) std::fprintf(stderr, "no Secret Service or no stored entry to read\n");
    double shipped_ratio = 0;
    double own_ratio = 0;
    if (ok) {
        auto floor = [&] {
            if (!bare_read(service, attrs, item)) return std::string("read of the stored entry");
            return direct_get(ca, session_id) ? std::string() : std::string("direct");
        };
        auto ping = [&] {
            GVariant* pong = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                         "org.freedesktop.DBus.Peer", "Ping", nullptr, nullptr,
                                                         G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
            if (!pong) return std::string("ping");
            g_variant_unref(pong);
            return direct_get(ca, session_id) ? std::string() : std::string("direct");
        };
        const auto m = measure({gateway, floor, ping});
        ok = !m.empty();
        if (ok) {
            std::printf("stored connection read from the Secret Service on every request (as shipped):\n"
                        "  %s: median %lld us over %d rounds\n"
                        "  libcurl direct, same pinned TLS:  median %lld us\n  ratio %.2f\n",
                        via, m[0], rounds, m[3], ratio(m[0], m[3]));
            std::printf("floor: the direct request plus one bare read of the stored entry:\n"
                        "  search and secret sent together, then libcurl direct: median %lld us\n  ratio %.2f\n",
                        m[1], ratio(m[1], m[3]));
            std::printf("for comparison, a Ping to the Secret Service, then libcurl direct: median %lld us (ratio %.2f)\n",
                        m[2], ratio(m[2], m[3]));
            std::printf("shipped request against the floor: ratio %.2f (target <= 1.15)\n", ratio(m[0], m[1]));
            shipped_ratio = ratio(m[0], m[1]);
            std::fflush(stdout);
        }
    }
    g_hash_table_unref(attrs);
    if (service) g_object_unref(service);
    if (bus) g_object_unref(bus);
    // The same with the secret store in memory: what the gateway itself
    // adds, without the Secret Service round trips it must make. Target: at
    // most 1.2 times the direct request.
    if (ok) {
        auto raw = connector::connection_raw();
        auto memory = std::make_shared<platform::secret_store::MemoryStore>();
        if (auto* text = std::get_if<std::string>(&raw))
            memory->set({std::string(connector::kStoreService), std::string(connector::kStoreAccount)}, *text);
        platform::secret_store::ScopedStore scoped(memory);
        const auto m = measure({gateway});
        ok = !m.empty();
        if (ok) {
            own_ratio = ratio(m[0], m[1]);
            std::printf("secret store in memory (the gateway's own cost):\n"
                        "  %s: median %lld us over %d rounds\n"
                        "  libcurl direct, same pinned TLS:  median %lld us\n  ratio %.2f (target <= 1.20)\n",
                        via, m[0], rounds, m[1], ratio(m[0], m[1]));
            std::printf("figure: shipped / floor %.2f, own cost / direct %.2f%s\n", shipped_ratio, ratio(m[0], m[1]),
                        smoke ? " (smoke size)" : "");
        }
    }
    std::filesystem::remove_all(home);
    if (!ok) return 1;
    // A missed target fails a full run only.
    return !smoke && (shipped_ratio > 1.15 || own_ratio > 1.2) ? 1 : 0;
}
