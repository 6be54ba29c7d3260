// The LAN search and the typed-address check against the test connector's
// discovery responder, across a veth pair between two namespaces that the
// test makes.
#include <gtest/gtest.h>

#include "lan_discovery/engine.hpp"
#include "netns.hpp"

namespace lan_discovery_netns_test {

namespace {

using namespace lan_discovery;
using testsupport::NetnsPair;

const std::string SOURCE = KELVO_SOURCE_DIR;
const std::string RESPONDER = SOURCE + "/tests/connector/discovery.mjs";
const std::string CA = SOURCE + "/tests/native/fixtures/lan_ca.pem";
// The server id that belongs to lan_ca.pem. The protocol test holds the same value, so replacing
// the fixture means changing both.
const std::string CA_ID = "d3727335e4eade224336088257420fb3";

// The test process starts responders in either namespace and runs the search itself inside "a",
// where the workstation is 10.77.0.1. The connector in "b" is 10.77.0.2.
class LanSearch : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running, so no test reaches the null net
        // pointer.
        if (!NetnsPair::available()) GTEST_SKIP() << "needs root and iproute2 for network namespaces";
        net = std::make_unique<NetnsPair>();
    }
    // A responder in "b" (or "a") with the given reply variant.
    std::unique_ptr<testsupport::BackgroundProcess> responder(const std::string& variant, bool in_a = false) {
        const std::vector<std::string> argv = {"node", RESPONDER, "--ca", CA, "--variant", variant};
        auto p = in_a ? net->start_in_a(argv) : net->start_in_b(argv);
        // Waiting for the ready line keeps the probe from going out before anyone listens. This is
        // EXPECT because ASSERT returns without a value and cannot be used in a function that
        // returns one.
        EXPECT_TRUE(p->wait_for("discovery ready")) << "responder did not start";
        return p;
    }
    std::unique_ptr<NetnsPair> net;
};

TEST_F(LanSearch, FindsTheConnectorAcrossTheLanByBroadcast) {
    auto connector = responder("normal");
    const auto found = net->in_a([] { return discover("production"); });
    ASSERT_TRUE(found) << found.error;
    ASSERT_EQ(found.value->size(), 1u);
    EXPECT_EQ((*found.value)[0].endpoint, "https://10.77.0.2:4004");
    EXPECT_EQ((*found.value)[0].server_id, CA_ID);
    // The connector saw one probe, sent by the workstation's interface address.
    bool probed = false;
    // Sender and mode must appear in the same line, otherwise two unrelated lines could satisfy
    // the check together.
    for (const auto& line : connector->lines())
        if (line.find(R"("from":"10.77.0.1")") != std::string::npos &&
            line.find(R"("mode":"production")") != std::string::npos)
            probed = true;
    EXPECT_TRUE(probed);
}

TEST_F(LanSearch, ProbesTheOwnAddressTooAndKeepsOneResultPerServerInArrivalOrder) {
    // A connector on the workstation itself answers both the probe to the
    // interface's own address and the looped-back broadcast; the remote one
    // answers twice. Two servers, two results.
    auto local = responder("normal", /*in_a=*/true);
    auto remote = responder("twice");
    const auto found = net->in_a([] { return discover("production"); });
    ASSERT_TRUE(found) << found.error;
    ASSERT_EQ(found.value->size(), 2u);
    std::vector<std::string> endpoints = {(*found.value)[0].endpoint, (*found.value)[1].endpoint};
    // Which of the two servers answers first is not fixed, so the endpoints are sorted before
    // comparing.
    std::sort(endpoints.begin(), endpoints.end());
    EXPECT_EQ(endpoints, (std::vector<std::string>{"https://10.77.0.1:4004", "https://10.77.0.2:4004"}));
    size_t local_probes = 0;
    // Each matching line adds 1, as the comparison yields a bool. Two probes with only one result
    // for this server show that its answers were merged, not that one probe was missing.
    for (const auto& line : local->lines()) local_probes += line.find("\"probe\"") != std::string::npos;
    EXPECT_EQ(local_probes, 2u) << "one probe to the address, one to the broadcast";
}

TEST_F(LanSearch, ASearchWithoutAPrivateInterfaceSaysSo) {
    // With lan0 down no interface qualifies, which is reported as an error. A search that was sent
    // but got no usable answer succeeds with an empty list instead.
    ASSERT_TRUE(testsupport::ip({"-n", net->a, "link", "set", "lan0", "down"}));
    const auto found = net->in_a([] { return discover("production"); });
    EXPECT_EQ(found.error, "Kein geeignetes privates LAN-Interface gefunden.");
}

// Every broken reply is dropped; the search ends empty at its deadline.
class LanSearchRefuses : public LanSearch, public ::testing::WithParamInterface<const char*> {};

TEST_P(LanSearchRefuses, ABrokenReply) {
    auto connector = responder(GetParam());
    const auto found = net->in_a([] { return discover("production"); });
    ASSERT_TRUE(found) << found.error;
    EXPECT_TRUE(found.value->empty());
    // An empty list alone could also mean that the probe got lost. The responder's line shows that
    // it arrived, and the short wait only covers output that lags behind the finished search.
    EXPECT_TRUE(connector->wait_for("\"probe\"", std::chrono::milliseconds(100))) << "the probe arrived";
}

INSTANTIATE_TEST_SUITE_P(Variants, LanSearchRefuses,
                         ::testing::Values("wrong-nonce", "wrong-mode", "extra-key", "missing-key", "float-port",
                                           "string-port", "foreign-server-id", "upper-server-id", "oversize",
                                           "broken-json", "late"),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so
                             // "wrong-nonce" becomes "wrong_nonce".
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The broadcast search does not tie a reply to the port it probed. The typed check further down
// gets the same responder variant and drops the reply.
TEST_F(LanSearch, AReplyFromAnotherSourcePortStillCountsOnTheLan) {
    auto connector = responder("other-source-port");
    const auto found = net->in_a([] { return discover("production"); });
    ASSERT_TRUE(found) << found.error;
    EXPECT_EQ(found.value->size(), 1u);
}

TEST_F(LanSearch, TypedAddressFindsTheConnector) {
    auto connector = responder("normal");
    // The spaces around the address are deliberate: typed input is trimmed before it is parsed.
    const auto found = net->in_a([] { return discover_at(" 10.77.0.2 ", "production"); });
    ASSERT_TRUE(found) << found.error;
    ASSERT_EQ(found.value->size(), 1u);
    EXPECT_EQ((*found.value)[0].endpoint, "https://10.77.0.2:4004");
}

TEST_F(LanSearch, TypedAddressIgnoresAnotherSourcePort) {
    auto connector = responder("other-source-port");
    const auto found = net->in_a([] { return discover_at("10.77.0.2", "production"); });
    ASSERT_TRUE(found) << found.error;
    // Here the reply must come from the very address and port that were probed. A mismatch counts
    // as no answer, so the call still succeeds with an empty list.
    EXPECT_TRUE(found.value->empty());
}

TEST_F(LanSearch, TypedAddressIgnoresAReplyFromAnotherAddress) {
    // The connector holds a second address; probed there, it answers from
    // its primary one.
    ASSERT_TRUE(net->add_b_address("10.77.0.9"));
    auto connector = responder("normal");
    const auto found = net->in_a([] { return discover_at("10.77.0.9", "production"); });
    ASSERT_TRUE(found) << found.error;
    EXPECT_TRUE(found.value->empty());
    EXPECT_TRUE(connector->wait_for("\"probe\"", std::chrono::milliseconds(100)));
}

TEST_F(LanSearch, TypedAddressAfterTheDeadlineIsEmpty) {
    auto connector = responder("late");
    const auto found = net->in_a([] { return discover_at("10.77.0.2", "production"); });
    ASSERT_TRUE(found) << found.error;
    // Running out of time is not an error. Only a failure to send, as in the next test, produces a
    // message.
    EXPECT_TRUE(found.value->empty());
}

TEST_F(LanSearch, TypedAddressWithoutARouteCannotBeReached) {
    // The address is private and passes the input check, but the namespace has no route to
    // 192.168.50.x. The system's refusal is appended to the message, and no responder is needed.
    const auto found = net->in_a([] { return discover_at("192.168.50.5", "production"); });
    EXPECT_EQ(found.error, "Serveradresse nicht erreichbar. Systemfehler: Network is unreachable.");
}

}  // namespace

}  // namespace lan_discovery_netns_test
