// Pending device tokens and device ids, with a clock the test moves.
#include <gtest/gtest.h>

#include "connector/enrollment.hpp"
#include "lan_discovery/protocol.hpp"

namespace enrollment_test {

namespace {

using namespace std::chrono_literals;
using lan_discovery::Clock;

// Runs the token list against a clock that moves only when a test assigns to it. The installed
// function captures the fixture, so TearDown must take it out again before the fixture is
// destroyed.
class PendingTokensTest : public ::testing::Test {
protected:
    // Must be declared before clock, since members are initialised in order of declaration and
    // clock copies it.
    Clock::time_point t0 = Clock::time_point{} + 1000h;
    Clock::time_point clock = t0;
    platform::Guarded<connector::PendingTokens> list;
    void SetUp() override {
        lan_discovery::set_clock_for_test([this] { return clock; });
    }
    void TearDown() override { lan_discovery::set_clock_for_test({}); }
    // Records a failure and returns an empty string when no token is given, so the calling test
    // goes on.
    std::string token(const std::string& id) {
        auto r = connector::token_for_candidate(list, id);
        EXPECT_TRUE(r) << r.error;
        return r ? *r.value : "";
    }
    static std::string id(int n) { return "lan:" + std::string(32, 'a') + ":https://10.0.0." + std::to_string(n) + ":4004"; }
};

TEST_F(PendingTokensTest, RepeatedAttemptsPresentTheSameDeviceForFiveMinutes) {
    const std::string first = token(id(1));
    EXPECT_EQ(first.size(), 64u);
    // The 64 characters are checked as two halves because hex32 judges 32 digits at a time.
    EXPECT_TRUE(lan_discovery::hex32(first.substr(0, 32)) && lan_discovery::hex32(first.substr(32)));
    clock = t0 + 10s;
    EXPECT_EQ(token(id(1)), first);
    clock = t0 + 299s;
    EXPECT_EQ(token(id(1)), first);
    EXPECT_NE(token(id(2)), first) << "another candidate gets its own token";
    // Age counts from creation, not from last use: the token was used again at 299 s and is still
    // replaced at 300 s.
    clock = t0 + 300s;
    const std::string renewed = token(id(1));
    EXPECT_NE(renewed, first);
    // The device id follows the token, so a renewed token also presents a new device.
    EXPECT_NE(connector::device_id(renewed), connector::device_id(first));
}

TEST_F(PendingTokensTest, TheThirtyThirdCandidateWaitsWhileTheOthersKeepTheirTokens) {
    std::vector<std::string> tokens;
    for (int n = 1; n <= 32; ++n) tokens.push_back(token(id(n)));
    const auto refused = connector::token_for_candidate(list, id(33));
    EXPECT_EQ(refused.error, "Zu viele offene Geräteverbindungen. Bitte kurz warten.");
    // Candidates count from 1 and the vector from 0, so candidate 7 is at index 6. The refusal
    // above must not have disturbed it.
    EXPECT_EQ(token(id(7)), tokens[6]);

    // Storing a connection for one candidate frees its place.
    EXPECT_EQ(connector::remove_pending_tokens(list, id(7)), "");
    // This takes the freed place, so the list is full again with 32 entries when the clock moves
    // on.
    EXPECT_TRUE(connector::token_for_candidate(list, id(33)));
    EXPECT_EQ(token(id(8)), tokens[7]);

    // Once they are 300 s old, the list makes room on its next use.
    clock = t0 + 300s;
    EXPECT_TRUE(connector::token_for_candidate(list, id(34)));
}

TEST_F(PendingTokensTest, APoisonedListRefusesEveryUse) {
    list.poison_for_test();
    EXPECT_EQ(connector::token_for_candidate(list, id(1)).error, "Geräteverbindung gesperrt.");
    EXPECT_EQ(connector::remove_pending_tokens(list, id(1)), "Geräteverbindung gesperrt.");
}

TEST(DeviceId, IsTheLowerCaseHashPrefixOfTheTokenAsWritten) {
    EXPECT_EQ(connector::device_id(std::string(64, '0')), "60e05bd1b195af2f94112fa7197a5c88");
    // An upper-case token hashes as written; the id stays lower case.
    std::string upper;
    // Ten times six letters plus four make the 64 characters of a token.
    for (int i = 0; i < 10; ++i) upper += "ABCDEF";
    upper += "ABCD";
    EXPECT_EQ(connector::device_id(upper), "721956cf2ef8b4227b5e76059a15cfb3");
}

}  // namespace

}  // namespace enrollment_test
