// The same-machine connector, the status command and the saved-connection
// check against the test connector over real TLS on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "connector/check.hpp"
#include "connector/client.hpp"
#include "connector/connection_format.hpp"
#include "connector/local.hpp"
#include "connector/status.hpp"
#include "connector/store.hpp"
#include "run_process.hpp"
#include "scoped_env.hpp"
#include "secret_session.hpp"
#include "test_connector.hpp"

namespace connector_local_test {

namespace {

namespace fs = std::filesystem;
namespace ss = platform::secret_store;
using connector::Connection;
using testsupport::ScopedEnv;
using testsupport::TestConnector;

// The tests rely on kA sorting before kB: candidate tokens are expected in byte order.
const std::string kA = std::string(64, 'a');
const std::string kB = std::string(64, 'b');
// Still 64 hex digits, but in mixed case. The tests expect it back unchanged, so reading a token
// must not fold its case.
const std::string kC = std::string(63, 'c') + "C";
const std::string kLocalHttps = "https://127.0.0.1:4004";
const std::string kPlain = "http://127.0.0.1:4004";

// The 750 ms probes would fail on a loaded test machine; the time-out
// itself is exercised by the hanging health check.
struct Stretched {
    // A member, so the longer time-out lasts as long as the test's Stretched object.
    connector::ScopedProbeTimeoutForTest scope{10000};
};

struct TempDir {
    std::string path;
    TempDir() {
        // mkdtemp writes the generated name over the X characters, so it needs a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/kelvo-pd.XXXXXX";
        path = mkdtemp(tmpl);
    }
    ~TempDir() { fs::remove_all(path); }
    // Creates missing parent directories and replaces an existing file. Binary mode keeps byte
    // order marks and invalid UTF-8 as given, and the temporary stream is closed at the end of the
    // statement, so the content is on disk before the next call reads it.
    void write(const std::string& rel, const std::string& content) const {
        fs::create_directories(fs::path(path + "/" + rel).parent_path());
        std::ofstream(path + "/" + rel, std::ios::binary) << content;
    }
};

// The order matters: local_ca prefers this path and falls back to kCaFile2 when this file is
// absent or skipped.
constexpr const char* kCaFile = "KELVO/Server/recovery/status/connector-ca.pem";
constexpr const char* kCaFile2 = "KELVO/config/connector-ca.pem";
// Unlike the CA files, these two do not shadow each other: the tokens of both become candidates.
constexpr const char* kServiceFile = "KELVO/Server/bootstrap/service.json";
constexpr const char* kServiceFile2 = "KELVO/config/service.json";

// The token is pasted in without JSON escaping, so it must not contain quotes or backslashes.
std::string service_json(const std::string& token) { return R"({"KELVO_CONNECTOR_TOKEN":")" + token + "\"}"; }

// Puts an in-memory secret store in place for the life of the object. store must be declared
// before scope, because members are initialised in declaration order and scope is built from it.
struct FakeStore {
    std::shared_ptr<ss::MemoryStore> store = std::make_shared<ss::MemoryStore>();
    ss::ScopedStore scope{store};
    // Applies no connection rules, so a test can store a record that encodes but is invalid, such
    // as one with the CA "x". The dereference requires a connection that can be encoded.
    void put(const Connection& c) {
        store->set({"de.kelvo.client", "connector-v1"}, *connection_format::encode_connection(c));
    }
    // Parses the stored bytes directly instead of going through connector::stored, so it shows
    // what is in the store even if the record breaks the connection rules.
    std::optional<Connection> get() {
        auto r = store->read({"de.kelvo.client", "connector-v1"});
        if (r.status != ss::Status::ok) return std::nullopt;
        return connection_format::parse_connection(r.secret);
    }
};

// Folds success and failure into one string, so a single comparison covers both and a mismatch
// prints the reason. Four token characters are enough to tell kA from kB.
std::string text_of(const platform::Result<Connection>& r) {
    if (!r) return r.error;
    const auto& c = *r;
    return "connection " + c.endpoint + " " + c.token.substr(0, 4);
}

// Returns the tokens in the order of the logged requests. substr(7) cuts off "Bearer ", which is
// seven characters long.
std::vector<std::string> probe_tokens(TestConnector& c) {
    std::vector<std::string> out;
    for (auto& e : c.requests("POST", "/v1/zanto/chart-status"))
        out.push_back(e["headers"]["authorization"].get<std::string>().substr(7));
    return out;
}

TEST(LocalConnector, FilesBelowProgramData) {
    TempDir pd;
    ScopedEnv env("ProgramData", pd.path);
    EXPECT_EQ(connector::local_ca(), std::nullopt);
    pd.write(kCaFile, std::string(16000, 'x'));  // exactly the limit: skipped
    pd.write(kCaFile2, "second");
    EXPECT_EQ(connector::local_ca(), "second");
    // One byte below the limit, so the preferred file is used again: 15999 bytes pass and 16000 do
    // not.
    pd.write(kCaFile, std::string(15999, 'x'));
    EXPECT_EQ(connector::local_ca()->size(), 15999u);
    pd.write(kCaFile, "\xFF\xFE");  // not UTF-8: skipped
    EXPECT_EQ(connector::local_ca(), "second");
    // mkfifo fails if the path already exists, so the regular file has to go first.
    fs::remove(pd.path + "/" + kCaFile);
    mkfifo((pd.path + "/" + kCaFile).c_str(), 0600);  // never blocks the reader
    EXPECT_EQ(connector::local_ca(), "second");

    FakeStore fake;
    // Three byte order marks in a row must not keep the token from being read.
    pd.write(kServiceFile, "\xEF\xBB\xBF\xEF\xBB\xBF\xEF\xBB\xBF" + service_json(kB));
    pd.write(kServiceFile2, service_json(kA));
    // The result is sorted by token, not by file: kServiceFile holds kB, yet kA from the other
    // file comes first.
    EXPECT_EQ(connector::local_tokens(kLocalHttps), (std::vector<std::string>{kA, kB}));
    // Both files now hold kB, and the duplicate must collapse to one entry, or the same token
    // would be probed twice.
    pd.write(kServiceFile2, service_json(kB));
    fake.put(Connection("https://10.0.0.2:4004", kB, "x", false));
    EXPECT_EQ(connector::local_tokens(kLocalHttps), std::vector<std::string>{kB});  // one candidate
    // A token of the wrong type and one of the wrong length are passed over without an error; the
    // outcome is just an empty list.
    pd.write(kServiceFile2, R"({"KELVO_CONNECTOR_TOKEN":42})");
    pd.write(kServiceFile, R"({"KELVO_CONNECTOR_TOKEN":"short"})");
    EXPECT_TRUE(connector::local_tokens(kLocalHttps).empty());  // the stored record is invalid (CA "x")

    // Shadows the outer setting until the end of the test. With ProgramData unset there are no
    // files to read, so the store is the remaining source.
    ScopedEnv none("ProgramData", std::nullopt);
    EXPECT_EQ(connector::local_ca(), std::nullopt);
    // Stored for the plain address but asked for under the HTTPS one: a local connection's token
    // is a candidate for both.
    fake.put(Connection(kPlain, kC, "", false));
    EXPECT_EQ(connector::local_tokens(kLocalHttps), std::vector<std::string>{kC});
}

TEST(LocalConnector, ServerCheckProvesALiveConnectorAndFindsAnAcceptedToken) {
    Stretched stretched;
    TempDir pd;
    ScopedEnv env("ProgramData", pd.path);
    FakeStore fake;
    // Accepts kB alone, while kA sorts first, so the search has to carry on after a refusal to
    // succeed.
    TestConnector c({"--https", "--tokens", kB});
    pd.write(kCaFile, c.ca_pem());
    pd.write(kServiceFile, service_json(kA));
    pd.write(kServiceFile2, service_json(kB));

    auto found = connector::find_connection(kLocalHttps);
    ASSERT_EQ(text_of(found), "connection " + kLocalHttps + " bbbb");
    EXPECT_EQ(found->ca_pem, c.ca_pem());
    EXPECT_FALSE(found->enrolled_device);
    // Health first, then the tokens in byte order until one is accepted.
    auto log = c.log();
    // One health request plus two token probes; a further entry would mean a repeated or needless
    // request.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0]["path"], "/health");
    EXPECT_EQ(probe_tokens(c), (std::vector<std::string>{kA, kB}));
    EXPECT_EQ(log[1]["body"], R"({"groupId":""})");
    EXPECT_FALSE(fake.get());  // nothing written

    // Neither service file holds kC, so both candidates are refused and the search ends without
    // access.
    c.tokens({kC});
    EXPECT_EQ(text_of(connector::find_connection(kLocalHttps)), connector::kNoLocalAccess);

    // The three kinds of failure are kept apart. Well-formed JSON with the wrong content means
    // another server, a body that is not JSON means an invalid reply, and a bad status, a redirect
    // or a time-out counts as unreachable. The 503 case carries a correct body to show that the
    // status is decisive.
    struct Case {
        const char* scenario;
        std::string_view text;
    } cases[] = {
        {R"({"route":"GET /health","body":{"service":"kelvo-connector","ok":false}})", connector::kNotOurServer},
        {R"({"route":"GET /health","body":{"service":"other","ok":true}})", connector::kNotOurServer},
        {R"({"route":"GET /health","body":[1]})", connector::kNotOurServer},
        {R"({"route":"GET /health","raw":"<html>"})", connector::kServerReplyInvalid},
        {R"({"route":"GET /health","status":503,"body":{"service":"kelvo-connector","ok":true}})",
         connector::kServerUnreachable},
        {R"({"route":"GET /health","status":301,"redirect":"https://127.0.0.1:4004/moved"})",
         connector::kServerUnreachable},
        {R"({"route":"GET /health","hang":true})", connector::kServerUnreachable},
    };
    for (const auto& k : cases) {
        // Clears the requests of the previous case, so that the probe check at the end of the loop
        // sees this case alone.
        c.control("DELETE", "/log");
        c.scenario(k.scenario);
        bool hangs = std::string_view(k.scenario).find("hang") != std::string_view::npos;
        // Overrides the stretched time-out for one pass. The hanging case uses the real limit and
        // so ends soon; the others keep 10 seconds so that a slow machine does not turn their
        // result into a time-out.
        connector::ScopedProbeTimeoutForTest real(hangs ? connector::kProbeTimeoutMs : 10000);
        EXPECT_EQ(text_of(connector::find_connection(kLocalHttps)), k.text) << k.scenario;
        EXPECT_TRUE(probe_tokens(c).empty()) << "no token before the health check passed";
    }
}

TEST(LocalConnector, ServerCheckRefusals) {
    Stretched stretched;
    TempDir pd;
    FakeStore fake;
    {
        ScopedEnv none("ProgramData", std::nullopt);
        // A well-formed LAN address over HTTPS gets as far as the search for a CA and stops there,
        // as no trust file exists.
        EXPECT_EQ(text_of(connector::find_connection("https://192.168.1.4:4004")), connector::kTrustFileMissing);
        // The trailing slash alone makes the endpoint invalid, so the answer changes from a
        // missing trust file to a needed registration. Plain HTTP to a LAN address is refused the
        // same way.
        EXPECT_EQ(text_of(connector::find_connection("https://192.168.1.4:4004/")), connector::kNeedsRegistration);
        EXPECT_EQ(text_of(connector::find_connection("http://192.168.1.4:4004")), connector::kNeedsRegistration);
        // Nothing listens: the plain local check ends quickly.
        EXPECT_EQ(text_of(connector::find_connection(kPlain)), connector::kServerUnreachable);
    }
    ScopedEnv env("ProgramData", pd.path);
    // The content does not matter for the plain address: a local CA file that can be read is
    // enough to rule out HTTP. For the HTTPS address the same text is used as the CA and fails,
    // because it is not a certificate.
    pd.write(kCaFile2, "anything");
    EXPECT_EQ(text_of(connector::find_connection(kPlain)), connector::kHttpsConfigured);
    EXPECT_EQ(text_of(connector::find_connection(kLocalHttps)), connector::kClientConnectionInvalid);

    // A server chained to another CA than the one trusted fails like a dead one.
    TestConnector c({"--https", "--tokens", kA});
    // A genuine certificate is needed here; unusable text would end in kClientConnectionInvalid
    // before a connection is tried.
    auto foreign = testsupport::run_process(
        {"/bin/sh", "-c",
         "d=$(mktemp -d) && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
         "-keyout $d/k -out $d/c -subj /CN=Foreign -days 2 2>/dev/null && cat $d/c && rm -rf $d"});
    pd.write(kCaFile2, foreign.out);
    pd.write(kServiceFile, service_json(kA));
    EXPECT_EQ(text_of(connector::find_connection(kLocalHttps)), connector::kServerUnreachable);
    // The TLS handshake fails before an HTTP request is sent, so neither the health check nor a
    // token reaches the server.
    EXPECT_TRUE(c.log().empty());
    // The stored connection's own CA wins over the local file for its endpoint.
    fake.put(Connection(kLocalHttps, kA, c.ca_pem(), false));
    EXPECT_EQ(text_of(connector::find_connection(kLocalHttps)), "connection " + kLocalHttps + " aaaa");
}

TEST(LocalConnector, PlainHttpNeverCarriesATokenOfAnotherConnector) {
    Stretched stretched;
    TempDir pd;
    ScopedEnv env("ProgramData", pd.path);
    FakeStore fake;
    TestConnector c({"--plain"});
    pd.write(kServiceFile, service_json(kB));
    // The LAN record needs a real CA to be valid. With a dummy text its token would be dropped
    // because the record is invalid, and the test would not show that the token is held back
    // because of its address.
    auto ca = testsupport::run_process(
        {"/bin/sh", "-c",
         "d=$(mktemp -d) && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
         "-keyout $d/k -out $d/c -subj /CN=Lan -days 2 2>/dev/null && cat $d/c && rm -rf $d"});
    fake.put(Connection("https://10.0.0.5:4004", kA, ca.out, true));
    EXPECT_EQ(text_of(connector::find_connection(kPlain)), connector::kNoLocalAccess);
    EXPECT_EQ(probe_tokens(c), std::vector<std::string>{kB});  // the LAN token kA never went out

    // A stored plain local connection's own token may go to the same address.
    c.control("DELETE", "/log");
    // The service file still offers kB, but kA sorts first and is now accepted, so the search
    // stops after one probe and kB is not sent.
    c.tokens({kA});
    fake.put(Connection(kPlain, kA, "", false));
    EXPECT_EQ(text_of(connector::find_connection(kPlain)), "connection " + kPlain + " aaaa");
    EXPECT_EQ(probe_tokens(c), (std::vector<std::string>{kA}));
    for (auto& e : c.log()) EXPECT_EQ(e["scheme"], "http");
}

TEST(ConnectorStatus, AnswersTheStoredConnectionAndUpgradesPlainLocal) {
    Stretched stretched;
    TempDir pd;
    ScopedEnv env("ProgramData", pd.path);
    FakeStore fake;
    // No stored connection is a normal answer, ok with a null value, and not an error.
    EXPECT_EQ(connector::connector_status().value, nullptr);
    EXPECT_TRUE(connector::connector_status().ok);
    EXPECT_EQ(connector::import_connector().value, nullptr);

    // Plain local stored; the connector here now speaks HTTPS and has its CA
    // file; it accepts only another token: nothing changes.
    TestConnector c({"--https", "--tokens", kB});
    pd.write(kCaFile, c.ca_pem());
    // The connector would accept this token, but the entry must not be moved with it: the upgrade
    // depends on the stored token kA, which is refused here.
    pd.write(kServiceFile, service_json(kB));
    fake.put(Connection(kPlain, kA, "", false));
    auto same = connector::connector_status();
    ASSERT_TRUE(same.ok) << same.error;
    // Comparing the dumped text pins the order of the keys as well as their values.
    EXPECT_EQ(same.value.dump(),
              R"({"id":"http://127.0.0.1:4004","name":"Gespeicherter Velquaris-Server","address":"http://127.0.0.1:4004",)"
              R"("local":true,"requiresTrust":false,"certificateChanged":false,"certificateFingerprint":null})");
    EXPECT_EQ(fake.get()->endpoint, kPlain);

    // It accepts the stored token: the entry moves to HTTPS with that CA.
    c.tokens({kA});
    int writes = fake.store->writes();
    // The upgrade has to be saved before it is reported. If the write fails, the command returns
    // kNotSaved and the plain entry stays, so the next call can try again.
    fake.store->fail_writes(ss::Status::failed);
    auto refused = connector::connector_status();
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, connector::kNotSaved);
    fake.store->fail_writes(ss::Status::ok);
    auto moved = connector::connector_status();
    ASSERT_TRUE(moved.ok) << moved.error;
    EXPECT_EQ(moved.value["id"], kLocalHttps);
    EXPECT_EQ(moved.value["address"], kLocalHttps);
    EXPECT_EQ(moved.value["local"], true);
    EXPECT_EQ(*fake.get(), Connection(kLocalHttps, kA, c.ca_pem(), false));
    // The counter includes the refused attempt: one failed write and one successful one.
    EXPECT_EQ(fake.store->writes(), writes + 2);

    // A stored HTTPS connection elsewhere is answered without any request.
    c.control("DELETE", "/log");
    // Only a plain local entry is a candidate for the upgrade, so status answers this one from the
    // store alone, although its connector may be down.
    fake.put(Connection("https://192.168.5.5:4004", kA, c.ca_pem(), true));
    auto lan = connector::connector_status();
    ASSERT_TRUE(lan.ok);
    EXPECT_EQ(lan.value["local"], false);
    EXPECT_TRUE(c.log().empty());

    // Written past put to store a record that has both required fields but breaks the rules. That
    // gives kStoredInvalid, while a store that cannot be read gives kStoredUnreadable.
    fake.store->set({"de.kelvo.client", "connector-v1"}, R"({"endpoint":"x","token":"y"})");
    EXPECT_EQ(connector::connector_status().error, connector::kStoredInvalid);
    fake.store->fail_reads(ss::Status::locked);
    EXPECT_EQ(connector::connector_status().error, connector::kStoredUnreadable);
}

// The --check-saved-connection mode of the real executable, against the real
// keyring and the test connector.
class CheckMode : public ::testing::Test {
protected:
    // Copies the environment anew at each call, so variables the test has set by then reach the
    // child process, and adds the test's own ProgramData.
    testsupport::ProcessResult run_check() {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) env.emplace_back(*e);
        env.push_back("ProgramData=" + pd.path);
        return testsupport::run_process({KELVO_CLIENT_BIN, "--check-saved-connection"}, &env);
    }
    // The outer dereference unwraps the lock's result; the inner optional holds an error text, so
    // nullopt means saved. ASSERT_EQ leaves only this helper, so after a failure the calling test
    // still runs on.
    void save(const Connection& c) {
        ASSERT_EQ(*connector::STORE_LOCK.with([&]() { return connector::save_connection(c); }), std::nullopt);
    }
    TempDir pd;
};

TEST_F(CheckMode, ReportsEachOutcomeWithItsExitCode) {
    KELVO_ONE_BUS_PER_PROCESS();
    testsupport::PrivateKeyring keyring;
    auto r = run_check();
    EXPECT_EQ(r.out, "{\"ok\":false,\"reason\":\"connection_missing\"}\n");
    EXPECT_EQ(r.exit_code, 1);

    std::string ca_pem;
    {
        // Lives in its own block, so the connector is gone when the unreachable case runs while
        // the saved record remains.
        TestConnector c({"--https", "--tokens", kA});
        ca_pem = c.ca_pem();
        save(Connection(kLocalHttps, kA, ca_pem, false));
        r = run_check();
        EXPECT_EQ(r.out, "{\"decoded\":true,\"deviceAccess\":true,\"employeeLogin\":false,\"identityPreserved\":true,"
                         "\"ok\":true,\"tlsVerified\":true}\n");
        EXPECT_EQ(r.exit_code, 0);
        auto seen = c.requests("POST", "/v1/zanto/chart-status");
        // One request per check. Its body also has a null sessionId, which the probes of
        // find_connection do not send.
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0]["body"], R"({"groupId":"","sessionId":null})");
        EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer " + kA);

        c.tokens({kB});
        r = run_check();
        // A refused token still proves the TLS connection, so tlsVerified stays true and
        // deviceAccess alone turns false.
        EXPECT_EQ(r.out, "{\"decoded\":true,\"deviceAccess\":false,\"employeeLogin\":false,\"identityPreserved\":true,"
                         "\"ok\":false,\"tlsVerified\":true}\n");
        EXPECT_EQ(r.exit_code, 1);
    }
    r = run_check();  // the connector is down
    EXPECT_EQ(r.out, "{\"decoded\":true,\"ok\":false,\"reason\":\"connection_unreachable\"}\n");
    EXPECT_EQ(r.exit_code, 1);

    // A locked keyring must be told apart from an empty one, which reports connection_missing.
    keyring.lock();
    r = run_check();
    EXPECT_EQ(r.out, "{\"ok\":false,\"reason\":\"connection_unreadable\"}\n");
    EXPECT_EQ(r.exit_code, 1);
}

TEST_F(CheckMode, PlainLocalNeedsHttpsTrustAndMovesToHttpsWhenTheLocalConnectorOffersIt) {
    KELVO_ONE_BUS_PER_PROCESS();
    testsupport::PrivateKeyring keyring;
    save(Connection(kPlain, kA, "", false));
    // No CA file exists yet, so the record decodes but there is no trust to move it to HTTPS with.
    auto r = run_check();
    EXPECT_EQ(r.out, "{\"decoded\":true,\"identityPreserved\":true,\"ok\":false,\"reason\":"
                     "\"existing_https_trust_required\"}\n");
    EXPECT_EQ(r.exit_code, 1);

    TestConnector c({"--https", "--tokens", kA});
    pd.write(kCaFile, c.ca_pem());
    r = run_check();
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The child process did the upgrade; reading the record here shows that it was really saved.
    auto now = connector::stored();
    ASSERT_TRUE(now.ok() && now->has_value()) << now.error;
    EXPECT_EQ(**now, Connection(kLocalHttps, kA, c.ca_pem(), false));
}

}  // namespace

namespace {

// `make run`'s development connector leaves what an installation leaves, so
// the client finds and pairs with it without any setup; it keeps its token
// and CA across restarts.
TEST(DevelopmentConnector, IsFoundThroughItsProgramDataFilesAndKeepsItsIdentity) {
    Stretched stretched;
    TempDir dir;
    // Stays empty, so the connection can be found only through the files the connector leaves
    // behind.
    FakeStore fake;
    // Declared outside the block to outlive the first connector and be compared with the second.
    std::string token, ca;
    {
        TestConnector dev({"--dev", "--dir", dir.path + "/state"});
        ScopedEnv env("ProgramData", dev.program_data());
        auto found = connector::find_connection(kLocalHttps);
        ASSERT_TRUE(found.ok()) << text_of(found);
        token = found->token;
        ca = found->ca_pem;
        EXPECT_EQ(token, dev.token());
    }
    // The first connector has ended; equal values must therefore come from the shared state
    // directory.
    TestConnector again({"--dev", "--dir", dir.path + "/state"});
    EXPECT_EQ(again.token(), token);
    EXPECT_EQ(again.ca_pem(), ca);
}

}  // namespace

}  // namespace connector_local_test
