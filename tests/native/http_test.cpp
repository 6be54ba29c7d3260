#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/http.hpp"
#include "run_process.hpp"
#include "scoped_env.hpp"
#include "test_connector.hpp"

namespace http_test {

namespace {

namespace http = platform::http;

const std::string kToken(64, 'a');

http::TlsConfig pinned(std::string pem) { return {http::Trust::pinned, std::move(pem)}; }

http::Request get(std::string url, long timeout_ms = 5000) {
    http::Request r;
    r.url = std::move(url);
    r.timeout_ms = timeout_ms;
    return r;
}

// A CA of its own, unrelated to the test connector's.
std::string foreign_ca_pem() {
    auto r = testsupport::run_process(
        {"/bin/sh", "-c",
         "d=$(mktemp -d) && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
         "-keyout $d/k -out $d/c -subj /CN=Foreign -days 2 2>/dev/null && cat $d/c && rm -rf $d"});
    return r.out;
}

using testsupport::ScopedEnv;

TEST(Http, PinnedClientTalksTlsToTheConnectorAndIgnoresProxySettings) {
    testsupport::TestConnector connector({"--https", "--tokens", kToken});
    // A proxy that does not exist: were it used, every request would fail.
    ScopedEnv p1("https_proxy", "http://127.0.0.1:9"), p2("HTTPS_PROXY", "http://127.0.0.1:9"),
        p3("ALL_PROXY", "http://127.0.0.1:9"), p4("all_proxy", "http://127.0.0.1:9");
    http::Client client(pinned(connector.ca_pem()));

    auto health = client.send(get("https://127.0.0.1:4004/health"));
    ASSERT_TRUE(health.ok()) << health.detail;
    EXPECT_EQ(health.response.status, 200);
    EXPECT_EQ(nlohmann::json::parse(health.response.body)["service"], "kelvo-connector");
    EXPECT_EQ(health.response.header("Content-Type"), "application/json");

    http::Request post;
    post.method = "POST";
    post.url = "https://127.0.0.1:4004/v1/zanto/chart-status";
    post.headers = {{"Authorization", "Bearer " + kToken}, {"Content-Type", "application/json"}};
    post.body = R"({"groupId":""})";
    auto status = client.send(post);
    ASSERT_TRUE(status.ok()) << status.detail;
    EXPECT_EQ(status.response.status, 200);
    auto seen = connector.requests("POST", "/v1/zanto/chart-status");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["body"], R"({"groupId":""})");
    EXPECT_EQ(seen[0]["headers"]["authorization"], "Bearer " + kToken);
    EXPECT_EQ(seen[0]["scheme"], "https");
}

TEST(Http, ServerChainedToAnotherCaFailsTheHandshake) {
    testsupport::TestConnector connector({"--https"});
    auto result = http::Client(pinned(foreign_ca_pem())).send(get("https://127.0.0.1:4004/health"));
    EXPECT_EQ(result.error, http::Error::tls) << result.detail;
    EXPECT_TRUE(connector.log().empty());  // no request got through
}

TEST(Http, OnlyTheFirstCertificateOfThePinnedTextIsTrusted) {
    testsupport::TestConnector connector({"--https"});
    const std::string own = connector.ca_pem(), foreign = foreign_ca_pem();
    auto first_own = http::Client(pinned(own + foreign)).send(get("https://127.0.0.1:4004/health"));
    EXPECT_TRUE(first_own.ok()) << first_own.detail;
    auto second_own = http::Client(pinned(foreign + own)).send(get("https://127.0.0.1:4004/health"));
    EXPECT_EQ(second_own.error, http::Error::tls) << second_own.detail;
    EXPECT_EQ(connector.requests("GET", "/health").size(), 1u);
}

TEST(Http, RedirectIsReturnedAndItsTargetNeverContacted) {
    testsupport::TestConnector connector({"--https"});
    connector.scenario(R"({"route":"GET /health","redirect":"https://127.0.0.1:4004/elsewhere","status":302})");
    auto result = http::Client(pinned(connector.ca_pem())).send(get("https://127.0.0.1:4004/health"));
    ASSERT_TRUE(result.ok()) << result.detail;
    EXPECT_EQ(result.response.status, 302);
    EXPECT_EQ(result.response.header("location"), "https://127.0.0.1:4004/elsewhere");
    EXPECT_TRUE(connector.requests("GET", "/elsewhere").empty());
}

TEST(Http, TimeOutsCapsAndSinks) {
    testsupport::TestConnector connector({"--https"});
    http::Client client(pinned(connector.ca_pem()));

    connector.scenario(R"({"route":"GET /hang","hang":true})");
    EXPECT_EQ(client.send(get("https://127.0.0.1:4004/hang", 300)).error, http::Error::timeout);

    connector.scenario(R"({"route":"GET /big","oversize":20000})");
    auto capped = get("https://127.0.0.1:4004/big");
    capped.max_body = 1000;
    EXPECT_EQ(client.send(capped).error, http::Error::too_large);

    std::string streamed;
    auto sink = get("https://127.0.0.1:4004/big");
    sink.max_body = 30000;
    sink.sink = [&](const char* d, size_t n) {
        streamed.append(d, n);
        return true;
    };
    auto result = client.send(sink);
    ASSERT_TRUE(result.ok()) << result.detail;
    EXPECT_EQ(streamed.size(), 20000u);
    EXPECT_TRUE(result.response.body.empty());

    sink.sink = [](const char*, size_t) { return false; };
    EXPECT_EQ(client.send(sink).error, http::Error::aborted);

    EXPECT_EQ(client.send(get("https://127.0.0.1:4009/health")).error, http::Error::connect);
}

TEST(Http, PlainHttpReachesOnlyTheLocalConnector) {
    testsupport::TestConnector connector({"--plain"});
    http::Client plain({http::Trust::plain_local, ""});
    auto ok = plain.send(get("http://127.0.0.1:4004/health"));
    ASSERT_TRUE(ok.ok()) << ok.detail;
    EXPECT_EQ(ok.response.status, 200);

    for (const char* url : {"http://127.0.0.1:4005/health", "http://localhost:4004/health",
                            "http://127.0.0.1:40040/health", "http://127.0.0.1:4004@10.0.0.1/health",
                            "https://127.0.0.1:4004/health", "http://127.0.0.1:4004/a b", "http://10.0.0.1:4004/"})
        EXPECT_EQ(plain.send(get(url)).error, http::Error::invalid_request) << url;

    // HTTPS modes never speak plain HTTP.
    EXPECT_EQ(http::Client(pinned(connector.ca_pem() + "x")).send(get("http://127.0.0.1:4004/health")).error,
              http::Error::invalid_request);
    EXPECT_EQ(http::Client({http::Trust::system, ""}).send(get("http://127.0.0.1:4004/health")).error,
              http::Error::invalid_request);
    auto put = get("http://127.0.0.1:4004/health");
    put.method = "PUT";
    EXPECT_EQ(plain.send(put).error, http::Error::invalid_request);
    auto injected = get("http://127.0.0.1:4004/health");
    injected.headers = {{"X-A", "b\r\nX-Evil: 1"}};
    EXPECT_EQ(plain.send(injected).error, http::Error::invalid_request);
    EXPECT_EQ(connector.log().size(), 1u);
}

TEST(Http, PemLoaderAcceptsCertificatesOnly) {
    std::string ca = foreign_ca_pem();
    EXPECT_TRUE(http::pem_certificates_valid(ca));
    EXPECT_TRUE(http::pem_certificates_valid(ca + ca));
    EXPECT_FALSE(http::pem_certificates_valid(""));
    EXPECT_FALSE(http::pem_certificates_valid("not a certificate"));
    std::string broken = ca;
    broken[broken.size() / 2] = '*';
    EXPECT_FALSE(http::pem_certificates_valid(broken));
    EXPECT_FALSE(http::pem_certificates_valid(ca + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

// A text that passed is not decoded again; every other text still is, even
// one that differs from it in a single character or only by its end.
TEST(Http, PemLoaderAnswersForTheExactTextOnly) {
    const std::string ca = foreign_ca_pem();
    std::string altered = ca;
    altered[altered.size() / 2] = '*';
    const std::string cut = ca.substr(0, ca.size() - 30);
    const std::string longer = ca + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(http::pem_certificates_valid(ca));
        EXPECT_FALSE(http::pem_certificates_valid(altered));
        EXPECT_TRUE(http::pem_certificates_valid(ca));
        EXPECT_FALSE(http::pem_certificates_valid(cut));
        EXPECT_TRUE(http::pem_certificates_valid(ca));
        EXPECT_FALSE(http::pem_certificates_valid(longer));
        EXPECT_FALSE(http::pem_certificates_valid(ca.substr(0, ca.size() / 2)));
    }
}

// The pinned client must not trust the platform store, even when that store
// holds the server's CA: run in a private mount namespace whose
// /etc/ssl/certs holds only the test connector's CA.
TEST(Http, PinnedClientIgnoresThePlatformTrustStore) {
    if (getenv("KELVO_FAKE_TRUST_CHILD")) {
        std::string url = "https://127.0.0.1:4004/health";
        // The platform store works: the system-trust client reaches the server ...
        auto system = http::Client({http::Trust::system, ""}).send(get(url));
        ASSERT_TRUE(system.ok()) << system.detail;
        // ... and the pinned client with another CA still refuses it.
        EXPECT_EQ(http::Client(pinned(getenv("KELVO_FOREIGN_CA"))).send(get(url)).error, http::Error::tls);
        return;
    }
    if (geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace";
    testsupport::TestConnector connector({"--https"});
    std::string dir = connector.ready()["dir"].get<std::string>() + "/fake-certs";
    std::string script =
        "set -e; mkdir -p '" + dir + "'; cp '" + connector.ready()["caPath"].get<std::string>() + "' '" + dir +
        "/ca-certificates.crt'; h=$(openssl x509 -hash -noout -in '" + dir + "/ca-certificates.crt'); cp '" +
        dir + "/ca-certificates.crt' '" + dir + "/'$h.0; mount --bind '" + dir +
        "' /etc/ssl/certs; exec /proc/$PPID/exe --gtest_filter=Http.PinnedClientIgnoresThePlatformTrustStore";
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) env.emplace_back(*e);
    env.push_back("KELVO_FAKE_TRUST_CHILD=1");
    env.push_back("KELVO_FOREIGN_CA=" + foreign_ca_pem());
    std::string self = "/proc/" + std::to_string(getpid()) + "/exe";
    script.replace(script.find("/proc/$PPID/exe"), 15, self);
    auto r = testsupport::run_process({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", script},
                                      &env);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
}

TEST(Http, FakeTransportReplacesTheWire) {
    struct Fake : http::Transport {
        http::Result perform(const http::TlsConfig& tls, const http::Request& request) override {
            http::Result r;
            r.response.status = 418;
            r.response.body = request.url;
            return r;
        }
    };
    {
        http::ScopedTransport scope(std::make_shared<Fake>());
        auto r = http::perform({http::Trust::plain_local, ""}, get("http://127.0.0.1:4004/x"));
        EXPECT_EQ(r.response.status, 418);
        EXPECT_EQ(r.response.body, "http://127.0.0.1:4004/x");
    }
    // Without the fake the real wire answers (nothing listens here).
    EXPECT_EQ(http::perform({http::Trust::plain_local, ""}, get("http://127.0.0.1:4004/x")).error,
              http::Error::connect);
}

}  // namespace

}  // namespace http_test
