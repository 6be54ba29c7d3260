// The request gateway and the session commands with real components: the
// commands go through the shell's dispatcher, the connection lives in a
// private gnome-keyring, and the test connector answers over HTTPS on
// loopback with its own CA. A proxy is configured in the environment for
// the whole test; were it used, every request would fail.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <thread>

#include <sys/resource.h>

#include "connector/session.hpp"
#include "connector/store.hpp"
#include "deep_json.hpp"
#include "platform/json.hpp"
#include "scoped_env.hpp"
#include "secret_session.hpp"
#include "app/command_table.hpp"
#include "test_connector.hpp"
#include "shell/tasks.hpp"

namespace gateway_tls_test {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using platform::CommandResult;

const std::string kToken = "5ac0ffee" + std::string(56, '1');
const std::string kUser = "Dr. Anna Weber";
const std::string kGroup = "praxis_sonnenhof";

// A page call through the real dispatcher; the answer arrives on whichever
// thread runs the command.
std::future<CommandResult> dispatch_async(const std::string& command, ordered_json args) {
    auto promise = std::make_shared<std::promise<CommandResult>>();
    auto answer = promise->get_future();
    shell::PageCall call{command, std::move(args), "main",
                         shell::Responder([promise](const CommandResult& r) { promise->set_value(r); })};
    EXPECT_TRUE(app::dispatch(call)) << command;
    return answer;
}

CommandResult dispatch(const std::string& command, ordered_json args) {
    return dispatch_async(command, std::move(args)).get();
}

CommandResult request(const std::string& path, ordered_json data = nullptr) {
    return dispatch("connector_request", {{"path", path}, {"data", std::move(data)}});
}

CommandResult login(const std::string& password = "weber") {
    return dispatch("chart_login", {{"groupId", ""}, {"username", kUser}, {"password", password}});
}

class GatewayOverTls : public ::testing::Test {
protected:
    // Everything is started inside the test body, after the one-bus check.
    void start() {
        keyring = std::make_unique<testsupport::PrivateKeyring>();
        connector = std::make_unique<testsupport::TestConnector>(std::vector<std::string>{"--https", "--tokens", kToken});
        char tmpl[] = "/tmp/kelvo-gwtls-home-XXXXXX";
        ASSERT_TRUE(mkdtemp(tmpl));
        home = tmpl;
        std::filesystem::create_directories(home / ".zanto/app");
        std::ofstream(home / ".zanto/appconfig.json") << R"({"serverUrl":"https://zanto.local/"})";
        std::ofstream(home / ".zanto/app/stationen.xml")
            << R"(<stationen><station objectId="EMPFANG_1" name="Empfang" server="zanto.local"/></stationen>)";
        env_home = std::make_unique<testsupport::ScopedEnv>("HOME", home.string());
        for (const char* name : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            proxies.push_back(std::make_unique<testsupport::ScopedEnv>(name, "http://127.0.0.1:9"));

        ASSERT_FALSE(connector::clear_chart_session());
        connector::Connection c("https://127.0.0.1:4004", kToken, connector->ca_pem(), false);
        auto saved = connector::STORE_LOCK.with([&]() { return connector::save_connection(c); });
        ASSERT_TRUE(saved.has_value());
        ASSERT_EQ(*saved, std::nullopt);
    }
    void TearDown() override {
        proxies.clear();
        env_home.reset();
        if (!home.empty()) std::filesystem::remove_all(home);
    }

    std::vector<json> logged(const std::string& method, const std::string& path) {
        return connector->requests(method, path);
    }
    // Waits until the connector has logged a request of that route.
    void wait_logged(const std::string& method, const std::string& path) {
        for (int i = 0; i < 1000 && logged(method, path).empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_FALSE(logged(method, path).empty()) << method << " " << path;
    }
    void hold(const std::string& route, bool on) {
        json value = json::object();
        if (on) value[route] = true;
        connector->control("POST", "/data", json{{"feature", "zantoHold"}, {"value", value}}.dump());
    }
    std::optional<connector::ChartSession> session() { return connector::chart_session_snapshot().value(); }

    std::unique_ptr<testsupport::PrivateKeyring> keyring;
    std::unique_ptr<testsupport::TestConnector> connector;
    std::filesystem::path home;
    std::unique_ptr<testsupport::ScopedEnv> env_home;
    std::vector<std::unique_ptr<testsupport::ScopedEnv>> proxies;
};

TEST_F(GatewayOverTls, UserReadsCarryTokenAndSessionAndNoReplyCarriesTheSessionId) {
    KELVO_ONE_BUS_PER_PROCESS();
    start();

    // No session: refused before anything is sent.
    EXPECT_EQ(request("/v1/zanto/sms/options").error, "Bitte mit Ihrem Zanto-Benutzer anmelden.");
    EXPECT_TRUE(connector->log().empty());

    std::vector<std::string> replies;  // everything a page got back
    auto in = login();
    ASSERT_TRUE(in.ok) << in.error;
    replies.push_back(in.value.dump());
    EXPECT_FALSE(in.value.contains("sessionId"));
    EXPECT_EQ(in.value["actor"]["groupId"], kGroup);
    auto sent_login = logged("POST", "/v1/zanto/chart-login");
    ASSERT_EQ(sent_login.size(), 1u);
    EXPECT_EQ(sent_login[0]["scheme"], "https");
    EXPECT_EQ(sent_login[0]["headers"]["authorization"], "Bearer " + kToken);
    EXPECT_FALSE(sent_login[0]["headers"].contains("x-kelvo-user-session"));
    EXPECT_EQ(sent_login[0]["body"],
              R"({"groupId":"","password":"weber","stations":[{"id":"EMPFANG_1","name":"Empfang",)"
              R"("server":"zanto.local"}],"username":"Dr. Anna Weber"})");

    // With the session: token and session header; the connector knew the
    // session (its SMS options answer only a known session).
    auto options = request("/v1/zanto/sms/options");
    ASSERT_TRUE(options.ok) << options.error;
    replies.push_back(options.value.dump());
    EXPECT_TRUE(options.value.contains("enabled")) << options.value.dump();
    auto sent = logged("GET", "/v1/zanto/sms/options");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["headers"]["authorization"], "Bearer " + kToken);
    const std::string session_id = sent[0]["headers"].value("x-kelvo-user-session", "");
    EXPECT_TRUE(std::regex_match(session_id, std::regex("[0-9a-f]{64}"))) << session_id;
    EXPECT_EQ(session()->sessionId, session_id);

    // The status check sends the id in its body and gives none back.
    auto status = dispatch("chart_status", {{"groupId", kGroup}, {"logout", false}});
    ASSERT_TRUE(status.ok) << status.error;
    replies.push_back(status.value.dump());
    EXPECT_EQ(status.value["authenticated"], true);
    EXPECT_EQ(json::parse(logged("POST", "/v1/zanto/chart-status").at(0)["body"].get<std::string>())["sessionId"],
              session_id);
    // Site selection and practice switch install new sessions, again unseen.
    auto site = dispatch("chart_select_site", {{"groupId", kGroup}, {"siteId", "nord"}});
    ASSERT_TRUE(site.ok) << site.error;
    replies.push_back(site.value.dump());
    EXPECT_EQ(site.value["actor"]["siteId"], "nord");
    EXPECT_NE(session()->sessionId, session_id);
    auto switched = dispatch("chart_switch", {{"groupId", kGroup}});
    ASSERT_TRUE(switched.ok) << switched.error;
    replies.push_back(switched.value.dump());
    for (const auto& entry : connector->log()) {
        auto header = entry["headers"].find("x-kelvo-user-session");
        if (header == entry["headers"].end()) continue;
        for (const auto& reply : replies)
            EXPECT_EQ(reply.find(header->get<std::string>()), std::string::npos) << reply;
    }
    EXPECT_EQ(replies.back().find(session()->sessionId), std::string::npos);

    // A redirect is an error reply; its target is never asked.
    connector->scenario(R"({"route":"GET /v1/zanto/summary","redirect":"https://127.0.0.1:4004/v1/zanto/cockpit"})");
    EXPECT_EQ(request("/v1/zanto/summary").error, "Anfrage fehlgeschlagen. Verbindung und Eingaben prüfen.");
    EXPECT_TRUE(logged("GET", "/v1/zanto/cockpit").empty());

    // 256,000 bytes of compact JSON pass; one more is refused before the
    // store is read: with the keyring locked, only a request within the
    // limit meets the store's error.
    // The connector's answer is fixed: only the size of what arrives counts.
    connector->scenario(R"({"route":"POST /v1/zanto/tutorial","status":200,"body":{"stored":true}})");
    ordered_json body = {{"pad", std::string(256000 - 10, 'x')}};
    ASSERT_EQ(body.dump().size(), 256000u);
    auto big = request("/v1/zanto/tutorial", body);
    ASSERT_TRUE(big.ok) << big.error;
    EXPECT_EQ(logged("POST", "/v1/zanto/tutorial").at(0)["body"].get<std::string>().size(), 256000u);
    ASSERT_TRUE(keyring->lock());
    EXPECT_EQ(request("/v1/zanto/tutorial", body).error, "Gespeicherte Verbindung konnte nicht gelesen werden.");
    body["pad"] = std::string(256000 - 9, 'x');
    EXPECT_EQ(request("/v1/zanto/tutorial", body).error, "Anfrage zu groß.");
    EXPECT_EQ(logged("POST", "/v1/zanto/tutorial").size(), 1u);
}

long peak_rss_kib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

TEST_F(GatewayOverTls, RepliesAreBoundedInSizeWithoutCollectingMoreAndInNesting) {
    KELVO_ONE_BUS_PER_PROCESS();
    start();
    constexpr size_t MiB = 1024 * 1024;
    const std::string route = "GET /v1/zanto/practice";

    // A reply streamed without a length, far past the bound: refused, and
    // the process never holds more than the bound's worth of it. Measured
    // first, while the peak is still the test's own set-up.
    const long before = peak_rss_kib();
    connector->scenario(json{{"route", route}, {"oversize", 1024 * MiB}, {"chunked", true}}.dump());
    EXPECT_EQ(request("/v1/zanto/practice").error, "Serverantwort zu groß.");
    EXPECT_LT(peak_rss_kib() - before, long(3 * 64 * MiB / 1024));

    // 5 MiB (above the transport's usual cap) arrives whole.
    connector->scenario(json{{"route", route}, {"oversize", 5 * MiB}}.dump());
    auto five = request("/v1/zanto/practice");
    ASSERT_TRUE(five.ok) << five.error;
    EXPECT_EQ(five.value["pad"].get<std::string>().size(), 5 * MiB - 10);

    // Exactly the bound passes, streamed or announced; one byte more is
    // refused, announced or not.
    connector->scenario(json{{"route", route}, {"oversize", 64 * MiB}, {"chunked", true}}.dump());
    EXPECT_TRUE(request("/v1/zanto/practice").ok);
    connector->scenario(json{{"route", route}, {"oversize", 64 * MiB + 1}}.dump());
    EXPECT_EQ(request("/v1/zanto/practice").error, "Serverantwort zu groß.");
    connector->scenario(json{{"route", route}, {"oversize", 64 * MiB + 1}, {"chunked", true}}.dump());
    EXPECT_EQ(request("/v1/zanto/practice").error, "Serverantwort zu groß.");

    // Nesting: a reply at the JSON bound reaches the page whole; deeper,
    // up to the 100,000 levels that once ended the process, is invalid.
    for (auto* nest : {&testsupport::nested_arrays, &testsupport::nested_objects}) {
        connector->scenario(json{{"route", route}, {"raw", nest(platform::kMaxJsonDepth)}}.dump());
        auto deepest = request("/v1/zanto/practice");
        ASSERT_TRUE(deepest.ok) << deepest.error;
        EXPECT_EQ(deepest.value.dump(), nest(platform::kMaxJsonDepth));
        for (size_t depth : {platform::kMaxJsonDepth + 1, size_t(100000)}) {
            connector->scenario(json{{"route", route}, {"raw", nest(depth)}}.dump());
            EXPECT_EQ(request("/v1/zanto/practice").error, "Serverantwort ungültig.") << depth;
        }
    }

    // A wallet write whose reply was not read keeps its outcome open.
    ASSERT_TRUE(login().ok);
    connector->scenario(
        json{{"route", "POST /v1/zanto/wallet/checkout"}, {"oversize", 64 * MiB + 1}, {"chunked", true}}.dump());
    EXPECT_EQ(request("/v1/zanto/wallet/checkout", {{"amountCents", 5000}}).error, "wallet_outcome_unknown");
}

// A session bus without a Secret Service: the delete and the write name
// the store; every read is the stored connection that cannot be read.
TEST(NoSecretService, CommandsOnTheEntryNameTheStoreOrTheUnreadableConnection) {
    KELVO_ONE_BUS_PER_PROCESS();
    testsupport::PrivateBus bare;
    const std::string unavailable = "System-Zugangsspeicher nicht verfügbar.";
    const std::string unreadable = "Gespeicherte Verbindung konnte nicht gelesen werden.";
    struct Case {
        const char* command;
        ordered_json args;
        const std::string& error;
    } cases[] = {
        {"disconnect_connector", ordered_json::object(), unavailable},
        {"connector_status", ordered_json::object(), unreadable},
        {"connector_request", {{"path", "/v1/zanto/practice"}, {"data", nullptr}}, unreadable},
        {"chart_status", {{"groupId", kGroup}, {"logout", true}}, unreadable},
        {"chart_login", {{"groupId", ""}, {"username", kUser}, {"password", "weber"}}, unreadable},
    };
    for (const auto& c : cases) {
        auto result = dispatch(c.command, c.args);
        EXPECT_FALSE(result.ok) << c.command;
        EXPECT_EQ(result.error, c.error) << c.command;
    }
    connector::Connection local("http://127.0.0.1:4004", kToken, "", false);
    auto saved = connector::STORE_LOCK.with([&]() { return connector::save_connection(local); });
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(*saved, unavailable);
}

TEST_F(GatewayOverTls, HeldReplyAnsweredAfterALogoutIsDiscarded) {
    KELVO_ONE_BUS_PER_PROCESS();
    start();
    ASSERT_TRUE(login().ok);
    hold("GET /v1/zanto/summary", true);
    auto held = dispatch_async("connector_request", {{"path", "/v1/zanto/summary"}, {"data", nullptr}});
    wait_logged("GET", "/v1/zanto/summary");

    auto out = dispatch("chart_status", {{"groupId", kGroup}, {"logout", true}});
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.value["authenticated"], false);
    EXPECT_FALSE(session());
    ASSERT_EQ(logged("POST", "/v1/zanto/chart-logout").size(), 1u);

    hold("GET /v1/zanto/summary", false);  // the connector answers 200 now
    EXPECT_EQ(held.get().error, "zanto_session_required");
    EXPECT_EQ(request("/v1/zanto/summary").error, "Bitte mit Ihrem Zanto-Benutzer anmelden.");
}

TEST_F(GatewayOverTls, OnePermitForWalletWritesAndLoginsAndDisconnectEndsALogin) {
    KELVO_ONE_BUS_PER_PROCESS();
    start();
    ASSERT_TRUE(login().ok);

    hold("POST /v1/zanto/wallet/checkout", true);
    auto checkout = dispatch_async("connector_request",
                                   {{"path", "/v1/zanto/wallet/checkout"},
                                    {"data", {{"attemptId", "6f1c2a3e-4b5d-4c6e-8f70-1a2b3c4d5e6f"},
                                              {"amountCents", 5000}, {"saveMethod", false}}}});
    wait_logged("POST", "/v1/zanto/wallet/checkout");
    EXPECT_EQ(request("/v1/zanto/wallet/settings", {{"limitCents", 100}}).error, "practice_switch_busy");
    EXPECT_EQ(login().error, "practice_switch_busy");
    EXPECT_TRUE(request("/v1/zanto/wallet/snapshot").ok);  // a read is not held back
    hold("POST /v1/zanto/wallet/checkout", false);
    auto paid = checkout.get();
    ASSERT_TRUE(paid.ok) << paid.error;
    const auto sent_checkout = logged("POST", "/v1/zanto/wallet/checkout");
    ASSERT_EQ(sent_checkout.size(), 1u);
    EXPECT_EQ(json::parse(sent_checkout[0]["body"].get<std::string>())["amountCents"], 5000);
    EXPECT_TRUE(logged("POST", "/v1/zanto/wallet/settings").empty());

    // Two logins at once: the second is busy. A disconnect meanwhile makes
    // the first one's session count for nothing.
    const size_t logins = logged("POST", "/v1/zanto/chart-login").size();
    hold("POST /v1/zanto/chart-login", true);
    auto first = dispatch_async("chart_login", {{"groupId", kGroup}, {"username", kUser}, {"password", "weber"}});
    for (int i = 0; i < 1000 && logged("POST", "/v1/zanto/chart-login").size() == logins; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(login().error, "practice_switch_busy");
    EXPECT_EQ(logged("POST", "/v1/zanto/chart-login").size(), logins + 1);
    auto gone = dispatch("disconnect_connector", json::object());
    ASSERT_TRUE(gone.ok) << gone.error;
    hold("POST /v1/zanto/chart-login", false);
    EXPECT_EQ(first.get().error, "Verbindung geändert.");
    EXPECT_FALSE(session());
    EXPECT_FALSE(connector::stored().value.value().has_value());
    EXPECT_EQ(request("/v1/zanto/sms/options").error, "Bitte zuerst einen Velquaris-Server verbinden.");
}

// Threads of this process now, from /proc.
int process_threads() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

TEST_F(GatewayOverTls, AThousandRequestsAtASlowConnectorQueueOnTheBoundedPool) {
    KELVO_ONE_BUS_PER_PROCESS();
    start();
    ASSERT_TRUE(login().ok);
    connector->scenario(R"({"route":"GET /v1/zanto/summary","delay":100})");
    const int before = process_threads();
    ASSERT_GT(before, 0);

    std::atomic<bool> done{false};
    std::atomic<int> peak{before};
    std::thread sampler([&] {
        while (!done) {
            int now = process_threads();
            for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    constexpr int kRequests = 1000;
    std::vector<std::future<CommandResult>> answers;
    answers.reserve(kRequests);
    for (int i = 0; i < kRequests; ++i)
        answers.push_back(dispatch_async("connector_request", {{"path", "/v1/zanto/summary"}, {"data", nullptr}}));
    int ok = 0;
    for (auto& answer : answers) {
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(120)), std::future_status::ready);
        auto r = answer.get();
        EXPECT_TRUE(r.ok) << r.error;
        ok += r.ok ? 1 : 0;
    }
    done = true;
    sampler.join();
    EXPECT_EQ(ok, kRequests);
    EXPECT_EQ(logged("GET", "/v1/zanto/summary").size(), static_cast<size_t>(kRequests));
    // The pool's workers plus the sampler and a few library threads (the bus
    // connection's, the keyring client's), never one thread per request.
    EXPECT_LE(peak.load(), before + shell::kMaxTaskWorkers + 8) << "threads before: " << before;
}

}  // namespace

}  // namespace gateway_tls_test
