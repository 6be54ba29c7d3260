// Trust decisions, the LAN connect and device enrollment against a scripted
// connector (a fake transport) and an in-memory secret store; the same
// paths over real TLS and real discovery are in pairing_netns_test.cpp, the
// address connect against the test connector and the real keyring below.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "connector/client.hpp"
#include "connector/connection_format.hpp"
#include "connector/enrollment.hpp"
#include "connector/local.hpp"
#include "connector/pairing.hpp"
#include "connector/session.hpp"
#include "connector/status.hpp"
#include "connector/store.hpp"
#include "lan_discovery/cache.hpp"
#include "connector/discovery_commands.hpp"
#include "platform/http.hpp"
#include "platform/secret_store.hpp"
#include "run_process.hpp"
#include "scoped_env.hpp"
#include "secret_session.hpp"
#include "test_connector.hpp"

namespace pairing_test {

namespace {

namespace http = platform::http;
namespace ss = platform::secret_store;
using namespace std::chrono_literals;
using connector::Connection;
using lan_discovery::Clock;
using lan_discovery::LanCandidate;

// Reads in binary so that the PEM bytes stay as they are on disk. A file that cannot be opened
// yields an empty string and no error here.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/tests/native/fixtures/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// These constants are initialized from top to bottom, and the candidates copy CA and OTHER_CA, so
// the fixtures have to stay above them.
const std::string CA = fixture("lan_ca.pem");
const std::string OTHER_CA = fixture("lan_other_ca.pem");
const std::string TOKEN = std::string(64, 'a');
// AT_20 and AT_30 share server id and CA and differ in address: one server that moved.
// NEW_CA_AT_20 keeps the first address but has another id and CA: a changed certificate.
const LanCandidate AT_20{"https://192.168.1.20:4004", "d3727335e4eade224336088257420fb3", CA};
const LanCandidate AT_30{"https://192.168.1.30:4004", "d3727335e4eade224336088257420fb3", CA};
const LanCandidate NEW_CA_AT_20{"https://192.168.1.20:4004", "2743e6c965965cbd3bf4bab89b5c232f", OTHER_CA};

// Turns each kind of decision into one comparable string. A reuse also names endpoint and
// enrollment, so a table row can tell whether the address was updated and the flag kept.
std::string error_of(const connector::TrustDecision& d) {
    if (auto* e = std::get_if<std::string>(&d)) return *e;
    if (std::holds_alternative<connector::TrustNewCertificate>(d)) return "trust new";
    const auto& c = std::get<Connection>(d);
    return "reuse " + c.endpoint + (c.enrolled_device ? " enrolled" : "");
}

// The same address with the same CA is reused. The same address with another CA needs trust plus
// the exact fingerprint. A known server at a new address is reused if it was enrolled; the other
// cases count as a first pairing and need trust.
TEST(LanTrust, DecisionTable) {
    const Connection at20(AT_20.endpoint, TOKEN, CA, false), enrolled20(AT_20.endpoint, TOKEN, CA, true);
    const std::string trust = "Bitte diesem Server einmal ausdrücklich vertrauen.";
    const std::string changed =
        "Das Serverzertifikat hat sich geändert. Verbindung gesperrt; bitte durch Ihre IT prüfen lassen.";
    const std::string fp = connector::ca_fingerprint(OTHER_CA);
    // The fingerprint is compared letter by letter, so a lower-case copy must count as a wrong
    // one.
    std::string lower = fp;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
    // The fields are filled by position in the table below: stored connection, candidate found,
    // trust flag, confirmed fingerprint, expected text.
    struct Case {
        const char* what;
        std::optional<Connection> stored;
        LanCandidate found;
        bool trust;
        std::optional<std::string> replace;
        std::string expected;
    };
    // The moved rows show what enrollment changes: from .20 to .30 with the same id and CA,
    // enrolled20 gives a reuse at .30, while at20 asks for trust again. The row "no confirmation"
    // passes the right fingerprint and is still refused, because trust is false.
    const Case cases[] = {
        {"first pairing, not confirmed", std::nullopt, AT_20, false, std::nullopt, trust},
        {"first pairing, confirmed", std::nullopt, AT_20, true, std::nullopt, "trust new"},
        {"same server", at20, AT_20, false, std::nullopt, "reuse https://192.168.1.20:4004"},
        {"same enrolled server", enrolled20, AT_20, false, std::nullopt, "reuse https://192.168.1.20:4004 enrolled"},
        {"new CA, no confirmation", at20, NEW_CA_AT_20, false, fp, changed},
        {"new CA, trust without fingerprint", at20, NEW_CA_AT_20, true, std::nullopt, changed},
        {"new CA, lower-case fingerprint", at20, NEW_CA_AT_20, true, lower, changed},
        {"new CA, other fingerprint", at20, NEW_CA_AT_20, true, connector::ca_fingerprint(CA), changed},
        {"new CA, exact fingerprint", at20, NEW_CA_AT_20, true, fp, "trust new"},
        {"enrolled server moved", enrolled20, AT_30, false, std::nullopt, "reuse https://192.168.1.30:4004 enrolled"},
        {"unenrolled server moved", at20, AT_30, false, std::nullopt, trust},
        {"unenrolled server moved, confirmed", at20, AT_30, true, std::nullopt, "trust new"},
        {"other server elsewhere", enrolled20, LanCandidate{AT_30.endpoint, NEW_CA_AT_20.server_id, OTHER_CA}, false,
         std::nullopt, trust},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(connector::verify_lan_selection(c.stored, c.found, c.trust, c.replace)), c.expected)
            << c.what;
}

// The fields shown to the user have to agree with verify_lan_selection: requiresTrust is true in
// the cases where a connect without the trust flag would be refused.
TEST(LanTrust, CandidateFieldsFollowTheStoredConnection) {
    auto fields = [](const std::optional<Connection>& s, const LanCandidate& l) {
        return connector::to_json(connector::lan_candidate(lan_discovery::candidate_id(l), "L", s, l)).dump();
    };
    // A candidate id is "lan:", the server id, a colon and the endpoint, so the same server at
    // another address gets another id.
    const std::string id20 = "lan:d3727335e4eade224336088257420fb3:https://192.168.1.20:4004";
    EXPECT_EQ(fields(std::nullopt, AT_20),
              R"({"id":")" + id20 +
                  R"(","name":"L","address":"https://192.168.1.20:4004","local":false,"requiresTrust":true,)"
                  R"("certificateChanged":false,"certificateFingerprint":null})");
    const Connection at20(AT_20.endpoint, TOKEN, CA, false), enrolled20(AT_20.endpoint, TOKEN, CA, true);
    auto c = connector::lan_candidate("x", "L", at20, AT_20);
    EXPECT_FALSE(c.requiresTrust);
    // A changed CA at the stored address sets both flags and supplies the fingerprint, which
    // connect then expects back unchanged.
    c = connector::lan_candidate("x", "L", at20, NEW_CA_AT_20);
    EXPECT_TRUE(c.requiresTrust);
    EXPECT_TRUE(c.certificateChanged);
    EXPECT_EQ(c.certificateFingerprint, connector::ca_fingerprint(OTHER_CA));
    // An enrolled server that moved counts as known: no trust, no change, and no fingerprint, as
    // there is nothing to confirm.
    c = connector::lan_candidate("x", "L", enrolled20, AT_30);
    EXPECT_FALSE(c.requiresTrust);
    EXPECT_FALSE(c.certificateChanged);
    EXPECT_FALSE(c.certificateFingerprint);
    EXPECT_TRUE(connector::lan_candidate("x", "L", at20, AT_30).requiresTrust);
}

// A scripted connector: answers by "METHOD path"; records every request.
struct Reply {
    long status = 200;
    std::string body;
    http::Error error = http::Error::none;
    bool break_after_body = false;  // the stream ends early after the body bytes
    std::function<void()> before;    // runs while the request is "in flight"

    // The defaults let the map create an empty reply and let tests assign a braced list. `before`
    // is not a parameter, so assigning a whole new Reply also drops a hook set earlier.
    Reply(long s = 200, std::string b = "", http::Error e = http::Error::none, bool broken = false)
        : status(s), body(std::move(b)), error(e), break_after_body(broken) {}
};

// Stands in for the network: perform looks the request up, plays the reply's failure or body, and
// keeps the request in seen for later checks.
class Scripted : public http::Transport {
public:
    std::map<std::string, Reply> replies;
    std::vector<http::Request> seen;
    // The TLS settings are ignored, so certificate trouble exists here only where a reply scripts
    // http::Error::tls.
    http::Result perform(const http::TlsConfig&, const http::Request& request) override {
        // Recorded before anything can fail, so refused requests are counted too and a `before`
        // hook finds the current request at seen.back().
        seen.push_back(request);
        const auto path = request.url.substr(request.url.find('/', 8));
        const auto it = replies.find(request.method + " " + path);
        http::Result result;
        // A request nobody scripted looks like a server that cannot be reached, so an unexpected
        // call shows up as an error in the test.
        if (it == replies.end()) {
            result.error = http::Error::connect;
            return result;
        }
        // This must stay a reference. The hook on the next line may fill in the body of this very
        // reply, and a copy would miss it. A hook must not assign a whole new Reply, since that
        // would destroy the function while it runs.
        const Reply& r = it->second;
        if (r.before) r.before();
        // Failures such as a timeout end the request before on_start, so the caller never learns a
        // status.
        if (r.error != http::Error::none) {
            result.error = r.error;
            return result;
        }
        // As the libcurl transport: the status is told with the first body
        // byte, a body over the cap ends the transfer.
        if (request.on_start && !r.body.empty()) request.on_start(r.status, r.body.size());
        // A body of exactly max_body bytes passes; one byte more is refused, after on_start has
        // already told the status.
        if (r.body.size() > request.max_body) {
            result.error = http::Error::too_large;
            return result;
        }
        // The caller has heard the status through on_start but gets an error and an empty
        // response, which is how an answer cut off midway looks.
        if (r.break_after_body) {
            result.error = http::Error::transport;
            return result;
        }
        result.response.body = r.body;
        result.response.status = r.status;
        return result;
    }
    // Matches by method and path ending. The address is not compared, so requests to .20 and .30
    // are counted together.
    std::vector<http::Request> requests(const std::string& method, const std::string& path) const {
        std::vector<http::Request> out;
        for (const auto& r : seen)
            if (r.method == method && r.url.ends_with(path)) out.push_back(r);
        return out;
    }
};

// Runs the real connect code with its surroundings replaced: the transport is scripted, the store
// is in memory, and the clock moves when a test moves it. That makes expiry limits testable to the
// second.
class LanConnect : public ::testing::Test {
protected:
    Clock::time_point t0 = Clock::time_point{} + 1000h;
    Clock::time_point clock = t0;
    std::shared_ptr<ss::MemoryStore> store = std::make_shared<ss::MemoryStore>();
    ss::ScopedStore store_scope{store};
    std::shared_ptr<Scripted> connector_ = std::make_shared<Scripted>();
    http::ScopedTransport transport_scope{connector_};

    void SetUp() override {
        // The function holds a pointer to this fixture and would outlive it, so TearDown has to
        // take it out again.
        lan_discovery::set_clock_for_test([this] { return clock; });
        // Both lists belong to the process and not to the fixture. Without clearing them,
        // candidates or pending devices of an earlier test would count in this one.
        lan_discovery::lan_candidates().with([](auto& l) { l.clear(); });
        connector::lan_pending_tokens().with([](auto& l) { l.clear(); });
        connector_->replies["GET /health"] = {200, R"({"service":"kelvo-connector","ok":true})"};
        // The default answer has status 200 but an empty body, which accepts no device. Tests that
        // want success call accept_enrollment or script a body.
        connector_->replies["POST /v1/devices/enroll"] = {200, ""};
    }
    void TearDown() override { lan_discovery::set_clock_for_test({}); }

    // Plays a finished search: the candidate becomes the whole list, stamped with the test clock's
    // current time, and its id is returned for connect.
    std::string found(const LanCandidate& l) {
        lan_discovery::lan_candidates().with([&](auto& list) { lan_discovery::replace_all(list, {l}, clock); });
        return lan_discovery::candidate_id(l);
    }
    // Writes the record directly, past the connect code, so a test can begin with a stored
    // connection and no requests sent.
    void store_connection(const Connection& c) {
        store->set({"de.kelvo.client", "connector-v1"}, *connection_format::encode_connection(c));
    }
    std::optional<Connection> stored() {
        auto r = store->read({"de.kelvo.client", "connector-v1"});
        if (r.status != ss::Status::ok) return std::nullopt;
        return connection_format::parse_connection(r.secret);
    }
    // The enrollment reply that accepts whatever device the last request named.
    void accept_enrollment() {
        // The device id is not known until the client has made its token, so the answer is built
        // while the request is under way, from the body that perform has just recorded.
        connector_->replies["POST /v1/devices/enroll"].before = [this] {
            const auto body = nlohmann::json::parse(connector_->seen.back().body);
            connector_->replies["POST /v1/devices/enroll"].body =
                nlohmann::json{{"accepted", true}, {"deviceId", body["deviceId"]}}.dump();
        };
    }
    std::string connect(const std::string& id, bool trust = false, std::optional<std::string> replace = {}) {
        auto r = connector::connect_connector(id, trust, replace);
        return r.ok ? r.value.dump() : r.error;
    }
};

// Besides the stored record, this pins the side effects of a new connection: the login epoch
// rises, the old chart session is dropped, and the pending token is used up.
TEST_F(LanConnect, FirstPairingNeedsTrustThenEnrollsAndStores) {
    accept_enrollment();
    const std::string id = found(AT_20);
    EXPECT_EQ(connect(id), "Bitte diesem Server einmal ausdrücklich vertrauen.");
    EXPECT_TRUE(connector_->seen.empty()) << "nothing is sent before the user trusts the server";

    // A session is planted first; otherwise its absence at the end would prove nothing.
    connector::CHART_SESSION.with([](auto& s) { s = connector::ChartSession("g", TOKEN, std::string(64, 'f')); });
    const auto epoch = connector::login_epoch();
    EXPECT_EQ(connect(id, true),
              R"({"id":"https://192.168.1.20:4004","name":"Velquaris Praxisserver","address":"https://192.168.1.20:4004",)"
              R"("local":false,"requiresTrust":false,"certificateChanged":false,"certificateFingerprint":null})");
    const auto saved = stored();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->endpoint, AT_20.endpoint);
    EXPECT_EQ(saved->ca_pem, CA);
    EXPECT_TRUE(saved->enrolled_device);
    const auto enroll = connector_->requests("POST", "/v1/devices/enroll");
    ASSERT_EQ(enroll.size(), 1u);
    // The device id is derived from the token, so both fields of the request can be checked from
    // the saved token alone.
    EXPECT_EQ(enroll[0].body,
              R"({"deviceId":")" + connector::device_id(saved->token) + R"(","token":")" + saved->token + R"("})");
    EXPECT_EQ(enroll[0].timeout_ms, 8000);
    for (const auto& h : enroll[0].headers) EXPECT_NE(h.first, "Authorization") << "enrollment carries no credential";
    EXPECT_GT(connector::login_epoch(), epoch);
    // The outer value says whether the session could be read at all, the inner one whether there
    // is a session.
    const auto session = connector::chart_session_snapshot();
    ASSERT_TRUE(session);
    EXPECT_FALSE(*session) << "the session of the previous connection is gone";
    // The pending token is gone: a new attempt for this candidate makes a new device.
    EXPECT_NE(*connector::token_for_candidate(id).value, saved->token);
}

// The age counts from the search. The successful connect at 89 s does not renew the entry, so at
// 90 s the same id is refused.
TEST_F(LanConnect, AnEntryConnectsUntilItIsNinetySecondsOld) {
    accept_enrollment();
    const std::string id = found(AT_20);
    clock = t0 + 89s;
    EXPECT_EQ(nlohmann::json::parse(connect(id, true))["id"], AT_20.endpoint);
    clock = t0 + 90s;
    EXPECT_EQ(connect(id, true), "Serversuche abgelaufen. Bitte erneut suchen.");
    // An id that was never found gets the same text as an expired one.
    EXPECT_EQ(connect("lan:unknown", true), "Serversuche abgelaufen. Bitte erneut suchen.");
}

// Neither an answer without acceptance nor a 403 uses up the pending token. Each attempt here asks
// for one and the same device until the server finally accepts it.
TEST_F(LanConnect, RefusedEnrollmentKeepsTheDeviceForTheNextAttempt) {
    const std::string id = found(AT_20);
    connector_->replies["POST /v1/devices/enroll"].body = R"({"accepted":false})";
    EXPECT_EQ(connect(id, true), "Geräteverbindung nicht bestätigt.");
    // Ten seconds keep the search entry well inside its 90, so the next refusal comes from the
    // server and not from an expired entry.
    clock += 10s;
    connector_->replies["POST /v1/devices/enroll"] = {403, R"({"error":"device_limit_reached"})"};
    EXPECT_EQ(connect(id, true), "Geräteverbindung abgelehnt. Connectorstatus und Geräteanzahl prüfen.");
    const auto enroll = connector_->requests("POST", "/v1/devices/enroll");
    ASSERT_EQ(enroll.size(), 2u);
    EXPECT_EQ(enroll[0].body, enroll[1].body) << "the same device asks again";
    EXPECT_FALSE(stored());

    // The id in upper case is not this device's id.
    const auto device = nlohmann::json::parse(enroll[0].body)["deviceId"].get<std::string>();
    std::string upper = device;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    connector_->replies["POST /v1/devices/enroll"] = {200, R"({"accepted":true,"deviceId":")" + upper + "\"}"};
    EXPECT_EQ(connect(id, true), "Geräteverbindung nicht bestätigt.");
    // The flag must be the JSON value true. The number 1 is refused even though the device id
    // matches.
    connector_->replies["POST /v1/devices/enroll"] = {200, R"({"accepted":1,"deviceId":")" + device + "\"}"};
    EXPECT_EQ(connect(id, true), "Geräteverbindung nicht bestätigt.");
    // Accepts the id from the very first request, which works because the token survived all the
    // refusals in between.
    connector_->replies["POST /v1/devices/enroll"] = {200, R"({"accepted":true,"deviceId":")" + device + "\"}"};
    EXPECT_EQ(nlohmann::json::parse(connect(id, true))["name"], "Velquaris Praxisserver");
    EXPECT_FALSE(stored()->token.empty());
}

// The health check runs before enrollment, and each way it can fail has its own text. The table
// goes from no answer at all to an answer from the wrong service.
TEST_F(LanConnect, ServerCheckAndReplyBodyFailures) {
    const std::string id = found(AT_20);
    const std::string ok = R"({"service":"kelvo-connector","ok":true})";
    // The 503 row carries a valid body, so it is the status that decides. The 8193-byte row is
    // good JSON padded with spaces, so size alone is the reason. In the last row "ok" is a string
    // and not the value true.
    const std::pair<Reply, std::string> cases[] = {
        {{0, "", http::Error::timeout}, "Serverzertifikat oder Erreichbarkeit konnte nicht bestätigt werden."},
        {{0, "", http::Error::tls}, "Serverzertifikat oder Erreichbarkeit konnte nicht bestätigt werden."},
        {{503, ok}, "Kein erreichbarer Velquaris-Server."},
        {{200, ok + std::string(8193 - ok.size(), ' ')}, "Serverantwort zu groß."},
        {{200, R"({"service":"kelvo-con)", http::Error::none, true}, "Serverantwort nicht vollständig."},
        {{200, "<html>"}, "Serverantwort ungültig."},
        {{200, R"({"service":"other","ok":true})"}, "Kein Velquaris-Server."},
        {{200, R"({"service":"kelvo-connector","ok":"true"})"}, "Kein Velquaris-Server."},
    };
    for (const auto& [reply, text] : cases) {
        connector_->replies["GET /health"] = reply;
        EXPECT_EQ(connect(id, true), text);
    }
    // Exactly 8192 bytes are read.
    accept_enrollment();
    // One byte less than the refused case: the padding fills the body to the limit, and the spaces
    // after the JSON do no harm.
    connector_->replies["GET /health"] = {200, ok + std::string(8192 - ok.size(), ' ')};
    EXPECT_EQ(nlohmann::json::parse(connect(id, true))["name"], "Velquaris Praxisserver");
    EXPECT_EQ(connector_->requests("GET", "/health").back().timeout_ms, 5000);
}

TEST_F(LanConnect, TheThirtyThirdPendingDeviceWaitsUntilOlderAttemptsExpire) {
    for (int n = 1; n <= 32; ++n)
        ASSERT_TRUE(connector::token_for_candidate("lan:" + std::string(32, 'b') + ":https://10.0.0." +
                                                   std::to_string(n) + ":4004"));
    const std::string id = found(AT_20);
    EXPECT_EQ(connect(id, true), "Zu viele offene Geräteverbindungen. Bitte kurz warten.");
    // The limit is checked before the first request, so even the health check is not sent.
    EXPECT_TRUE(connector_->seen.empty());
    EXPECT_FALSE(stored());

    // Five minutes on, the unfinished attempts make room (after a new search).
    clock = t0 + 300s;
    accept_enrollment();
    // The id from above is now 300 s old, far past the 90 s of a search entry, so found() has to
    // list the server again. What is tested is the room among the pending devices.
    EXPECT_EQ(nlohmann::json::parse(connect(found(AT_20), true))["name"], "Velquaris Praxisserver");
}

TEST_F(LanConnect, AConnectionTooLargeForTheStoreIsRefusedBeforeAnythingIsSent) {
    // A CA at the discovery limit whose JSON escapes push the record past 2500 bytes.
    std::string pem = "-----BEGIN CERTIFICATE-----\n";
    while (pem.size() < 2370) pem += std::string(63, 'A') + "\n";
    // By now 37 lines of 64 bytes have brought the 28-byte header to 2396, and this line makes
    // 2422. The 39 line breaks take two bytes each in JSON, giving 2461. Endpoint, token and field
    // names add 150, so the record has 2611 bytes against a limit of 2500.
    pem += "-----END CERTIFICATE-----\n";
    const std::string id = found(LanCandidate{AT_20.endpoint, std::string(32, 'c'), pem});
    // The size is known before the server is contacted. Found out later, the connector would
    // already have enrolled a device whose token could not be kept.
    EXPECT_EQ(connect(id, true), "Serverzertifikat zu groß für den Zugangsspeicher.");
    EXPECT_TRUE(connector_->seen.empty());
    EXPECT_FALSE(stored());
}

// Poisoned locks last for the process: this test runs alone in a child.
TEST_F(LanConnect, EachPoisonedLockGivesItsText) {
    KELVO_ONE_BUS_PER_PROCESS();
    accept_enrollment();
    const std::string id = found(AT_20);
    const auto epoch = connector::login_epoch();
    // The locks are poisoned in the reverse of the order in which connect reaches them: session,
    // pending tokens, store, candidates. Each newly poisoned lock is met before the earlier ones,
    // so its own text comes out.
    connector::CHART_SESSION.poison_for_test();
    EXPECT_EQ(connect(id, true), "Zanto-Sitzung gesperrt.");
    EXPECT_TRUE(stored()) << "the connection was stored before the session was reached";
    EXPECT_GT(connector::login_epoch(), epoch);

    // With the record still there the server would count as known and its stored token would be
    // reused. Removing it makes connect need a pending token again.
    store->remove({"de.kelvo.client", "connector-v1"});
    connector::lan_pending_tokens().poison_for_test();
    EXPECT_EQ(connect(id, true), "Geräteverbindung gesperrt.");
    connector::STORE_LOCK.poison_for_test();
    EXPECT_EQ(connect(id, true), "Zugangsspeicher gesperrt.");
    lan_discovery::lan_candidates().poison_for_test();
    EXPECT_EQ(connect(id, true), "Serversuche gesperrt.");
    EXPECT_FALSE(stored());
}

// Starts each test with an enrolled connection at .20, so finding AT_30 is a move of the same
// server and not a first pairing.
class LanMove : public LanConnect {
protected:
    const Connection enrolled20{AT_20.endpoint, TOKEN, CA, true};
    void SetUp() override {
        // gtest calls just the most derived SetUp, so the clock, the cleared lists and the default
        // replies depend on this call.
        LanConnect::SetUp();
        store_connection(enrolled20);
    }
};

// Following a moved server replaces the endpoint alone. Before that, the stored token has to be
// accepted at the new address, and no new device is enrolled.
TEST_F(LanMove, AnEnrolledServerIsFollowedAfterTheDeviceAccessCheck) {
    const std::string id = found(AT_30);
    connector_->replies["POST /v1/zanto/chart-status"] = {200, R"({"configured":true,"authenticated":false})"};
    const auto epoch = connector::login_epoch();
    EXPECT_EQ(nlohmann::json::parse(connect(id))["id"], AT_30.endpoint);
    EXPECT_EQ(*stored(), Connection(AT_30.endpoint, TOKEN, CA, true));
    const auto access = connector_->requests("POST", "/v1/zanto/chart-status");
    ASSERT_EQ(access.size(), 1u);
    // The check needs no session: an empty group and a null session are enough to learn whether
    // the connector accepts the token.
    EXPECT_EQ(access[0].body, R"({"groupId":"","sessionId":null})");
    EXPECT_EQ(access[0].timeout_ms, 5000);
    EXPECT_TRUE(connector_->requests("POST", "/v1/devices/enroll").empty()) << "no new device";
    EXPECT_GT(connector::login_epoch(), epoch);
}

// A 401 is a clear refusal, while a timeout leaves the question open, so the user reads different
// texts. Either way the stored connection keeps its old address.
TEST_F(LanMove, TheDeviceAccessCheckDecides) {
    const std::string id = found(AT_30);
    connector_->replies["POST /v1/zanto/chart-status"] = {401, R"({"error":"unauthorized"})"};
    EXPECT_EQ(connect(id), "Geräteverbindung abgelehnt. Connectorstatus und Geräteanzahl prüfen.");
    connector_->replies["POST /v1/zanto/chart-status"] = {0, "", http::Error::timeout};
    EXPECT_EQ(connect(id), "Geräteverbindung nicht bestätigt. Bitte erneut suchen.");
    EXPECT_EQ(*stored(), enrolled20);
}

TEST_F(LanMove, NothingIsStoredWhenTheConnectionChangedMeanwhileOrASwitchRuns) {
    const std::string id = found(AT_30);
    connector_->replies["POST /v1/zanto/chart-status"] = {200, "{}"};
    // The record disappears while the access check is under way. Connect has to compare the stored
    // connection again before writing, or it would bring back what the user has just removed.
    connector_->replies["POST /v1/zanto/chart-status"].before = [this] {
        store->remove({"de.kelvo.client", "connector-v1"});  // the user disconnects meanwhile
    };
    EXPECT_EQ(connect(id), "Geräteverbindung nicht bestätigt. Bitte erneut suchen.");
    EXPECT_FALSE(stored());

    store_connection(enrolled20);
    // Clears just the hook; the reply still answers 200, so the next refusal can come from the
    // permit alone.
    connector_->replies["POST /v1/zanto/chart-status"].before = nullptr;
    {
        // The permit is held until the end of this block, as a running practice switch would hold
        // it, and connect gives up instead of waiting.
        auto permit = connector::try_switch_permit();
        ASSERT_TRUE(permit);
        EXPECT_EQ(connect(id), "practice_switch_busy");
    }
    EXPECT_EQ(*stored(), enrolled20);
}

// Connecting to the stored address again still sends an enroll request, but with the token already
// in the store. The device stays the same one and the record does not change.
TEST_F(LanMove, ReconnectingAnEnrolledServerEnrollsItsTokenAgain) {
    accept_enrollment();
    const std::string id = found(AT_20);
    EXPECT_EQ(nlohmann::json::parse(connect(id))["id"], AT_20.endpoint);
    const auto enroll = connector_->requests("POST", "/v1/devices/enroll");
    ASSERT_EQ(enroll.size(), 1u);
    EXPECT_NE(enroll[0].body.find(TOKEN), std::string::npos);
    EXPECT_EQ(*stored(), enrolled20);
}

}  // namespace

// The address connect and the discovery command against the test connector
// on loopback (a network namespace of this test process), with the real
// keyring where the stored form is the point.
namespace {

const std::string kLocalHttps = "https://127.0.0.1:4004";

// What a connector installation leaves on this machine, in a folder of the test.
struct ProgramData {
    std::string path;
    // Optional so that it can be set last in the constructor, when the files exist and the path is
    // known.
    std::optional<testsupport::ScopedEnv> env;
    // Writes the two files the client looks for: the CA it checks the server against and the token
    // it presents. A token the connector does not accept gives a found server without access.
    ProgramData(const std::string& ca_pem, const std::string& token) {
        char tmpl[] = "/tmp/kelvo-pd.XXXXXX";
        path = mkdtemp(tmpl);
        write("KELVO/Server/recovery/status/connector-ca.pem", ca_pem);
        write("KELVO/Server/bootstrap/service.json", R"({"KELVO_CONNECTOR_TOKEN":")" + token + "\"}");
        env.emplace("ProgramData", path);
    }
    // The folder goes first; env is destroyed after this body, which is when the variable gets its
    // former value back.
    ~ProgramData() { std::filesystem::remove_all(path); }
    void write(const std::string& rel, const std::string& content) const {
        std::filesystem::create_directories(std::filesystem::path(path + "/" + rel).parent_path());
        std::ofstream(path + "/" + rel, std::ios::binary) << content;
    }
};

// One string for both outcomes, like connect() in the fixture above, so a single EXPECT_EQ covers
// success and error text.
std::string outcome(const platform::CommandResult& r) { return r.ok ? r.value.dump() : r.error; }

// Follows one record through a real keyring: written by connect, read by a separate tool, read
// back by connector_status, and still unchanged after a connect fails on the locked collection.
TEST(AddressConnect, StoresTheCompactJsonInTheKeyringAndReportsALockedOne) {
    KELVO_ONE_BUS_PER_PROCESS();
    testsupport::PrivateKeyring keyring;
    connector::ScopedProbeTimeoutForTest stretched(10000);
    testsupport::TestConnector c({"--https", "--tokens", TOKEN});
    ProgramData pd(c.ca_pem(), TOKEN);
    connector::CHART_SESSION.with([](auto& s) { s = connector::ChartSession("g", TOKEN, std::string(64, 'f')); });
    const auto epoch = connector::login_epoch();

    // The trust flag is false and no search came before: a local address is checked against the CA
    // and token from the ProgramData files.
    EXPECT_EQ(outcome(connector::connect_connector(kLocalHttps, false, std::nullopt)),
              R"({"id":"https://127.0.0.1:4004","name":"Gespeicherter lokaler Velquaris-Server",)"
              R"("address":"https://127.0.0.1:4004","local":true,"requiresTrust":false,"certificateChanged":false,)"
              R"("certificateFingerprint":null})");
    EXPECT_GT(connector::login_epoch(), epoch);
    EXPECT_FALSE(*connector::chart_session_snapshot());

    // What `secret-tool` shows: the compact JSON, keys in field order.
    auto shown = testsupport::run_process(
        {"/usr/bin/secret-tool", "lookup", "service", "de.kelvo.client", "account", "connector-v1"});
    // ordered_json keeps the fields in the order given, so this compares their order as well as
    // their values. enrolled_device is false because the token came from the local files and not
    // from an enrollment.
    EXPECT_EQ(shown.out, nlohmann::ordered_json({{"endpoint", kLocalHttps},
                                                 {"token", TOKEN},
                                                 {"ca_pem", c.ca_pem()},
                                                 {"enrolled_device", false}})
                             .dump());
    // rfind with position 0 can match just at the start, so this is a starts-with test. In the raw
    // string \n is a backslash and an n, the escaped form that the JSON must contain.
    EXPECT_EQ(shown.out.rfind(R"({"endpoint":"https://127.0.0.1:4004","token":")" + TOKEN +
                                  R"(","ca_pem":"-----BEGIN CERTIFICATE-----\n)",
                              0),
              0u);
    EXPECT_TRUE(shown.out.ends_with(R"(-----END CERTIFICATE-----\n","enrolled_device":false})")) << shown.out;
    EXPECT_EQ(outcome(connector::connector_status()),
              R"({"id":"https://127.0.0.1:4004","name":"Gespeicherter Velquaris-Server",)"
              R"("address":"https://127.0.0.1:4004","local":true,"requiresTrust":false,"certificateChanged":false,)"
              R"("certificateFingerprint":null})");

    // A locked collection is a read failure, never "nothing stored", and a
    // connect cannot replace what it holds.
    ASSERT_TRUE(keyring.lock());
    EXPECT_EQ(outcome(connector::connector_status()), "Gespeicherte Verbindung konnte nicht gelesen werden.");
    // The server check itself still succeeds here; it is the write that fails, and the error has
    // to say so.
    EXPECT_EQ(outcome(connector::connect_connector(kLocalHttps, false, std::nullopt)),
              "Verbindung nicht im System-Zugangsspeicher gespeichert.");
    ASSERT_TRUE(keyring.unlock());
    // Read again through the outside tool after unlocking: the failed connect must have left the
    // old record byte for byte.
    EXPECT_EQ(testsupport::run_process({"/usr/bin/secret-tool", "lookup", "service", "de.kelvo.client", "account",
                                        "connector-v1"})
                  .out,
              shown.out);
}

TEST(AddressConnect, WithoutASecretServiceNothingIsReadOrStored) {
    KELVO_ONE_BUS_PER_PROCESS();
    // A bus of its own with no secret service on it. Unlike a locked keyring, this makes connect
    // report the store as unavailable, while the status call gives the same read error as before.
    testsupport::PrivateBus bare;
    connector::ScopedProbeTimeoutForTest stretched(10000);
    testsupport::TestConnector c({"--https", "--tokens", TOKEN});
    ProgramData pd(c.ca_pem(), TOKEN);
    EXPECT_EQ(outcome(connector::connector_status()), "Gespeicherte Verbindung konnte nicht gelesen werden.");
    EXPECT_EQ(outcome(connector::connect_connector(kLocalHttps, false, std::nullopt)),
              "System-Zugangsspeicher nicht verfügbar.");
}

// A connect that fails must leave no trace: the login epoch stays, so running logins remain valid,
// and the store counts no write.
TEST(AddressConnect, RefusesWhatTheServerCheckRefusesAndKeepsTheSession) {
    connector::ScopedProbeTimeoutForTest stretched(10000);
    auto store = std::make_shared<ss::MemoryStore>();
    ss::ScopedStore scope(store);
    // The connector accepts a token of 64 b's while the files hold 64 a's. The CA matches, so the
    // server is recognised, but access is refused.
    testsupport::TestConnector c({"--https", "--tokens", std::string(64, 'b')});
    ProgramData pd(c.ca_pem(), TOKEN);
    const auto epoch = connector::login_epoch();
    // A LAN address cannot be used directly; it has to go through search and enrollment, so it is
    // turned down before the local files matter.
    EXPECT_EQ(outcome(connector::connect_connector("https://192.168.1.20", false, std::nullopt)),
              "Dieser Server benötigt noch die sichere Netzwerkregistrierung.");
    EXPECT_EQ(outcome(connector::connect_connector(kLocalHttps, false, std::nullopt)),
              "Server gefunden, aber keine lokale Zugangsberechtigung verfügbar. Gerätefreigabe ist erforderlich.");
    EXPECT_EQ(connector::login_epoch(), epoch);
    EXPECT_EQ(store->writes(), 0);
}

// This test process has only loopback: the LAN part of the search has no
// interface, yet the connector on this machine is still offered.
TEST(DiscoverConnectors, OffersTheConnectorOnThisMachineWithoutALan) {
    connector::ScopedProbeTimeoutForTest stretched(10000);
    auto store = std::make_shared<ss::MemoryStore>();
    ss::ScopedStore scope(store);
    // Must come before the first search, which would otherwise see the network interfaces of the
    // machine running the tests.
    testsupport::private_network();
    // With no local connector either, the missing interface is the whole result and is reported as
    // an error. Once a local one is found below, the same condition no longer hides it.
    EXPECT_EQ(outcome(connector::discover_connectors()), "Kein geeignetes privates LAN-Interface gefunden.");

    testsupport::TestConnector c({"--https", "--tokens", TOKEN});
    ProgramData pd(c.ca_pem(), TOKEN);
    EXPECT_EQ(outcome(connector::discover_connectors()),
              R"([{"id":"https://127.0.0.1:4004","name":"Velquaris auf diesem PC","address":"https://127.0.0.1:4004",)"
              R"("local":true,"requiresTrust":false,"certificateChanged":false,"certificateFingerprint":null}])");
    // A typed address has to be a private LAN address. Loopback is refused even though a connector
    // is answering there.
    EXPECT_EQ(outcome(connector::discover_connector_at("127.0.0.1")),
              "Bitte eine private IPv4-Adresse eingeben, z. B. 192.168.178.65.");
}

}  // namespace

}  // namespace pairing_test
