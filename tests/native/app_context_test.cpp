#include <gtest/gtest.h>

#include "lib/app_context.hpp"
#include "lib/embedded_config.hpp"
#include "platform/semver.hpp"
#include "run_process.hpp"

namespace {

TEST(AppContext, HoldsTheConfiguredIdentityWindowAndPolicy) {
    auto r = lib::build_context(embedded::app_json(), embedded::package_json());
    ASSERT_TRUE(r.context) << r.error;
    const auto& c = r.context->config;
    EXPECT_EQ(c.product_name, "KELVO");
    EXPECT_EQ(c.identifier, "de.kelvo.client");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "start.html");
    EXPECT_EQ(w.title, "Velquaris \xC2\xB7 Nachricht");
    EXPECT_EQ(w.title.size(), 22u);
    EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(680, 820, 560, 680));
    EXPECT_TRUE(c.with_global_invoke);
    EXPECT_FALSE(c.enable_gtk_app_id);
    EXPECT_EQ(c.csp.rfind("default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
                          "font-src 'self'; script-src 'self'; connect-src 'self' ipc: http://ipc.localhost "
                          "http://127.0.0.1:4004 https://",
                          0),
              0u);
    EXPECT_EQ(c.csp.back(), 'e');  // no trailing semicolon
    ASSERT_EQ(c.updater.endpoints.size(), 2u);
    for (const auto& e : c.updater.endpoints)
        EXPECT_TRUE(e.ends_with("/updates/stable/latest.json")) << e;
    EXPECT_EQ(c.updater.pubkey.size(), 152u);
    EXPECT_TRUE(c.updater.require_signed_version);
    EXPECT_EQ(c.updater.install_mode, "quiet");
    const auto& p = r.context->package;
    EXPECT_EQ(p.name, "KELVO");
    EXPECT_EQ(p.version.core(), "26.12.3");
    EXPECT_EQ(p.description, "Velquaris Praxisnachrichten");
    EXPECT_EQ(p.package_name, "kelvo-client");
    EXPECT_FALSE(p.authors.empty());
}

TEST(AppContext, RefusesAVersionThatIsNotSemantic) {
    std::string app(embedded::app_json());
    auto at = app.find("\"26.12.3\"");
    ASSERT_NE(at, std::string::npos);
    app.replace(at, 9, "\"26.12\"");
    auto r = lib::build_context(app, embedded::package_json());
    EXPECT_FALSE(r.context);
    EXPECT_NE(r.error.find("26.12"), std::string::npos);
}

// A build configured with a two-part version ends every start with 101
// before any window exists, even without a display.
TEST(AppContext, BadVersionBuildEndsWith101) {
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--gdt-import", "C:\\GDT\\kelvo.gdt"}}) {
        std::vector<std::string> argv{KELVO_CLIENT_BADVERSION_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = testsupport::run_process(argv, &env);
        EXPECT_EQ(r.exit_code, 101);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("failed to create the generated application context"), std::string::npos) << r.err;
    }
}

TEST(SemVer, ParsesStrictlyAndOrdersByPrecedence) {
    for (const char* bad : {"26.12", "26.12.3.1", "v26.12.3", "01.2.3", "1.2.3-", "1.2.3-01", "1..3", " 1.2.3", "1.2.x"})
        EXPECT_FALSE(platform::parse_semver(bad)) << bad;
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "26.12.3", "26.12.10"};
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = platform::parse_semver(ordered[i]), b = platform::parse_semver(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i];
        EXPECT_LT(platform::compare_semver(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(platform::compare_semver(*b, *a), 0);
    }
    EXPECT_EQ(platform::compare_semver(*platform::parse_semver("1.2.3+a"), *platform::parse_semver("1.2.3+b")), 0);
}

}  // namespace
