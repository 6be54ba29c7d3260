// Discovery and pairing end to end: the test connector (HTTPS, discovery on
// UDP 4005, enrollment with its approval switch) runs in namespace "b", the
// client's commands run in namespace "a", across a veth pair the test makes.
#include <gtest/gtest.h>

#include <filesystem>

#include "connector/client.hpp"
#include "connector/connection_format.hpp"
#include "connector/pairing.hpp"
#include "connector/discovery_commands.hpp"
#include "netns.hpp"
#include "connector/local.hpp"
#include "platform/secret_store.hpp"
#include "scoped_env.hpp"
#include "test_connector.hpp"

namespace pairing_netns_test {

namespace {

namespace ss = platform::secret_store;
using connector::Connection;
using testsupport::NetnsPair;
using testsupport::TestConnector;

// Each test drives both sides from one process: calls wrapped in in_a act as the workstation,
// calls wrapped in in_b act as the server. The two meet on the network of the veth pair, while the
// secret store stays in memory, where stored() can look at it directly.
class Pairing : public ::testing::Test {
protected:
    // The order matters: private_network() has to run on this thread before the pair exists and
    // before start_connector first uses the helper inside "b".
    void SetUp() override {
        // GTEST_SKIP returns from SetUp at once, so net stays null. TearDown still runs after a
        // skip, and gets by because connector_ is null as well.
        if (!NetnsPair::available()) GTEST_SKIP() << "needs root and iproute2 for network namespaces";
        // The test connector helper moves the first thread that uses it into a
        // namespace of its own; let that be this one, not the one of "b".
        testsupport::private_network();
        net = std::make_unique<NetnsPair>();
    }
    // The connector was started inside "b", so it is also shut down there, while the pair still
    // exists. Tests that replace it midway do the same by hand.
    void TearDown() override {
        if (connector_) net->in_b([&] { connector_.reset(); return 0; });
    }
    // A connector in "b" that answers on every address "b" gets.
    void start_connector(const std::string& dir) {
        // in_b hands back what the callable returns, so a callable with nothing to report returns
        // 0.
        net->in_b([&] {
            connector_ = std::make_unique<TestConnector>(std::vector<std::string>{
                "--host", "0.0.0.0", "--https", "--san-ips", "10.77.0.2,10.77.0.3", "--discovery", "normal", "--dir",
                dir});
            return 0;
        });
    }
    // Goes to the connector's control side from within "b". The tests use it to switch discovery
    // and enrollment behaviour or to replace the accepted tokens while the connector keeps
    // running.
    nlohmann::json control(const std::string& method, const std::string& path, const std::string& body = "") {
        return net->in_b([&] { return connector_->control(method, path, body); });
    }
    std::vector<nlohmann::json> requests(const std::string& method, const std::string& path) {
        return net->in_b([&] { return connector_->requests(method, path); });
    }
    // EXPECT does not stop the test, so after a failed search the caller goes on with whatever
    // r.value holds. Tests that index the result rely on the search having found something.
    nlohmann::ordered_json search() {
        auto r = net->in_a([] { return connector::discover_connectors(); });
        EXPECT_TRUE(r.ok) << r.error;
        return r.value;
    }
    // Folds both outcomes into one string: the candidate as JSON on success, the German error text
    // otherwise. Tests that expect success parse the string, and an error text then makes the
    // parse throw and the test fail.
    std::string connect(const std::string& id, bool trust = false, std::optional<std::string> replace = {}) {
        auto r = net->in_a([&] { return connector::connect_connector(id, trust, replace); });
        return r.ok ? r.value.dump() : r.error;
    }
    // Reads the record under the service and account names that the client uses. Each read status
    // other than ok becomes nullopt, so an absent record and a failed read look the same here.
    std::optional<Connection> stored() {
        auto r = store->read({"de.kelvo.client", "connector-v1"});
        if (r.status != ss::Status::ok) return std::nullopt;
        return connection_format::parse_connection(r.secret);
    }
    // mkdtemp writes the final name into its argument, which is why the template is a local array
    // and not a literal. The folder is noted in dirs, so it outlives the connector and goes away
    // with the fixture.
    std::string temp_dir() {
        char tmpl[] = "/tmp/kelvo-pairing.XXXXXX";
        dirs.emplace_back(mkdtemp(tmpl));
        return dirs.back();
    }
    // Runs after TearDown, when the connector that used these folders has already been stopped.
    ~Pairing() override {
        for (const auto& d : dirs) std::filesystem::remove_all(d);
    }

    std::shared_ptr<ss::MemoryStore> store = std::make_shared<ss::MemoryStore>();
    // Takes the store above it as its initializer, so the two must stay in this order. While it
    // lives, the client's commands work on the memory store that stored() reads.
    ss::ScopedStore store_scope{store};
    std::unique_ptr<NetnsPair> net;
    std::unique_ptr<TestConnector> connector_;
    std::vector<std::string> dirs;
};

// Walks the whole first pairing once: search, refusal without trust, enrollment, use of the new
// token, and then a second search that sees the stored connection.
TEST_F(Pairing, SearchTrustEnrollAndStore) {
    start_connector(temp_dir());
    const auto found = search();
    ASSERT_EQ(found.size(), 1u) << found.dump();
    const auto& candidate = found[0];
    EXPECT_EQ(candidate["name"], "Velquaris im Praxisnetz");
    EXPECT_EQ(candidate["address"], "https://10.77.0.2:4004");
    EXPECT_EQ(candidate["requiresTrust"], true);
    EXPECT_EQ(candidate["certificateChanged"], false);
    const std::string id = candidate["id"];

    // Trust is checked before enrollment, so the refusal must leave no enroll request at the
    // connector.
    EXPECT_EQ(connect(id), "Bitte diesem Server einmal ausdrücklich vertrauen.");
    EXPECT_TRUE(requests("POST", "/v1/devices/enroll").empty());

    const auto answer = nlohmann::json::parse(connect(id, true));
    EXPECT_EQ(answer["id"], "https://10.77.0.2:4004");
    EXPECT_EQ(answer["name"], "Velquaris Praxisserver");
    const auto saved = stored();
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->enrolled_device);
    // What gets pinned is the CA itself, and later connections are checked against this stored
    // copy.
    EXPECT_EQ(saved->ca_pem, connector_->ca_pem());
    EXPECT_EQ(requests("POST", "/v1/devices/enroll").size(), 1u);

    // The enrolled token opens the connector, over the pinned CA.
    auto client = *connector::connection_http(*saved);
    auto status = net->in_a([&] { return client.post_json("/v1/zanto/chart-status", saved->token, "{}"); });
    EXPECT_EQ(status.response.status, 200);

    // Searched again, the stored server needs no trust.
    EXPECT_EQ(search()[0]["requiresTrust"], false);

    // A reply naming another server id is dropped and never enters the
    // cache: the search that got it leaves nothing to connect to.
    control("POST", "/data", R"({"feature":"discovery","value":{"variant":"foreign-server-id"}})");
    EXPECT_TRUE(search().empty());
    // This id connected a moment ago, so the refusal shows that the empty search also replaced the
    // earlier entry.
    EXPECT_EQ(connect(id, true), "Serversuche abgelaufen. Bitte erneut suchen.");
}

// In manual mode the connector holds a device back until its id is on the approved list. The
// client must therefore keep its pending token between attempts, or the approval would be for a
// device that never asks again.
TEST_F(Pairing, ManualApprovalAcceptsTheSameDeviceOnALaterAttempt) {
    start_connector(temp_dir());
    control("POST", "/data", R"({"feature":"enrollment","value":{"mode":"manual"}})");
    const std::string id = search()[0]["id"];
    EXPECT_EQ(connect(id, true), "Geräteverbindung nicht bestätigt.");
    const auto first = requests("POST", "/v1/devices/enroll");
    ASSERT_EQ(first.size(), 1u);
    // The id is taken from the request body as the connector received it, since that is what an
    // administrator would approve.
    const std::string device = nlohmann::json::parse(first[0]["body"].get<std::string>())["deviceId"];

    control("POST", "/data",
            nlohmann::json{{"feature", "enrollment"}, {"value", {{"mode", "manual"}, {"approved", {device}}}}}.dump());
    EXPECT_EQ(nlohmann::json::parse(connect(id, true))["name"], "Velquaris Praxisserver");
    const auto both = requests("POST", "/v1/devices/enroll");
    ASSERT_EQ(both.size(), 2u);
    // The body carries both device id and token, so equal bodies prove that the second attempt
    // reused the first one's token.
    EXPECT_EQ(both[0]["body"], both[1]["body"]);
    EXPECT_TRUE(stored()->enrolled_device);

    // With no accepted tokens left and enrollment refusing, reconnecting to a server that is
    // already stored must report the refusal and not an old success.
    control("POST", "/data", R"({"feature":"enrollment","value":{"mode":"refuse"}})");
    control("POST", "/tokens", R"({"tokens":[]})");
    EXPECT_EQ(connect(id, true), "Geräteverbindung abgelehnt. Connectorstatus und Geräteanzahl prüfen.");
}

// Replacing a pinned CA takes trust and the exact new fingerprint together. Each near miss below
// lacks one part, and none may touch the stored connection.
TEST_F(Pairing, AChangedCertificateNeedsTheExactFingerprint) {
    const std::string first_dir = temp_dir();
    start_connector(first_dir);
    ASSERT_EQ(nlohmann::json::parse(connect(search()[0]["id"], true))["name"], "Velquaris Praxisserver");
    const auto before = stored();

    // The same address now presents another CA.
    net->in_b([&] { connector_.reset(); return 0; });
    // A fresh folder makes the new connector create its own CA; reusing first_dir would not give
    // the changed certificate this test needs.
    start_connector(temp_dir());
    const std::string new_ca = connector_->ca_pem();
    ASSERT_NE(new_ca, before->ca_pem);
    const auto found = search();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["certificateChanged"], true);
    EXPECT_EQ(found[0]["requiresTrust"], true);
    // The search result supplies the fingerprint that the user has to confirm, and the same string
    // is later passed back as the replace argument.
    const std::string fingerprint = found[0]["certificateFingerprint"];
    EXPECT_EQ(fingerprint, connector::ca_fingerprint(new_ca));
    const std::string id = found[0]["id"];

    std::string lower = fingerprint;
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(ch));
    const std::string changed =
        "Das Serverzertifikat hat sich geändert. Verbindung gesperrt; bitte durch Ihre IT prüfen lassen.";
    // The three attempts in turn: trust without a fingerprint, trust with the fingerprint in lower
    // case, and the right fingerprint without trust.
    EXPECT_EQ(connect(id, true), changed);
    EXPECT_EQ(connect(id, true, lower), changed);
    EXPECT_EQ(connect(id, false, fingerprint), changed);
    EXPECT_EQ(*stored(), *before);

    EXPECT_EQ(nlohmann::json::parse(connect(id, true, fingerprint))["name"], "Velquaris Praxisserver");
    EXPECT_EQ(stored()->ca_pem, new_ca);
    EXPECT_NE(stored()->token, before->token) << "a new device was enrolled";
}

// A server is recognised by its id and CA and not by its address, so an enrolled workstation may
// follow it without asking for trust again.
TEST_F(Pairing, AnEnrolledWorkstationFollowsItsServerToANewAddress) {
    start_connector(temp_dir());
    ASSERT_EQ(nlohmann::json::parse(connect(search()[0]["id"], true))["id"], "https://10.77.0.2:4004");
    const auto before = stored();

    ASSERT_TRUE(net->move_b("10.77.0.2", "10.77.0.3"));
    const auto found = search();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]["address"], "https://10.77.0.3:4004");
    EXPECT_EQ(found[0]["requiresTrust"], false);
    // Connecting without the trust flag is the point here: the stored enrollment stands in for the
    // confirmation.
    EXPECT_EQ(nlohmann::json::parse(connect(found[0]["id"]))["id"], "https://10.77.0.3:4004");
    // Only the endpoint may differ from before. Token, CA and the enrolled flag are carried over.
    EXPECT_EQ(*stored(), Connection("https://10.77.0.3:4004", before->token, before->ca_pem, true));
    EXPECT_EQ(requests("POST", "/v1/devices/enroll").size(), 1u) << "no second device";

    // Moved back, but the connector no longer knows the device.
    control("POST", "/tokens", R"({"tokens":[]})");
    // To the client this is another move, from .3 back to .2, so it must first check its device
    // access. The emptied token list makes that check fail, and the stored endpoint stays at .3.
    ASSERT_TRUE(net->move_b("10.77.0.3", "10.77.0.2"));
    const std::string id = search()[0]["id"];
    EXPECT_EQ(connect(id), "Geräteverbindung abgelehnt. Connectorstatus und Geräteanzahl prüfen.");
    EXPECT_EQ(stored()->endpoint, "https://10.77.0.3:4004");
}

// A typed address is asked directly, and its answer goes into the same cache as a search result,
// so its id can be handed to connect.
TEST_F(Pairing, TypedAddressIsRememberedForConnecting) {
    start_connector(temp_dir());
    auto r = net->in_a([] { return connector::discover_connector_at("10.77.0.2"); });
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.value.size(), 1u);
    EXPECT_EQ(r.value[0]["name"], "Velquaris an Ihrer Serveradresse");
    EXPECT_EQ(nlohmann::json::parse(connect(r.value[0]["id"], true))["name"], "Velquaris Praxisserver");
    // Silence from an address is an empty list and not an error; only the caller can tell whether
    // that matters.
    auto none = net->in_a([] { return connector::discover_connector_at("10.77.0.77"); });
    ASSERT_TRUE(none.ok) << none.error;
    EXPECT_TRUE(none.value.empty());

    // A reply from another source port, or one after the deadline, is no answer.
    for (const char* variant : {"other-source-port", "late"}) {
        // Both variants still send a reply, so an empty result shows that the client dropped it
        // and not that nothing came.
        control("POST", "/data", nlohmann::json{{"feature", "discovery"}, {"value", {{"variant", variant}}}}.dump());
        auto ignored = net->in_a([] { return connector::discover_connector_at("10.77.0.2"); });
        ASSERT_TRUE(ignored.ok) << ignored.error;
        EXPECT_TRUE(ignored.value.empty()) << variant;
    }
}

TEST_F(Pairing, TheConnectorOnThisMachineComesFirstThenTheLanInArrivalOrder) {
    start_connector(temp_dir());
    // A second connector on the workstation itself (namespace "a"), found
    // through the files its installation left, not through discovery.
    connector::ScopedProbeTimeoutForTest stretched(10000);
    std::unique_ptr<TestConnector> here;
    net->in_a([&] {
        here = std::make_unique<TestConnector>(std::vector<std::string>{"--dev", "--dir", temp_dir()});
        return 0;
    });
    // The variable holds for the whole process, so the search in "a" finds the CA and token files
    // of this second connector through it.
    testsupport::ScopedEnv program_data("ProgramData", here->program_data());
    const auto found = search();
    // Stopped in "a", where it was started, and ahead of the ASSERT, which would otherwise leave
    // the test with the connector still running.
    net->in_a([&] { here.reset(); return 0; });
    ASSERT_EQ(found.size(), 2u) << found.dump();
    // The dump also pins the order of the fields. The local connector needs no trust although
    // nothing is stored yet.
    EXPECT_EQ(found[0].dump(),
              R"({"id":"https://127.0.0.1:4004","name":"Velquaris auf diesem PC","address":"https://127.0.0.1:4004",)"
              R"("local":true,"requiresTrust":false,"certificateChanged":false,"certificateFingerprint":null})");
    EXPECT_EQ(found[1]["name"], "Velquaris im Praxisnetz");
    EXPECT_EQ(found[1]["address"], "https://10.77.0.2:4004");
}

}  // namespace

}  // namespace pairing_netns_test
