/*
 * Drives the chart session commands (login, switch, site selection, status, logout and disconnect)
 * against a fake transport, then checks both the request that went out and the session left in
 * shared process state. A handler given to the transport decides the replies for the requests that
 * follow, so a test installs it before calling a command. The race tests park a reply on a latch,
 * run a second command meanwhile and then open the latch to see which result wins. Session ids are
 * compared through the native snapshot, because the command results must not contain them.
 */
#include <gtest/gtest.h>

#include <future>

#include "connector/gateway.hpp"
#include "connector/session_commands.hpp"
#include "connector/store.hpp"
#include "gateway_fixture.hpp"

namespace session_commands_test {

namespace {

using testsupport::FakeTransport;
using testsupport::kGatewayToken;
using testsupport::Sent;
using testsupport::session_reply;
using testsupport::sid;
using nlohmann::ordered_json;

class SessionCommands : public testsupport::GatewayTest {
protected:
    // The snapshot has two levels. The outer optional is empty when the session lock is unusable,
    // and value() then throws and fails the test; the inner one is empty when nobody is signed in.
    std::optional<connector::ChartSession> session() { return connector::chart_session_snapshot().value(); }
    void answer(std::string body, long status = 200) {
        // Captures by copy because the handler runs after this function has returned, when its
        // parameters are gone.
        transport->on([=](const Sent&) { return FakeTransport::reply(status, body); });
    }
};

// An empty group makes this an open login: the request sends groupId "" and the session takes
// praxis_1 from the reply's actor.
TEST_F(SessionCommands, LoginSendsStationAndKeepsTheSessionIdNative) {
    answer(session_reply(sid('D'), "praxis_1"));
    auto r = connector::chart_login("", "anna", "geheim");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.value.contains("sessionId"));
    EXPECT_EQ(r.value["actor"]["groupId"], "praxis_1");
    EXPECT_EQ(r.value["configured"], true);
    auto s = transport->sent().back();
    EXPECT_EQ(s.request.url, testsupport::kLocalEndpoint + "/v1/zanto/chart-login");
    // Compared as exact text, so key order counts too: groupId, password, stations, username. The
    // single station has the same id, name and server as the stationen.xml written in the next
    // test.
    EXPECT_EQ(s.request.body,
              R"({"groupId":"","password":"geheim","stations":[{"id":"S1","name":"Empfang","server":"zanto.local"}],)"
              R"("username":"anna"})");
    // A login goes out before any session exists, so the session header must be absent.
    EXPECT_EQ(s.header("X-KELVO-User-Session"), "<none>");
    // The gateway token is stored with the session, which ties the session to the connection it
    // was opened on.
    EXPECT_EQ(*session(), connector::ChartSession("praxis_1", kGatewayToken, sid('D')));
}

TEST_F(SessionCommands, LoginFailuresLeaveNoSession) {
    // Signing in first gives the failures something to remove: a refused login also ends the
    // session that was there before.
    sign_in();
    // Without workstation files: the station text, nothing sent, no session.
    std::filesystem::remove(home_ / ".zanto/app/stationen.xml");
    // Taken after the sign-in request, so an unchanged count proves that the refused login stopped
    // before the transport.
    size_t n = transport->sent().size();
    EXPECT_EQ(connector::chart_login("praxis_1", "anna", "geheim").error,
              "Zanto-Station konnte nicht eindeutig zugeordnet werden. Zanto auf diesem Arbeitsplatz öffnen und "
              "erneut versuchen.");
    EXPECT_EQ(transport->sent().size(), n);
    EXPECT_FALSE(session());

    // The temporary stream closes at the end of this statement, so the file is complete before the
    // next login reads it.
    std::ofstream(home_ / ".zanto/app/stationen.xml")
        << R"(<s><station objectId="S1" name="Empfang" server="zanto.local"/></s>)";
    // The error code in a 401 reply is turned into a text for the user and not passed on raw.
    answer(R"({"error":"zanto_login_rejected"})", 401);
    EXPECT_EQ(connector::chart_login("praxis_1", "anna", "falsch").error,
              "Zanto hat die Anmeldung abgelehnt. Benutzer, Passwort oder Zanto-Berechtigung prüfen.");
    // This reply is a well-formed 200, but it names praxis_2 while praxis_1 was asked for, so it
    // must be refused as invalid.
    answer(session_reply(sid('b'), "praxis_2"));
    EXPECT_EQ(connector::chart_login("praxis_1", "anna", "geheim").error, "Zanto-Sitzung ungültig.");
    EXPECT_FALSE(session());
    disconnect_store();
    EXPECT_EQ(connector::chart_login("praxis_1", "anna", "geheim").error, "Zuerst den Server verbinden.");
}

// The first login is held inside the transport handler while two other commands try to start. They
// are refused at once and do not queue; if they waited, this test would hang, since the latch
// opens only afterwards.
TEST_F(SessionCommands, TwoLoginsAtOnceTheSecondIsBusy) {
    testsupport::Latch release;
    transport->on([&](const Sent&) {
        release.wait();
        return FakeTransport::reply(200, session_reply(sid('a'), "praxis_1"));
    });
    auto first = std::async(std::launch::async, [] { return connector::chart_login("praxis_1", "anna", "geheim"); });
    // Nothing was sent before, so one request means the first login is under way. Without this
    // wait the second call could start first and the busy check would fail at random.
    transport->wait_for(1);
    EXPECT_EQ(connector::chart_login("praxis_1", "anna", "geheim").error, "practice_switch_busy");
    // Site selection is shut out by a running login too, so the two commands exclude each other.
    EXPECT_EQ(connector::chart_select_site("praxis_1", "site_a").error, "practice_switch_busy");
    release.open();
    EXPECT_TRUE(first.get().ok);
}

// Disconnect has to finish while the login still waits for its reply. The late reply then finds no
// stored connection, which gives the short error text; a replaced connection gives the longer one
// that asks for a new login.
TEST_F(SessionCommands, DisconnectDuringALoginLeavesNoSession) {
    testsupport::Latch release;
    transport->on([&](const Sent&) {
        release.wait();
        return FakeTransport::reply(200, session_reply(sid('a'), "praxis_1"));
    });
    auto login = std::async(std::launch::async, [] { return connector::chart_login("praxis_1", "anna", "geheim"); });
    transport->wait_for(1);
    EXPECT_TRUE(connector::disconnect_connector().ok);
    release.open();
    EXPECT_EQ(login.get().error, "Verbindung geändert.");
    EXPECT_FALSE(session());
    // The connection entry must stay removed: the late login may not bring it back.
    EXPECT_EQ(store->read({"de.kelvo.client", "connector-v1"}).status, platform::secret_store::Status::not_found);
}

// A switch that started on one connection must not install its session after the connection was
// replaced.
TEST_F(SessionCommands, ReconnectDuringASwitchRefusesIt) {
    sign_in();
    testsupport::Latch release;
    transport->on([&](const Sent&) {
        release.wait();
        return FakeTransport::reply(200, session_reply(sid('c'), "praxis_2"));
    });
    // Counted before the request starts: it may arrive at once.
    const size_t before = transport->sent().size();
    auto sw = std::async(std::launch::async, [] { return connector::chart_switch("praxis_2"); });
    transport->wait_for(before + 1);
    // Only the token differs here, the endpoint is the same. That alone has to count as a changed
    // connection.
    connect(testsupport::kLocalEndpoint, std::string(64, 'e'));
    release.open();
    EXPECT_EQ(sw.get().error, "Verbindung geändert. Erneut anmelden.");
    EXPECT_EQ(session()->sessionId, sid('a'));  // the previous practice stays
}

// Runs from the checks made before sending, through replies that do not match the request, to
// accepted replies. The session id shows the progress: it stays a after each refusal, then becomes
// c after the site selection and d after the switch.
TEST_F(SessionCommands, SwitchAndSiteSelection) {
    sign_in();
    // 129 characters is one more than a scope id may have, so the group is refused without a
    // request.
    EXPECT_EQ(connector::chart_switch(std::string(129, 'g')).error, "practice_access_unavailable");
    EXPECT_EQ(connector::chart_select_site(std::string(129, 'g'), "s").error, "practice_site_scope_invalid");
    // Hyphens are not accepted in a site id, although the group is valid here.
    EXPECT_EQ(connector::chart_select_site("praxis_1", "site-a").error, "practice_site_scope_invalid");
    size_t n = transport->sent().size();
    // The one request is the sign-in itself, so the three refusals above sent nothing.
    EXPECT_EQ(n, 1u);

    // The reply confirms site_b although site_a was requested. Storing it would put the user in a
    // site they did not choose, so session a stays.
    answer(session_reply(sid('b'), "praxis_1", "site_b"));
    EXPECT_EQ(connector::chart_select_site("praxis_1", "site_a").error, "practice_site_scope_invalid");
    EXPECT_EQ(session()->sessionId, sid('a'));
    auto sent = transport->sent().back();
    EXPECT_EQ(sent.request.body, R"({"siteId":"site_a"})");
    // The request is made under the current session; the new id arrives only with the reply.
    EXPECT_EQ(sent.header("X-KELVO-User-Session"), sid('a'));

    answer(session_reply(sid('c'), "praxis_1", "site_a"));
    auto site = connector::chart_select_site("praxis_1", "site_a");
    ASSERT_TRUE(site.ok) << site.error;
    EXPECT_FALSE(site.value.contains("sessionId"));
    EXPECT_EQ(session()->sessionId, sid('c'));

    answer(session_reply(sid('d'), "praxis_2"));
    auto sw = connector::chart_switch("praxis_2");
    ASSERT_TRUE(sw.ok) << sw.error;
    EXPECT_EQ(transport->sent().back().request.body, R"({"groupId":"praxis_2"})");
    EXPECT_EQ(*session(), connector::ChartSession("praxis_2", kGatewayToken, sid('d')));
    // This error code reaches the caller unchanged, and a refused switch leaves the user in
    // praxis_2.
    answer(R"({"error":"practice_access_unavailable"})", 403);
    EXPECT_EQ(connector::chart_switch("praxis_1").error, "practice_access_unavailable");
    EXPECT_EQ(session()->groupId, "praxis_2");
}

// A status reply may clear the stored session only if the question was about that session and
// "authenticated" is the boolean false. The cases below vary one condition at a time.
TEST_F(SessionCommands, StatusChecksOnlyTheSessionItAskedAbout) {
    sign_in();
    answer(R"({"authenticated":true,"configured":true})");
    // The stored session belongs to praxis_1, so a question about praxis_2 must not reveal its id:
    // the body carries null and the header is left out.
    ASSERT_TRUE(connector::chart_status("praxis_2", false).ok);
    EXPECT_EQ(transport->sent().back().request.body, R"({"groupId":"praxis_2","sessionId":null})");
    EXPECT_EQ(transport->sent().back().header("X-KELVO-User-Session"), "<none>");
    ASSERT_TRUE(connector::chart_status("praxis_1", false).ok);
    EXPECT_EQ(transport->sent().back().body()["sessionId"], sid('a'));

    // No (or no boolean) "authenticated": the session stays.
    answer(R"({"configured":true})");
    ASSERT_TRUE(connector::chart_status("praxis_1", false).ok);
    // The string "false" is not a boolean, so it must not sign anyone out.
    answer(R"({"authenticated":"false"})");
    ASSERT_TRUE(connector::chart_status("praxis_1", false).ok);
    EXPECT_TRUE(session());
    // Another group's "false" does not touch it either.
    answer(R"({"authenticated":false})");
    ASSERT_TRUE(connector::chart_status("praxis_2", false).ok);
    EXPECT_TRUE(session());
    // This session's "false" clears it, and the reply is passed on.
    auto r = connector::chart_status("praxis_1", false);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value["authenticated"], false);
    EXPECT_FALSE(session());
}

TEST_F(SessionCommands, NoStatusOrLogoutReplyCarriesASessionIdToThePage) {
    sign_in();
    // A connector that echoes the session id: the page still never sees one.
    answer(R"({"authenticated":true,"configured":true,"sessionId":")" + sid('a') + R"(","username":"anna"})");
    // Status runs before logout because logout forgets the session, and the status call should
    // still have one.
    for (bool logout : {false, true}) {
        auto r = connector::chart_status("praxis_1", logout);
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.value, ordered_json::parse(R"({"authenticated":true,"configured":true,"username":"anna"})"));
    }
    // The key is dropped even when its value is null, so the page does not see the field at all.
    answer(R"({"sessionId":null,"authenticated":false})");
    EXPECT_EQ(connector::chart_status("praxis_1", false).value, ordered_json::parse(R"({"authenticated":false})"));
}

// An old status question and a new login overlap. The answer "not authenticated" is about session
// a and must not end session f, which replaced it.
TEST_F(SessionCommands, StatusOvertakenByALoginKeepsTheNewerSession) {
    sign_in();
    testsupport::Latch release;
    // Only the status request waits on the latch. The login has to get its reply straight away, or
    // it could not overtake.
    transport->on([&](const Sent& s) {
        if (s.request.url.find("chart-status") != std::string::npos) {
            release.wait();
            return FakeTransport::reply(200, R"({"authenticated":false})");
        }
        return FakeTransport::reply(200, session_reply(sid('f'), "praxis_1"));
    });
    size_t n = transport->sent().size();
    auto status = std::async(std::launch::async, [] { return connector::chart_status("praxis_1", false); });
    // Once the status request has been sent it already carries session a, so the login below is
    // certain to come after that choice.
    transport->wait_for(n + 1);
    ASSERT_TRUE(connector::chart_login("praxis_1", "anna", "geheim").ok);
    release.open();
    // The outdated answer is not handed on as a result either; the caller gets an error instead.
    EXPECT_EQ(status.get().error, "zanto_session_required");
    EXPECT_EQ(session()->sessionId, sid('f'));
}

TEST_F(SessionCommands, LogoutForgetsFirstEvenWithoutConnection) {
    sign_in();
    // The epoch is a running count shared by the process, so the tests compare it with an earlier
    // reading and not with a fixed number.
    uint64_t before = connector::login_epoch();
    answer(R"({"authenticated":false})");
    ASSERT_TRUE(connector::chart_status("praxis_1", true).ok);
    EXPECT_EQ(transport->sent().back().request.url, testsupport::kLocalEndpoint + "/v1/zanto/chart-logout");
    EXPECT_EQ(transport->sent().back().body()["sessionId"], sid('a'));  // the connector learns which one ends
    EXPECT_FALSE(session());
    EXPECT_GT(connector::login_epoch(), before);

    sign_in();
    disconnect_store();
    before = connector::login_epoch();
    // The missing connection is reported, but the session is already forgotten and the epoch
    // raised by then. Logging out locally does not depend on reaching the server.
    EXPECT_EQ(connector::chart_status("praxis_1", true).error, "Zuerst den Server verbinden.");
    EXPECT_EQ(connector::login_epoch(), before + 1);
    EXPECT_FALSE(session());
    // A failed logout request leaves the session gone too.
    connect();
    sign_in();
    transport->on([](const Sent&) { return FakeTransport::no_reply(); });
    EXPECT_FALSE(connector::chart_status("praxis_1", true).ok);
    EXPECT_FALSE(session());
}

TEST_F(SessionCommands, DisconnectOutcomes) {
    sign_in();
    uint64_t before = connector::login_epoch();
    EXPECT_TRUE(connector::disconnect_connector().ok);
    EXPECT_EQ(connector::login_epoch(), before + 1);
    EXPECT_FALSE(session());
    EXPECT_TRUE(connector::disconnect_connector().ok);  // nothing stored: still fine
    connect();
    // There is a fresh connection to remove here, and the store refuses the removal. Disconnect
    // must report that, since the stored connection is still there.
    store->fail_removes(platform::secret_store::Status::locked);
    EXPECT_EQ(connector::disconnect_connector().error, "Verbindung konnte nicht vergessen werden.");
}

// Even when the store lock is unusable, disconnect raises the epoch by one before it reports the
// error, so a login still in flight is cancelled all the same.
bool disconnect_with_poisoned_store_lock() {
    connector::STORE_LOCK.poison_for_test();
    uint64_t before = connector::login_epoch();
    auto r = connector::disconnect_connector();
    return r.error == "Zugangsspeicher gesperrt." && connector::login_epoch() == before + 1;
}

TEST_F(SessionCommands, DisconnectWithUnusableLocks) {
    // The check runs in a child process, so the poisoned lock ends with it and cannot disturb
    // other tests. The exit code carries the result back: 0 means both conditions held.
    EXPECT_EXIT(std::exit(disconnect_with_poisoned_store_lock() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace session_commands_test
