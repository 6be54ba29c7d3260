/*
 * Sends page requests through the gateway against an in-memory store and a scripted transport, and
 * checks both the answer and what was sent. Together the tests pin an order: a refused path or an
 * oversized body ends a request before the store is read, and a missing connection is reported
 * before a missing session. Signing in sends a request too, so tests note the count of sent
 * requests before they look at new ones. The concurrent tests hold one reply on a Latch while
 * other commands run.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "connector/gateway.hpp"
#include "connector/session_commands.hpp"
#include "gateway_fixture.hpp"

namespace gateway_test {

namespace {

using testsupport::FakeTransport;
using testsupport::kGatewayToken;
using testsupport::Sent;
using testsupport::session_reply;
using testsupport::sid;
using nlohmann::ordered_json;

// Leaving out data makes a read; passing a value makes a write, except for a JSON null.
class Gateway : public testsupport::GatewayTest {
protected:
    platform::CommandResult request(const std::string& path, std::optional<ordered_json> data = std::nullopt) {
        return connector::connector_request(path, data);
    }
};

TEST_F(Gateway, RefusedPathsSendNothingAndReadNoStore) {
    // With reads failing, a gateway that asked the store first would answer with the store's error
    // and not with the refusal.
    store->fail_reads(platform::secret_store::Status::failed);
    // Refusal depends on the direction as well as the path: sms/quote is refused here as a read,
    // yet other tests send it with a body.
    for (auto [path, data] : std::vector<std::pair<std::string, std::optional<ordered_json>>>{
             {"/v1/zanto/sms/quote", std::nullopt},
             {"/v1/zanto/message-history", ordered_json::object()},
             {"/v1/zanto/chart-login", ordered_json::object()},
             {"/v1/zanto/sandbox-message", ordered_json::object()}}) {
        EXPECT_EQ(request(path, data).error, "Anfrage nicht freigegeben.") << path;
    }
    // null data is a read.
    EXPECT_EQ(request("/v1/zanto/sms/quote", ordered_json(nullptr)).error, "Anfrage nicht freigegeben.");
    EXPECT_TRUE(transport->sent().empty());
}

TEST_F(Gateway, BodyLimitIsCheckedBeforeTheStore) {
    // Without a session the first request would end at the missing user and never show that its
    // size is accepted.
    sign_in();
    // {"pad":"…"} of exactly 256,000 bytes is sent; one byte more is not.
    ordered_json body = {{"pad", std::string(256000 - 10, 'x')}};
    // The frame {"pad":""} takes 10 bytes, so 255,990 letters make exactly 256,000.
    ASSERT_EQ(body.dump().size(), 256000u);
    auto ok = request("/v1/zanto/tutorial", body);
    EXPECT_TRUE(ok.ok) << ok.error;
    size_t before = transport->sent().size();
    // From here a request that reaches the store fails differently, which shows which check came
    // first.
    store->fail_reads(platform::secret_store::Status::failed);
    body["pad"] = std::string(256000 - 9, 'x');
    EXPECT_EQ(request("/v1/zanto/tutorial", body).error, "Anfrage zu groß.");
    EXPECT_EQ(transport->sent().size(), before);
    // The store error is what a request within the limit meets.
    EXPECT_EQ(request("/v1/zanto/tutorial", ordered_json::object()).error,
              "Gespeicherte Verbindung konnte nicht gelesen werden.");
}

TEST_F(Gateway, ConnectionAndSessionAreNeeded) {
    disconnect_store();
    // Neither a connection nor a session exists at this point; the connection is the one reported.
    EXPECT_EQ(request("/v1/zanto/practice").error, "Bitte zuerst einen Velquaris-Server verbinden.");
    connect();
    EXPECT_EQ(request("/v1/zanto/sms/options").error, "Bitte mit Ihrem Zanto-Benutzer anmelden.");
    // The same lack of a session is a sentence for the options read and a code for the quote.
    EXPECT_EQ(request("/v1/zanto/sms/quote", ordered_json::object()).error, "zanto_session_required");
    EXPECT_TRUE(transport->sent().empty());
    // A session of an earlier connection (other token) counts as none.
    sign_in();
    // The endpoint stays the same and only the token differs, which is enough to make the session
    // not count.
    connect(testsupport::kLocalEndpoint, std::string(64, 'c'));
    EXPECT_EQ(request("/v1/zanto/sms/options").error, "Bitte mit Ihrem Zanto-Benutzer anmelden.");
}

TEST_F(Gateway, RequestCarriesTokenSessionMethodBodyAndTimeOut) {
    sign_in();
    // The login is already in the list, so the three requests below are found at before, before +
    // 1 and before + 2.
    auto before = transport->sent().size();
    auto r = request("/v1/zanto/site-settings/sender?site=S_1");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, ordered_json::parse(R"({"ok":true})"));
    // Has z before a, which a sorting JSON type would swap, and a null inside the object, which
    // does not turn the write into a read.
    ordered_json page_body = ordered_json::parse(R"({"z":1,"a":{"y":true,"b":null}})");
    ASSERT_TRUE(request("/v1/zanto/wallet/checkout", page_body).ok);
    ASSERT_TRUE(request("/v1/zanto/invoices/history", false).ok);  // false is a write
    auto sent = transport->sent();
    ASSERT_EQ(sent.size(), before + 3);
    const Sent& get = sent[before];
    EXPECT_EQ(get.request.method, "GET");
    EXPECT_EQ(get.request.url, testsupport::kLocalEndpoint + "/v1/zanto/site-settings/sender?site=S_1");
    EXPECT_EQ(get.header("Authorization"), "Bearer " + kGatewayToken);
    EXPECT_EQ(get.header("X-KELVO-User-Session"), sid('a'));
    EXPECT_EQ(get.request.body, "");
    // The limits follow the path: 28 seconds for site settings, 75 for the wallet and 30 for the
    // invoice history.
    EXPECT_EQ(get.request.timeout_ms, 28000);
    const Sent& post = sent[before + 1];
    EXPECT_EQ(post.request.method, "POST");
    EXPECT_EQ(post.request.body, R"({"z":1,"a":{"y":true,"b":null}})");  // the page's key order
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.request.timeout_ms, 75000);
    EXPECT_EQ(sent[before + 2].request.body, "false");
    EXPECT_EQ(sent[before + 2].request.timeout_ms, 30000);
}

TEST_F(Gateway, OptionalSessionHeaderOnPracticeAndForEnrolledDevices) {
    ASSERT_TRUE(request("/v1/zanto/practice").ok);
    ASSERT_TRUE(request("/v1/zanto/login-users").ok);
    sign_in();
    ASSERT_TRUE(request("/v1/zanto/practice").ok);
    ASSERT_TRUE(request("/v1/zanto/login-users").ok);
    // Same token as before, so the session still counts and only the enrolled flag changes.
    connect(testsupport::kLocalEndpoint, kGatewayToken, /*enrolled=*/true);
    ASSERT_TRUE(request("/v1/zanto/login-users").ok);
    auto sent = transport->sent();
    std::vector<std::string> headers;
    // Leaves out the login request that sign_in sent.
    for (const auto& s : sent)
        if (s.request.url.find("/v1/zanto/practice") != std::string::npos ||
            s.request.url.find("/v1/zanto/login-users") != std::string::npos)
            headers.push_back(s.header("X-KELVO-User-Session"));
    // In order: both paths before sign-in, both after it, then login-users from the enrolled
    // device. Practice takes the session as soon as there is one; login-users takes it only once
    // the device is enrolled.
    EXPECT_EQ(headers, (std::vector<std::string>{"<none>", "<none>", sid('a'), "<none>", sid('a')}));
}

// Status, logout and login name or make the session themselves: no session
// header even from an enrolled device with a signed-in user.
TEST_F(Gateway, SessionCommandsGoWithoutTheSessionHeaderFromAnEnrolledDevice) {
    connect(testsupport::kLocalEndpoint, kGatewayToken, /*enrolled=*/true);
    sign_in();
    const ordered_json group = {{"groupId", "praxis_1"}};
    for (const char* path : {"/v1/zanto/chart-status", "/v1/zanto/chart-logout", "/v1/zanto/chart-login"}) {
        SCOPED_TRACE(path);
        // Calls the sending step directly, because connector_request refuses a path such as
        // chart-login. The raw logout and login leave the local session in place, and the switch
        // check below relies on that.
        ASSERT_TRUE(connector::perform_request(path, group).ok());
        EXPECT_EQ(transport->sent().back().header("X-KELVO-User-Session"), "<none>");
    }
    // The rule stops at these three: the switch still carries the session.
    ASSERT_TRUE(connector::perform_request("/v1/zanto/chart-switch", group).ok());
    EXPECT_EQ(transport->sent().back().header("X-KELVO-User-Session"), sid('a'));
}

TEST_F(Gateway, ReplyAfterLogoutIsDiscarded) {
    sign_in();
    testsupport::Latch release;
    transport->on([&](const Sent& s) {
        // The logout must be answered at once: it runs on the thread that later opens the latch,
        // so holding it would block the test forever.
        if (s.request.url.find("/chart-logout") != std::string::npos) return FakeTransport::reply(200, "{}");
        release.wait();
        return FakeTransport::reply(200, R"({"ok":true})");
    });
    // Counted before the request starts: it may arrive at once.
    const size_t before = transport->sent().size();
    // launch::async is needed. A deferred call would start only at get(), and wait_for would never
    // return.
    auto held = std::async(std::launch::async, [&] { return request("/v1/zanto/summary"); });
    // Once the request is recorded it has left under the old session, so the logout below falls
    // between sending and answering.
    transport->wait_for(before + 1);
    ASSERT_TRUE(connector::chart_status("praxis_1", true).ok);
    release.open();
    // The held reply was a good 200, but the session it was asked under is gone, so the page gets
    // the session code and not the data.
    EXPECT_EQ(held.get().error, "zanto_session_required");
}

TEST_F(Gateway, WalletWritesAreSerialisedReadsAreNot) {
    sign_in();
    testsupport::Latch release;
    transport->on([&](const Sent& s) {
        // Holds the checkout alone, so that whatever else is sent in the meantime gets its reply.
        if (s.request.url.find("/wallet/checkout") != std::string::npos) release.wait();
        return FakeTransport::reply(200, R"({"ok":true})");
    });
    size_t n = transport->sent().size();
    auto first = std::async(std::launch::async, [&] { return request("/v1/zanto/wallet/checkout", ordered_json::object()); });
    transport->wait_for(n + 1);
    // Busy is answered at once and not queued; a waiting call would hang here, since the latch
    // opens further down. The switch shares the same permit.
    EXPECT_EQ(request("/v1/zanto/wallet/settings", ordered_json::object()).error, "practice_switch_busy");
    EXPECT_EQ(connector::chart_switch("praxis_2").error, "practice_switch_busy");
    EXPECT_TRUE(request("/v1/zanto/wallet/snapshot").ok);
    release.open();
    EXPECT_TRUE(first.get().ok);
    // Runs after first.get(), when the checkout has returned and given up its permit.
    EXPECT_TRUE(request("/v1/zanto/wallet/settings", ordered_json::object()).ok);  // permit back
}

TEST_F(Gateway, LostRepliesAndInvalidBodies) {
    sign_in();
    transport->on([](const Sent&) { return FakeTransport::no_reply(); });
    // The connector may have carried out a write whose reply was lost, so the answer says that the
    // outcome is open and not that the request failed. For avv this holds even for the read of the
    // context.
    EXPECT_EQ(request("/v1/zanto/wallet/poll", ordered_json::object()).error, "wallet_outcome_unknown");
    EXPECT_EQ(request("/v1/zanto/avv/context").error, "avv_outcome_unknown");
    EXPECT_EQ(request("/v1/zanto/wallet/snapshot").error,
              "Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.");
    // An empty body is not JSON. A plain read reports an invalid reply, while wallet and avv
    // writes again report an open outcome although a status did arrive.
    transport->on([](const Sent&) { return FakeTransport::reply(204, ""); });
    EXPECT_EQ(request("/v1/zanto/summary").error, "Serverantwort ungültig.");
    EXPECT_EQ(request("/v1/zanto/wallet/poll", ordered_json::object()).error, "wallet_outcome_unknown");
    EXPECT_EQ(request("/v1/zanto/avv/prepare", ordered_json::object()).error, "avv_outcome_unknown");
    // A plain nlohmann parse accepts a repeated key; the gateway treats such a reply as invalid.
    transport->on([](const Sent&) { return FakeTransport::reply(200, R"({"a":1,"a":2})"); });
    EXPECT_EQ(request("/v1/zanto/summary").error, "Serverantwort ungültig.");
    // Error replies go through the mapping; a 401 leaves the session alone.
    transport->on([](const Sent&) { return FakeTransport::reply(404, R"({"error":"sms_quote_expired"})"); });
    // The code in the body does not reach the page: a 404 on this path becomes the request to
    // update the connector.
    EXPECT_EQ(request("/v1/zanto/sms/options").error, "connector_update_required");
    transport->on([](const Sent&) { return FakeTransport::reply(401, R"({"error":"zanto_session_required"})"); });
    EXPECT_EQ(request("/v1/zanto/summary").error, "Zugangsberechtigung ungültig. Server erneut verbinden.");
    EXPECT_TRUE(connector::session_id_for(kGatewayToken).value());
    // A redirect is an error reply, never followed.
    transport->on([](const Sent&) { return FakeTransport::reply(302, ""); });
    EXPECT_EQ(request("/v1/zanto/summary").error, "Anfrage fehlgeschlagen. Verbindung und Eingaben prüfen.");
}

TEST_F(Gateway, SmtpPasswordTravelsToTheLocalConnector) {
    sign_in();
    // The stored endpoint is plain HTTP on loopback, and a write with a password is accepted for
    // it.
    auto r = request("/v1/zanto/email-settings", ordered_json{{"password", "smtp-secret"}});
    EXPECT_TRUE(r.ok) << r.error;
}

TEST_F(Gateway, SmsQuoteCarriesOnlyTheHandedOverPatient) {
    sign_in();
    // No patient has been handed over in this test, so the number the page supplies is removed and
    // the rest of the body is kept.
    auto r = request("/v1/zanto/sms/quote", ordered_json{{"text", "Hallo"}, {"gdtPatientNumber", "999"}});
    ASSERT_TRUE(r.ok) << r.error;
    auto last = transport->sent().back();
    EXPECT_FALSE(last.body().contains("gdtPatientNumber"));
    EXPECT_EQ(last.body()["text"], "Hallo");
    // A send without a remembered quote never leaves.
    size_t n = transport->sent().size();
    // The quote above was answered with {"ok":true} and no quoteId, so nothing was remembered and
    // q1 matches no quote. A send without any id is stopped as well.
    EXPECT_FALSE(request("/v1/zanto/sms/send", ordered_json{{"quoteId", "q1"}}).ok);
    EXPECT_FALSE(request("/v1/zanto/sms/send", ordered_json::object()).ok);
    EXPECT_EQ(transport->sent().size(), n);
    // A quote the connector confirms is remembered for its send.
    transport->on([](const Sent& s) {
        if (s.request.url.find("/sms/quote") != std::string::npos)
            return FakeTransport::reply(200, R"({"available":true,"quoteId":"q7"})");
        return FakeTransport::reply(200, R"({"sent":true})");
    });
    ASSERT_TRUE(request("/v1/zanto/sms/quote", ordered_json{{"text", "Hallo"}}).ok);
    // Passes because the id equals the q7 from the quote's reply; that reply, not the page,
    // decides which send may leave.
    auto sent = request("/v1/zanto/sms/send", ordered_json{{"quoteId", "q7"}});
    EXPECT_TRUE(sent.ok) << sent.error;
    // A quote body has to be an object; an array is turned down with its own code.
    EXPECT_EQ(request("/v1/zanto/sms/quote", ordered_json::array()).error, "sms_input_invalid");
}

}  // namespace

}  // namespace gateway_test
