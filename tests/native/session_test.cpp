/*
 * Checks the session state beneath the commands: which login replies are accepted, what makes a
 * late reply void, and how the switch permit admits one holder at a time. A login takes a number
 * from raise_login_epoch and later hands it over with the reply and the connection it used; the
 * store step rereads the connection through a callback and installs the session only if neither
 * has changed. The session, epoch and permit are shared by the whole process, so the fixture
 * clears the session first and tests measure epochs against a captured value.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "connector/session.hpp"

namespace session_test {

namespace {

using connector::ConnectionIdentity;
using connector::StoredIdentity;
using nlohmann::json;

const std::string kSid(64, 'a');
// Also 64 hex digits (32 + 32), but in upper case, so it differs from kSid and would reveal an id
// that was lowercased on the way in.
const std::string kSidUpper = std::string(32, 'F') + std::string(32, '0');
const std::string kToken(64, 'b');
const std::string kOtherToken(64, 'c');
const std::string kEndpoint = "https://192.168.1.20:4004";

// The smallest reply the tests rely on as valid: a 64-digit id, authenticated set to true and an
// actor with a group. Failure cases start from it and spoil one part.
json login_reply(const std::string& sid = kSid, const std::string& group = "praxis_1") {
    return json{{"sessionId", sid},
                {"authenticated", true},
                {"actor", {{"groupId", group}, {"userId", "u1"}, {"username", "anna"}}},
                {"practiceChoices", json::array({"praxis_1"})}};
}

ConnectionIdentity conn(std::string endpoint = kEndpoint, std::string token = kToken) {
    return ConnectionIdentity{std::move(endpoint), std::move(token)};
}

// Builds a reader that reports the same connection on each call, which means "nothing changed
// while the login ran". It keeps its own copy, so it may outlive the argument.
connector::StoredIdentityReader still(ConnectionIdentity c) {
    return [c] { return StoredIdentity{c}; };
}

// An unusable lock is recorded as a test failure and then treated as no session, which keeps the
// two levels of optional out of the tests.
std::optional<connector::ChartSession> session_now() {
    auto snap = connector::chart_session_snapshot();
    EXPECT_TRUE(snap.has_value());
    return snap.value_or(std::nullopt);
}

class Session : public ::testing::Test {
protected:
    // Clearing returns an error text only on failure, so an empty result is the good case. Without
    // this step a session from an earlier test would still be there.
    void SetUp() override { ASSERT_FALSE(connector::clear_chart_session()); }
};

TEST_F(Session, StoresValidReplyAndHandsBackReplyWithoutSessionId) {
    uint64_t epoch = connector::raise_login_epoch();
    auto r = connector::store_chart_session_with(login_reply(kSidUpper), conn(), epoch, "praxis_1", still(conn()));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_FALSE(r.value.contains("sessionId"));
    EXPECT_EQ(r.value["actor"]["username"], "anna");
    EXPECT_EQ(r.value["practiceChoices"], nlohmann::ordered_json::array({"praxis_1"}));
    auto s = session_now();
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, connector::ChartSession("praxis_1", kToken, kSidUpper));  // stored as received
}

// With an empty expected group there is nothing to compare, so the reply decides the group. With a
// group given, the two must be equal.
TEST_F(Session, EmptyExpectedGroupTakesTheReplysGroup) {
    uint64_t epoch = connector::raise_login_epoch();
    auto r = connector::store_chart_session_with(login_reply(kSid, "other_group"), conn(), epoch, "", still(conn()));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(session_now()->groupId, "other_group");
}

// Two kinds of refusal are covered: replies that are malformed or do not match, and good replies
// that arrive after the connection or the epoch has changed.
TEST_F(Session, RefusedRepliesLeaveThePreviousSession) {
    uint64_t epoch = connector::raise_login_epoch();
    ASSERT_TRUE(connector::store_chart_session_with(login_reply(), conn(), epoch, "praxis_1", still(conn())).ok);
    const connector::ChartSession before("praxis_1", kToken, kSid);

    // Starts from a valid reply with the other session id, so a case fails for its one edit alone,
    // and a reply accepted by mistake would show up as a changed session.
    auto with = [](auto edit) {
        json r = login_reply(kSidUpper);
        edit(r);
        return r;
    };
    struct Case {
        const char* what;
        json reply;
    };
    const std::vector<Case> invalid = {
        {"63 digits", login_reply(std::string(63, 'a'))},
        {"65 digits", login_reply(std::string(65, 'a'))},
        {"non-hex", login_reply(std::string(63, 'a') + "g")},
        {"sessionId number", with([](json& r) { r["sessionId"] = 5; })},
        {"no sessionId", with([](json& r) { r.erase("sessionId"); })},
        {"other group", login_reply(kSidUpper, "praxis_2")},
        {"group with hyphen", login_reply(kSidUpper, "praxis-1")},
        {"group of 129", login_reply(kSidUpper, std::string(129, 'a'))},
        {"no actor", with([](json& r) { r.erase("actor"); })},
        {"actor not object", with([](json& r) { r["actor"] = "praxis_1"; })},
        {"authenticated false", with([](json& r) { r["authenticated"] = false; })},
        {"authenticated string", with([](json& r) { r["authenticated"] = "true"; })},
        {"no authenticated", with([](json& r) { r.erase("authenticated"); })},
        {"array reply", json::array({login_reply()})},
    };
    for (const auto& c : invalid) {
        auto r = connector::store_chart_session_with(c.reply, conn(), epoch, "praxis_1", still(conn()));
        EXPECT_FALSE(r.ok) << c.what;
        EXPECT_EQ(r.error, "Zanto-Sitzung ungültig.") << c.what;
    }
    // A group of exactly 128 characters is fine for an open login.
    uint64_t e2 = connector::raise_login_epoch();
    EXPECT_TRUE(connector::store_chart_session_with(login_reply(kSid, std::string(128, 'Z')), conn(), e2, "",
                                                    still(conn()))
                    .ok);
    // The open login above replaced the session, so the expected one is installed again under a
    // new epoch before the next table runs.
    e2 = connector::raise_login_epoch();
    ASSERT_TRUE(connector::store_chart_session_with(login_reply(), conn(), e2, "praxis_1", still(conn())).ok);

    struct Moved {
        const char* what;
        uint64_t epoch;
        connector::StoredIdentityReader reread;
        const char* error;
    };
    // Each row changes one condition and has its own text. A failed reread passes the store's
    // error on, a vanished connection and a different one are told apart, and e2 - 1 stands for a
    // login that a newer one has overtaken.
    const std::vector<Moved> moved = {
        {"connection gone", e2, [] { return StoredIdentity{}; }, "Verbindung geändert."},
        {"store error", e2, [] { return StoredIdentity{std::string("Zugangsspeicher gesperrt.")}; },
         "Zugangsspeicher gesperrt."},
        {"other token", e2, still(conn(kEndpoint, kOtherToken)), "Verbindung geändert. Erneut anmelden."},
        {"other endpoint", e2, still(conn("https://10.0.0.2:4004")), "Verbindung geändert. Erneut anmelden."},
        {"epoch moved", e2 - 1, still(conn()), "Anmeldung wurde abgebrochen. Erneut anmelden."},
    };
    for (const auto& m : moved) {
        auto r = connector::store_chart_session_with(login_reply(kSidUpper), conn(), m.epoch, "praxis_1", m.reread);
        EXPECT_EQ(r.error, m.error) << m.what;
        EXPECT_EQ(*session_now(), before) << m.what;
    }
}

// Shows what identifies a session: token, group, id and epoch. Forgetting it also raises the epoch
// by one, so the number held by an earlier login no longer matches.
TEST_F(Session, ForgetRaisesEpochFirstAndClears) {
    uint64_t epoch = connector::raise_login_epoch();
    ASSERT_TRUE(connector::store_chart_session_with(login_reply(), conn(), epoch, "praxis_1", still(conn())).ok);
    // The outer optional says whether the lock could be read, the inner one whether an id fits. A
    // foreign token or group therefore gives a filled outer optional with an empty inner one.
    EXPECT_EQ(connector::session_id_for(kToken), std::optional<std::optional<std::string>>(kSid));
    EXPECT_EQ(connector::session_id_for(kOtherToken), std::optional<std::optional<std::string>>(std::optional<std::string>()));
    EXPECT_EQ(connector::session_id_for(kToken, "praxis_2"), std::optional<std::optional<std::string>>(std::optional<std::string>()));
    EXPECT_TRUE(connector::session_unchanged(epoch, kToken, kSid));
    // An empty result means success here; a text would be the error.
    EXPECT_FALSE(connector::forget_chart_session());
    EXPECT_EQ(connector::login_epoch(), epoch + 1);
    EXPECT_FALSE(session_now());
    EXPECT_FALSE(connector::session_unchanged(epoch, kToken, kSid));
}

// The permit is tied to the lifetime of its object: taking it never blocks, moving it passes it
// on, and destroying the last holder gives it back.
TEST_F(Session, SwitchPermitIsTriedNeverWaitedAndComesBack) {
    {
        auto first = connector::try_switch_permit();
        ASSERT_TRUE(first);
        EXPECT_FALSE(connector::try_switch_permit());
        auto moved = std::move(*first);
        // Destroying the emptied source must not release the permit, or a second holder could get
        // in while "moved" still has it.
        first.reset();  // the moved-from permit gives nothing back
        EXPECT_FALSE(connector::try_switch_permit());
    }
    // The block above has ended and destroyed "moved", so the permit is free again.
    EXPECT_TRUE(connector::try_switch_permit());
    // Many contenders at once: exactly one wins each round.
    for (int round = 0; round < 20; ++round) {
        std::atomic<int> winners{0};
        std::atomic<bool> go{false};
        // The winner's permit is kept here until all threads have joined. If it were dropped
        // inside the thread, a slower contender could win as well and the count would exceed 1.
        // Each thread writes only its own slot, so no lock is needed.
        std::vector<std::optional<connector::SwitchPermit>> held(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                if (auto p = connector::try_switch_permit()) {
                    ++winners;
                    held[i].emplace(std::move(*p));
                }
            });
        // The threads spin until this flag is set, so they compete at nearly the same moment and
        // not in the order they were created.
        go = true;
        for (auto& t : threads) t.join();
        EXPECT_EQ(winners.load(), 1);
    }
}

// A login whose reply arrives after a disconnect never installs a session,
// however the two interleave.
TEST_F(Session, LoginRacingForgetNeverLeavesAStaleSession) {
    for (int round = 0; round < 200; ++round) {
        ASSERT_FALSE(connector::clear_chart_session());
        // Taken before either thread starts, as a real login takes its number before sending. If
        // the forget runs first, the current epoch is already one higher and the store is refused.
        uint64_t epoch = connector::raise_login_epoch();
        std::atomic<bool> go{false};
        // A plain bool is enough: it is written by the login thread and read only after join().
        bool stored = false;
        std::thread login([&] {
            while (!go.load()) std::this_thread::yield();
            stored = connector::store_chart_session_with(login_reply(), conn(), epoch, "praxis_1", still(conn())).ok;
        });
        std::thread disconnect([&] {
            while (!go.load()) std::this_thread::yield();
            EXPECT_FALSE(connector::forget_chart_session());
        });
        go = true;
        login.join();
        disconnect.join();
        // Either the login came first (then the disconnect cleared it) or it
        // was refused: in no order does a session survive.
        EXPECT_FALSE(session_now()) << "round " << round << " stored " << stored;
    }
}

TEST(SessionPoisoned, LockUnusableGivesFixedTextsAndEpochStillRises) {
    // Runs in a child process because the poisoned lock would break every later session test. The
    // flag gathers all checks, and only exit code 0 passes.
    EXPECT_EXIT(
        {
            connector::CHART_SESSION.poison_for_test();
            uint64_t before = connector::login_epoch();
            bool ok = connector::forget_chart_session() == std::optional<std::string>("Zanto-Sitzung gesperrt.");
            ok = ok && connector::login_epoch() == before + 1;
            auto r = connector::store_chart_session_with(login_reply(), conn(), connector::login_epoch(), "praxis_1",
                                                         still(conn()));
            ok = ok && r.error == "Zanto-Sitzung gesperrt.";
            ok = ok && !connector::chart_session_snapshot() && !connector::session_id_for(kToken);
            ok = ok && !connector::session_unchanged(connector::login_epoch(), kToken, kSid);
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A scope id has 1 to 128 characters from ASCII letters, digits and underscore. The hyphen is
// allowed only when the second argument is true.
TEST(ScopeIds, Rules) {
    EXPECT_TRUE(connector::valid_scope_id("A_z09"));
    EXPECT_TRUE(connector::valid_scope_id(std::string(128, 'x')));
    EXPECT_FALSE(connector::valid_scope_id(std::string(129, 'x')));
    EXPECT_FALSE(connector::valid_scope_id(""));
    EXPECT_FALSE(connector::valid_scope_id("a-b"));
    EXPECT_TRUE(connector::valid_scope_id("a-b", true));
    EXPECT_FALSE(connector::valid_scope_id("ä"));
    EXPECT_FALSE(connector::valid_scope_id("a b"));
}

}  // namespace

}  // namespace session_test
