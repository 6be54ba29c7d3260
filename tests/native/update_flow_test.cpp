// The start-up update against real HTTPS origins on loopback (their own CA),
// packages signed by minisign, and a marked AppImage copy of the client in a
// temporary folder as the file that gets replaced.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <filesystem>
#include <mutex>

#include "platform/http.hpp"
#include "update_support.hpp"
#include "updater/startup.hpp"

namespace update_flow_test {

using namespace updater;
using nlohmann::json;
using testsupport::slurp;
using testsupport::spill;
using testsupport::TempDir;

namespace {

const std::string kFeedPath = "/updates/stable/latest.json";
const std::string kOffered = "26.12.4";
const std::string kPackagePath =
    "/releases/client-live/26.12.4/KELVO-26.12.4-ubuntu-x64.AppImage";
const int64_t kNow = 1'800'000'000;

namespace http = platform::http;

// Stands in for the system's trust store: the shipped code asks for system
// trust, and the test origins' CA is the only anchor that answers.
class TestCaTransport final : public http::Transport {
public:
    explicit TestCaTransport(std::string ca) : ca_(std::move(ca)) {}
    http::Result perform(const http::TlsConfig& tls, const http::Request& request) override {
        if (tls.trust != http::Trust::system) ++other_trust;
        return http::curl_transport().perform({http::Trust::pinned, ca_}, request);
    }
    std::atomic<int> other_trust{0};

private:
    std::string ca_;
};

struct Recorder {
    std::mutex m;
    std::vector<std::pair<std::string, std::string>> phases;
    std::vector<std::pair<uint64_t, std::optional<uint64_t>>> chunks;
    int restarts = 0;

    std::string last_phase() {
        std::lock_guard<std::mutex> l(m);
        return phases.empty() ? "" : phases.back().first;
    }
    std::string last_message() {
        std::lock_guard<std::mutex> l(m);
        return phases.empty() ? "" : phases.back().second;
    }
    std::vector<std::string> phase_names() {
        std::vector<std::string> out;
        for (auto& p : phases) out.push_back(p.first);
        return out;
    }
};

class UpdateFlow : public ::testing::Test {
protected:
    static inline testsupport::TestCa* ca = nullptr;
    static inline testsupport::OriginServer* server = nullptr;
    static inline testsupport::SigningKey* key = nullptr;

    static void SetUpTestSuite() {
        ca = new testsupport::TestCa();
        server = new testsupport::OriginServer(*ca);
        key = new testsupport::SigningKey();
    }
    static void TearDownTestSuite() {
        delete server;
        delete key;
        delete ca;
    }

    TempDir dir;
    std::filesystem::path appimage, config_dir, package;
    std::string original;
    Recorder rec;
    UpdaterConfig config;
    std::shared_ptr<TestCaTransport> transport;
    std::optional<http::ScopedTransport> scoped;

    void SetUp() override {
        appimage = dir.path / "bin" / "KELVO.AppImage";
        std::filesystem::create_directories(appimage.parent_path());
        std::filesystem::copy_file(KELVO_APPIMAGE, appimage);
        chmod(appimage.c_str(), 0750);
        original = slurp(appimage);
        config_dir = dir.path / "config" / "de.kelvo.client";
        // The new version: the header of an x86-64 AppImage, then bytes
        // that are recognisable.
        package = dir.path / "package";
        spill(package, original.substr(0, 64) + "new AppImage\n" + std::string(200000, 'n'));

        config.running_version = *platform::parse_semver("26.12.3");
        config.pubkey = key->configured;
        config.require_signed_version = true;
        config.origins = {server->primary, server->legacy};
        config.fetch = system_fetch();
        transport = std::make_shared<TestCaTransport>(slurp(ca->ca));
        scoped.emplace(transport);
        config.feed_timeout_ms = 1500;
        config.download_timeout_ms = 3000;
    }

    void TearDown() override { EXPECT_EQ(transport->other_trust, 0); }

    UpdateHost host(bool in_appimage = true) {
        UpdateHost h;
        h.status = [this](std::string_view p, std::string_view m) {
            std::lock_guard<std::mutex> l(rec.m);
            rec.phases.emplace_back(p, m);
        };
        h.progress = [this](uint64_t n, std::optional<uint64_t> total) {
            std::lock_guard<std::mutex> l(rec.m);
            rec.chunks.emplace_back(n, total);
        };
        if (in_appimage) h.appimage = appimage;
        h.config_dir = config_dir;
        h.now = [] { return kNow; };
        h.restart = [this] { ++rec.restarts; };
        return h;
    }

    json feed(const std::string& version, const std::string& url, const std::string& signature) {
        return {{"version", version},
                {"notes", "Neu"},
                {"pub_date", "2026-12-01T10:00:00Z"},
                {"platforms", {{"linux-x86_64-appimage", {{"url", url}, {"signature", signature}}}}}};
    }
    json good_feed() {
        return feed(kOffered, server->legacy + kPackagePath, key->sign(package, "timestamp:1\tversion:26.12.4"));
    }
    static json serve(const json& feed_body) { return {{"status", 200}, {"body", feed_body.dump()}}; }
    json package_route() const { return {{"status", 200}, {"file", package.string()}}; }

    bool appimage_unchanged() {
        struct stat st {};
        stat(appimage.c_str(), &st);
        return slurp(appimage) == original && (st.st_mode & 0777) == 0750;
    }
    bool stray_files() {
        for (auto& e : std::filesystem::directory_iterator(appimage.parent_path()))
            if (e.path() != appimage) return true;
        return false;
    }
    std::vector<std::string> roles_asked(const std::string& path) {
        std::vector<std::string> out;
        for (auto& r : server->requests())
            if (r.at("path") == path) out.push_back(r.at("role"));
        return out;
    }
};

TEST_F(UpdateFlow, OutsideAnAppImageIsManualWithoutAnyRequest) {
    server->set_routes({{"primary", {{kFeedPath, serve(good_feed())}}}});
    run_update(config, host(false));
    EXPECT_EQ(rec.phase_names(), std::vector<std::string>{"manual"});
    EXPECT_EQ(rec.last_message(), "Updates für diese Plattform erhalten Sie derzeit als Download.");
    EXPECT_TRUE(server->requests().empty());
}

TEST_F(UpdateFlow, PrimaryRefusedAndLegacyCurrentIsCurrent) {
    config.origins.primary = "https://127.0.0.1:1";  // nothing listens there
    server->set_routes(
        {{"legacy", {{kFeedPath, serve(feed("26.12.3", server->legacy + kPackagePath, "x"))}}}});
    run_update(config, host());
    EXPECT_EQ(rec.phase_names(), std::vector<std::string>{"current"});
    EXPECT_EQ(rec.last_message(), "Velquaris ist aktuell.");
    auto asked = server->requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].at("accept"), "application/json");
    EXPECT_EQ(asked[0].at("userAgent"), "Velquaris-Updater/26.12.3");
}

// Answers that end the check without a retry on the legacy origin.
TEST_F(UpdateFlow, FinalFeedAnswersOfThePrimary) {
    struct Case {
        const char* name;
        json route;
        const char* phase;
    } cases[] = {
        {"status 500", {{"status", 500}, {"body", "oops"}}, "offline"},
        {"status 204", {{"status", 204}}, "current"},
        {"redirect", {{"status", 302}, {"location", server->legacy + kFeedPath}}, "offline"},
        {"not a manifest", {{"status", 200}, {"body", "<html>"}}, "offline"},
        {"flat form", serve({{"version", kOffered}, {"url", server->legacy + kPackagePath}, {"signature", "s"}}),
         "failed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec.phases.clear();
        // The legacy origin would offer a good update: it must not be asked.
        server->set_routes({{"primary", {{kFeedPath, c.route}}},
                            {"legacy", {{kFeedPath, serve(good_feed())}, {kPackagePath, package_route()}}}});
        run_update(config, host());
        EXPECT_EQ(rec.phase_names(), std::vector<std::string>{c.phase});
        EXPECT_EQ(roles_asked(kFeedPath), std::vector<std::string>{"primary"});
        EXPECT_TRUE(appimage_unchanged());
        EXPECT_FALSE(std::filesystem::exists(config_dir / "update-attempt.json"));
    }
}

// Without the stand-in, the origins' CA is in no trust store: the feed is
// unreachable for the shipped client, and nothing is downloaded.
TEST_F(UpdateFlow, OriginsOutsideTheSystemTrustStoreAreOffline) {
    scoped.reset();
    server->set_routes({{"primary", {{kFeedPath, serve(good_feed())}, {kPackagePath, package_route()}}},
                        {"legacy", {{kFeedPath, serve(good_feed())}, {kPackagePath, package_route()}}}});
    run_update(config, host());
    EXPECT_EQ(rec.phase_names(), std::vector<std::string>{"offline"});
    EXPECT_TRUE(roles_asked(kPackagePath).empty());
    EXPECT_TRUE(appimage_unchanged());
}

// A primary whose TLS handshake fails (here: its certificate does not name
// "localhost") never answered, so the legacy origin is asked once and serves
// feed and package.
TEST_F(UpdateFlow, PrimaryFailingTheHandshakeLeavesFeedAndPackageToLegacy) {
    config.origins.primary = "https://localhost:" + server->primary.substr(server->primary.rfind(':') + 1);
    server->set_routes({{"primary", {{kFeedPath, serve(good_feed())}, {kPackagePath, package_route()}}},
                        {"legacy", {{kFeedPath, serve(good_feed())}, {kPackagePath, package_route()}}}});
    run_update(config, host());
    EXPECT_EQ(rec.phase_names(), (std::vector<std::string>{"downloading", "installing"}));
    EXPECT_EQ(roles_asked(kFeedPath), std::vector<std::string>{"legacy"});
    EXPECT_EQ(roles_asked(kPackagePath), std::vector<std::string>{"legacy"});
    EXPECT_EQ(rec.restarts, 1);
}

// The same rule for the package: a handshake that fails at the primary
// before any byte gets the one try at the legacy package URL.
TEST_F(UpdateFlow, PackageHandshakeFailingAtThePrimaryComesFromLegacy) {
    Fetch real = config.fetch;
    const std::string primary_package = server->primary + kPackagePath;
    config.fetch = [real, primary_package](const FetchRequest& r) {
        return r.url == primary_package ? FetchResult{FetchError::tls} : real(r);
    };
    server->set_routes({{"primary", {{kFeedPath, serve(good_feed())}}}, {"legacy", {{kPackagePath, package_route()}}}});
    run_update(config, host());
    EXPECT_EQ(rec.restarts, 1);
    EXPECT_EQ(slurp(appimage), slurp(package));
    EXPECT_EQ(roles_asked(kPackagePath), std::vector<std::string>{"legacy"});
}

TEST_F(UpdateFlow, StalledFeedsAreOfflineAfterAskingBothOrigins) {
    json stall = {{"stall", true}};
    server->set_routes({{"primary", {{kFeedPath, stall}}}, {"legacy", {{kFeedPath, stall}}}});
    run_update(config, host());
    EXPECT_EQ(rec.phase_names(), std::vector<std::string>{"offline"});
    EXPECT_EQ(rec.last_message(), "Updates derzeit nicht erreichbar. Erneute Prüfung beim nächsten Start.");
    EXPECT_EQ(roles_asked(kFeedPath), (std::vector<std::string>{"primary", "legacy"}));
}

// A loopback port that accepts no connection, the way a firewall that drops
// packets looks to a client: the listener's queue is full and never
// drained, so the kernel ignores every further SYN.
class SilentOrigin {
public:
    SilentOrigin() {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof a;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&a), n) != 0 || listen(listener_, 0) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n) != 0)
            throw std::runtime_error("no listener");
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < 4; ++i) {
            int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
            fillers_.push_back(c);
        }
        usleep(100000);  // let the handshakes that fit complete
    }
    ~SilentOrigin() {
        for (int c : fillers_) close(c);
        close(listener_);
    }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

private:
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> fillers_;
};

TEST_F(UpdateFlow, OriginsThatAcceptNoConnectionCostTheConnectTimeOutEach) {
    SilentOrigin primary, legacy;
    config.origins = {primary.origin(), legacy.origin()};
    config.feed_timeout_ms = 30000;
    config.connect_timeout_ms = 1000;
    const auto start = std::chrono::steady_clock::now();
    run_update(config, host());
    const auto spent = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(rec.phase_names(), std::vector<std::string>{"offline"});
    // Both origins were given up on by the connect time-out: the whole
    // request's 30 s would have ended the first one only after 30 s.
    EXPECT_LT(spent, std::chrono::seconds(29));
    EXPECT_TRUE(appimage_unchanged());
}

TEST_F(UpdateFlow, PackageUrlOffTheLegacyReleasePathIsRefusedBeforeAnyDownload) {
    std::string sig = key->sign(package, "version:26.12.4");
    const std::string urls[] = {
        server->primary + kPackagePath,  // the primary origin's host
        server->legacy + "/releases/client-live/26.12.4/KELVO-26.12.4-ubuntu-x64.appimage",
        server->legacy + kPackagePath + "?x=1",
    };
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        rec.phases.clear();
        server->set_routes({{"primary", {{kFeedPath, serve(feed(kOffered, url, sig))}, {kPackagePath, package_route()}}},
                            {"legacy", {{kPackagePath, package_route()}}}});
        run_update(config, host());
        EXPECT_EQ(rec.phase_names(), std::vector<std::string>{"failed"});
        EXPECT_EQ(rec.last_message(), "Update verworfen: Paket gehört nicht zum gewählten Update-Kanal.");
        EXPECT_EQ(server->requests().size(), 1u);  // the feed only
        EXPECT_FALSE(std::filesystem::exists(config_dir / "update-attempt.json"));
        EXPECT_TRUE(appimage_unchanged());
    }
}

// A good signed package from the primary origin replaces the AppImage (mode
// kept), removes the attempt record and restarts once; a proxy named in the
// environment is not used.
TEST_F(UpdateFlow, GoodPackageReplacesTheAppImageAndRestarts) {
    setenv("https_proxy", "http://127.0.0.1:9", 1);
    setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:9", 1);
    testsupport::spill(dir.path / "config-placeholder", "");
    std::filesystem::create_directories(config_dir);
    spill(config_dir / "update-attempt.json", R"({"time":1,"version":"26.12.4"})");  // an old attempt
    server->set_routes({{"primary", {{kFeedPath, serve(good_feed())}, {kPackagePath, package_route()}}}});
    run_update(config, host());
    unsetenv("https_proxy");
    unsetenv("HTTPS_PROXY");
    unsetenv("ALL_PROXY");

    EXPECT_EQ(rec.phase_names(), (std::vector<std::string>{"downloading", "installing"}));
    EXPECT_EQ(rec.phases[0].second, "Velquaris lädt ein signiertes Update. Bitte kurz warten.");
    EXPECT_EQ(rec.phases[1].second, "Update wird installiert. Velquaris startet anschließend neu.");
    EXPECT_EQ(rec.restarts, 1);
    EXPECT_EQ(slurp(appimage), slurp(package));
    struct stat st {};
    ASSERT_EQ(stat(appimage.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0750u);
    EXPECT_FALSE(std::filesystem::exists(config_dir / "update-attempt.json"));
    EXPECT_FALSE(stray_files());
    EXPECT_EQ(roles_asked(kPackagePath), std::vector<std::string>{"primary"});

    // Progress: chunk by chunk up to the package size, the announced size each time.
    uint64_t sum = 0, size = std::filesystem::file_size(package);
    ASSERT_GT(rec.chunks.size(), 1u);
    for (auto& [n, total] : rec.chunks) {
        sum += n;
        EXPECT_EQ(total, std::optional<uint64_t>(size));
    }
    EXPECT_EQ(sum, size);
}

// With the primary refused, feed and package come from the legacy origin; a
// legacy-format signature and a package without announced size do too.
TEST_F(UpdateFlow, LegacyOriginAndLegacySignatureWithoutAnnouncedSize) {
    config.origins.primary = "https://127.0.0.1:1";
    json f = feed(kOffered, server->legacy + kPackagePath,
                  key->sign(package, "timestamp:1\tversion:26.12.4", /*legacy=*/true));
    server->set_routes({{"legacy", {{kFeedPath, serve(f)}, {kPackagePath, {{"file", package.string()}, {"chunked", true}}}}}});
    run_update(config, host());
    EXPECT_EQ(rec.phase_names(), (std::vector<std::string>{"downloading", "installing"}));
    EXPECT_EQ(rec.restarts, 1);
    EXPECT_EQ(slurp(appimage), slurp(package));
    ASSERT_FALSE(rec.chunks.empty());
    for (auto& c : rec.chunks) EXPECT_EQ(c.second, std::nullopt);
}

// A primary that stalls before the first byte of the package: one more try
// at the legacy package URL.
TEST_F(UpdateFlow, PackageStalledOnPrimaryBeforeTheFirstByteComesFromLegacy) {
    config.download_timeout_ms = 1000;
    server->set_routes({{"primary", {{kFeedPath, serve(good_feed())}, {kPackagePath, {{"stall", true}}}}},
                        {"legacy", {{kPackagePath, package_route()}}}});
    run_update(config, host());
    EXPECT_EQ(rec.restarts, 1);
    EXPECT_EQ(slurp(appimage), slurp(package));
    EXPECT_EQ(roles_asked(kPackagePath), (std::vector<std::string>{"primary", "legacy"}));
}

// Every bad package ends "failed" with the AppImage byte-identical, no
// temporary file left, the attempt recorded; the next start within 24 hours
// is "deferred" without downloading. Bad are also packages signed as they
// should be that are no x86-64 AppImage (signed by mistake in a release).
TEST_F(UpdateFlow, BadPackagesFailLeaveTheAppImageAndDeferTheNextStart) {
    auto other = dir.path / "other";
    spill(other, "something else entirely");
    auto text = dir.path / "notes.txt";
    spill(text, "Velquaris 26.12.4\n" + std::string(200000, 't'));
    // The package with header bytes changed.
    auto variant = [&](const char* name, std::vector<std::pair<size_t, char>> bytes) {
        std::string content = slurp(package);
        for (auto [at, value] : bytes) content[at] = value;
        spill(dir.path / name, content);
        return dir.path / name;
    };
    auto elf32 = variant("elf32", {{4, 1}, {18, 3}});  // 32-bit, i386
    auto arm64 = variant("arm64", {{18, char(183)}});
    auto unmarked = variant("unmarked", {{8, 0}, {9, 0}, {10, 0}});
    auto signed_as_offered = [&](const std::filesystem::path& p) {
        return [p] { return key->sign(p, "timestamp:1\tversion:26.12.4"); };
    };
    auto serving = [](const std::filesystem::path& p) { return json{{"status", 200}, {"file", p.string()}}; };
    struct Case {
        const char* name;
        std::function<std::string()> signature;
        json package;
        uint64_t cap = 512ull << 20;
    } cases[] = {
        {"tampered package", [&] { return key->sign(other, "version:26.12.4"); }, package_route()},
        {"comment names no version", [&] { return key->sign(package, "timestamp:1\tfile:KELVO"); }, package_route()},
        {"comment names another version", [&] { return key->sign(package, "version:26.12.5"); }, package_route()},
        {"signed by another key", [&] { return testsupport::SigningKey().sign(package, "version:26.12.4"); },
         package_route()},
        {"garbage signature", [&] { return std::string("bm90IGEgc2lnbmF0dXJl"); }, package_route()},
        {"oversize", [&] { return key->sign(package, "version:26.12.4"); }, package_route(), 100000},
        {"oversize unannounced", [&] { return key->sign(package, "version:26.12.4"); },
         {{"file", package.string()}, {"chunked", true}}, 100000},
        {"status 404", [&] { return key->sign(package, "version:26.12.4"); }, {{"status", 404}, {"body", "gone"}}},
        {"redirect", [&] { return key->sign(package, "version:26.12.4"); },
         {{"status", 301}, {"location", server->legacy + kPackagePath}}},
        {"broken after the first chunk", [&] { return key->sign(package, "version:26.12.4"); },
         {{"file", package.string()}, {"breakAfter", 1000}}},
        {"signed text file", signed_as_offered(text), serving(text)},
        {"signed 32-bit ELF", signed_as_offered(elf32), serving(elf32)},
        {"signed ELF for another processor", signed_as_offered(arm64), serving(arm64)},
        {"signed x86-64 ELF without the AppImage mark", signed_as_offered(unmarked), serving(unmarked)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rec.phases.clear();
        std::filesystem::remove_all(config_dir);
        config.max_package_bytes = c.cap;
        json f = feed(kOffered, server->legacy + kPackagePath, c.signature());
        server->set_routes({{"primary", {{kFeedPath, serve(f)}, {kPackagePath, c.package}}},
                            {"legacy", {{kPackagePath, package_route()}}}});
        run_update(config, host());
        EXPECT_EQ(rec.phase_names().front(), "downloading");
        EXPECT_EQ(rec.last_phase(), "failed");
        EXPECT_EQ(rec.last_message(),
                  "Update nicht installiert. Die bisherige Version bleibt verfügbar; automatischer Versuch nach 24 "
                  "Stunden.");
        EXPECT_EQ(rec.restarts, 0);
        EXPECT_TRUE(appimage_unchanged());
        EXPECT_FALSE(stray_files());
        EXPECT_EQ(slurp(config_dir / "update-attempt.json"), R"({"time":1800000000,"version":"26.12.4"})");
        // Nothing was fetched from the legacy origin: the primary answered.
        EXPECT_TRUE(roles_asked(kPackagePath) == std::vector<std::string>{"primary"});

        rec.phases.clear();
        server->set_routes({{"primary", {{kFeedPath, serve(f)}, {kPackagePath, package_route()}}}});
        run_update(config, host());
        EXPECT_EQ(rec.phase_names(), std::vector<std::string>{"deferred"});
        EXPECT_EQ(rec.last_message(),
                  "Fehlgeschlagenes Update: erneuter automatischer Versuch frühestens nach 24 Stunden.");
        EXPECT_TRUE(roles_asked(kPackagePath).empty());
        EXPECT_TRUE(appimage_unchanged());
    }
}

}  // namespace

}  // namespace update_flow_test
