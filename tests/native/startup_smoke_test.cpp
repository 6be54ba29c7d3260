// The start-up self-test against the real window (the ctest run has a
// display and a session bus).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "run_process.hpp"

namespace startup_smoke_test {

using testsupport::run_process;

namespace {
std::vector<std::string> smoke_env() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (!std::string_view(*e).starts_with("APPIMAGE=")) env.emplace_back(*e);
    // Recorded as found at start; the executable itself is no AppImage.
    env.push_back("APPIMAGE=/tmp/Velquaris Übung.AppImage");
    return env;
}
}  // namespace

TEST(StartupSmoke, PassesOnTheStartPageWithTheNonceAsGiven) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/with-session)";
    std::string nonce = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
    auto env = smoke_env();
    auto r = run_process({KELVO_CLIENT_BIN, "--startup-smoke", nonce}, &env);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line";
    auto report = nlohmann::ordered_json::parse(r.out);
    std::vector<std::string> keys;
    for (auto& [k, _] : report.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"appImageBundle", "appImagePath", "assets", "desktopIdentity", "dom",
                                              "gtkAppIdEnabled", "kind", "logo", "nonce", "passed",
                                              "providerCommands", "styles", "version", "windowVisible"}));
    EXPECT_EQ(report["kind"], "kelvo-native-startup");
    EXPECT_EQ(report["nonce"], nonce);
    EXPECT_EQ(report["version"], "26.12.3");
    EXPECT_EQ(report["appImagePath"], "/tmp/Velquaris Übung.AppImage");
    EXPECT_EQ(report["appImageBundle"], false);
    EXPECT_EQ(report["providerCommands"], false);
    EXPECT_EQ(report["windowVisible"], true);
    // The real start page carries every file, its DOM, its sheet and the mark.
    for (const char* check : {"assets", "dom", "styles", "logo"}) EXPECT_EQ(report[check], true) << check;
    EXPECT_EQ(report["passed"], true);
    EXPECT_EQ(r.exit_code, 0);
}

namespace {
// One failure exit: which build runs, which test page it opens in place of
// the start page (test build only), what the environment lacks, and what the
// process must leave on its streams.
struct FailureCase {
    const char* name;
    const char* binary;
    const char* page;       // nullptr: the real start page
    bool without_display;
    int exit_code;
    bool report;            // one report line with passed false, else stdout empty
    const char* err_part;   // must appear on standard error (nullptr: no demand)
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

std::string pages_dir() {
    std::string dir = ::testing::TempDir() + "kelvo-smoke-pages-XXXXXX";
    if (!mkdtemp(dir.data())) return {};
    auto put = [&](const char* name, const std::string& text) {
        std::ofstream(dir + "/" + name) << text;
    };
    // No start page at all: the probe still acknowledges, with dom, styles
    // and logo false.
    put("smoke-bare.html", "<!doctype html><html lang=\"de\"><title>Leer</title><p>Keine Startseite</p></html>");
    // A boot run that never settles, so the probe never acknowledges; the page
    // itself answers with the nonce in the other letter case and with a
    // missing flag, both of which the mode must ignore.
    put("smoke-hang.html", "<!doctype html><html lang=\"de\"><title>Haengt</title>"
                           "<script src=\"smoke-hang.js\"></script></html>");
    put("smoke-hang.js",
        "window.KELVOStartup = new Promise(() => {});\n"
        "const n = 'abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF0123456789';\n"
        "const flags = { assets: true, dom: true, styles: true, logo: true };\n"
        "window.KELVOShell.invoke('startup_smoke_ack', { nonce: n, ...flags }).catch(() => {});\n"
        "window.KELVOShell.invoke('startup_smoke_ack', { nonce: n.toUpperCase(), assets: true }).catch(() => {});\n");
    return dir;
}

class StartupSmokeFailure : public ::testing::TestWithParam<FailureCase> {};
}  // namespace

TEST_P(StartupSmokeFailure, EndsWithItsExitCodeAndReport) {
    const FailureCase& c = GetParam();
    if (!c.without_display && !std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/with-session)";
    std::string nonce = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
    auto env = smoke_env();
    std::erase_if(env, [&](const std::string& e) {
        return e.starts_with("KELVO_TEST_") ||
               (c.without_display && (e.starts_with("DISPLAY=") || e.starts_with("WAYLAND_DISPLAY=")));
    });
    if (c.page) {
        std::string dir = pages_dir();
        ASSERT_FALSE(dir.empty());
        env.push_back("KELVO_TEST_PAGES=" + dir);
        env.push_back(std::string("KELVO_TEST_SMOKE_PAGE=") + c.page);
    }
    auto r = run_process({c.binary, "--startup-smoke", nonce}, &env);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.err_part) EXPECT_NE(r.err.find(c.err_part), std::string::npos) << r.err;
    if (!c.report) {
        EXPECT_EQ(r.out, "");
        return;
    }
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "exactly one line";
    auto report = nlohmann::json::parse(r.out);
    EXPECT_EQ(report["nonce"], nonce);
    EXPECT_EQ(report["assets"], true);
    EXPECT_EQ(report["windowVisible"], true);
    for (const char* check : {"dom", "styles", "logo", "passed"}) EXPECT_EQ(report[check], false) << check;
}

INSTANTIATE_TEST_SUITE_P(
    Exits, StartupSmokeFailure,
    ::testing::Values(
#ifdef KELVO_CLIENT_AUTOMATION_BIN
        FailureCase{"ChecksFailOffTheStartPage", KELVO_CLIENT_AUTOMATION_BIN, "smoke-bare.html", false, 1, true,
                    nullptr},
        FailureCase{"WatchdogWhenNoMatchingAck", KELVO_CLIENT_AUTOMATION_BIN, "smoke-hang.html", false, 3, false,
                    nullptr},
#endif
        FailureCase{"NoDisplay", KELVO_CLIENT_BIN, nullptr, true, 101, false,
                    "Native startup acceptance failed: "},
        FailureCase{"ContextFails", KELVO_CLIENT_BADVERSION_BIN, nullptr, false, 101, false,
                    "is not a semantic version"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace startup_smoke_test
