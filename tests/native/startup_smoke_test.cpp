// The start-up self-test against the real window (the ctest run has a
// display and a session bus).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "run_process.hpp"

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
