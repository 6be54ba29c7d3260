/*
 * Checks what the client is built with and how it starts: the embedded configuration and package
 * data, the icon files, the refusal of a bad version, and the ordering of versions. Some tests
 * call the code directly, while two run finished executables and judge them by exit code and error
 * output. Paths to the sources and executables come in as macros from the build. Changing the
 * product version means changing the expected values here as well.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "app/app_context.hpp"
#include "app/embedded_config.hpp"
#include "platform/semver.hpp"
#include "run_process.hpp"

namespace app_context_test {

namespace {

TEST(AppContext, HoldsTheConfiguredIdentityWindowAndPolicy) {
    auto r = app::build_context(embedded::app_json(), embedded::package_json());
    // The context may be absent, so the test stops here with the builder's error before anything
    // is dereferenced.
    ASSERT_TRUE(r.context) << r.error;
    const auto& c = r.context->config;
    EXPECT_EQ(c.product_name, "KELVO");
    EXPECT_EQ(c.identifier, "de.kelvo.client");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "start.html");
    // C2 B7 is the middle dot in UTF-8. The space after it also ends the hex escape, which would
    // otherwise take in following hex digits.
    EXPECT_EQ(w.title, "Velquaris \xC2\xB7 Nachricht");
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

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error, so the sizes of the ICO and ICNS are checked before their bytes are indexed.
std::string read_icon(const std::string& name) {
    std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/config/icons/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Needs four bytes from `at` on; nothing is checked here. The cast to uint8_t comes first because
// a negative char would spread its sign over the upper bits. The bytes 16 00 00 00 give 22.
uint32_t le32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}
// ICNS stores its lengths with the highest byte first: 00 00 01 00 gives 256.
uint32_t be32(const std::string& s, size_t at) {
    return uint32_t(uint8_t(s[at])) << 24 | uint32_t(uint8_t(s[at + 1])) << 16 | uint32_t(uint8_t(s[at + 2])) << 8 |
           uint32_t(uint8_t(s[at + 3]));
}

// The packages list the mark as ICO, PNG and ICNS; the ICO and ICNS carry
// the committed PNGs unchanged, so a redrawn mark that is not packed again
// shows up here.
TEST(AppContext, EveryListedIconFileHoldsTheMark) {
    auto r = app::build_context(embedded::app_json(), embedded::package_json());
    ASSERT_TRUE(r.context) << r.error;
    const std::string png256 = read_icon("256x256.png"), png512 = read_icon("icon.png");
    // The first byte of a PNG signature is not a letter; the name follows at index 1.
    ASSERT_EQ(png512.substr(1, 3), "PNG");

    const std::string ico = read_icon("icon.ico");
    // A header of 6 bytes and one directory entry of 16, the least that the reads up to offset 21
    // need.
    ASSERT_GE(ico.size(), 22u);
    EXPECT_EQ(ico.substr(0, 6), std::string("\0\0\1\0\1\0", 6));  // reserved, type icon, one image
    EXPECT_EQ(ico.substr(6, 2), std::string("\0\0", 2));            // 256 x 256 is written as 0 x 0
    // The entry holds the image's size at offset 14 and its position in the file at 18.
    EXPECT_EQ(ico.substr(le32(ico, 18), le32(ico, 14)), png256);

    const std::string icns = read_icon("icon.icns");
    ASSERT_GE(icns.size(), 8u);
    EXPECT_EQ(icns.substr(0, 4), "icns");
    EXPECT_EQ(be32(icns, 4), icns.size());
    std::vector<std::pair<std::string, std::string>> chunks;
    // A chunk is a type of four bytes, a length of four and the data. The length includes those
    // eight bytes, so it is the step to the next chunk, and less 8 it is the data size: 1008 at
    // offset 8 means 1000 bytes of data and a next chunk at 1016.
    for (size_t at = 8; at + 8 <= icns.size(); at += be32(icns, at + 4))
        chunks.emplace_back(icns.substr(at, 4), icns.substr(at + 8, be32(icns, at + 4) - 8));
    // Comparing the whole list also fixes the order and rules out further chunks.
    EXPECT_EQ(chunks, (std::vector<std::pair<std::string, std::string>>{{"ic08", png256}, {"ic09", png512}}));
}

TEST(AppContext, RefusesAVersionThatIsNotSemantic) {
    std::string app(embedded::app_json());
    auto at = app.find("\"26.12.3\"");
    ASSERT_NE(at, std::string::npos);
    // The nine characters replaced are the seven of the version and its two quotes, so the JSON
    // stays well formed and only the version is at fault.
    app.replace(at, 9, "\"26.12\"");
    auto r = app::build_context(app, embedded::package_json());
    EXPECT_FALSE(r.context);
    EXPECT_NE(r.error.find("26.12"), std::string::npos);
}

// A build configured with a two-part version ends every start with 101
// before any window exists, even without a display.
TEST(AppContext, BadVersionBuildEndsWith101) {
    std::vector<std::string> env{"PATH=/usr/bin:/bin"};
    // The first list is spelled out as a vector so that the braced one beside it is read as the
    // same type.
    for (std::vector<std::string> args : {std::vector<std::string>{}, {"--gdt-import", "C:\\GDT\\kelvo.gdt"}}) {
        std::vector<std::string> argv{KELVO_CLIENT_BADVERSION_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = testsupport::run_process(argv, &env);
        EXPECT_EQ(r.exit_code, 101);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("failed to create the generated application context"), std::string::npos) << r.err;
    }
}

// A start that cannot bring up its window (here: no display at all) says
// why in German and ends with 101, never with a crash or a silent 0.
TEST(AppContext, FatalStartNamesTheCauseAndEndsWith101) {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array. The
    // fresh home keeps the run away from the user's own files.
    char home[] = "/tmp/kelvo-fatal-home-XXXXXX";
    ASSERT_TRUE(mkdtemp(home));
    std::vector<std::string> env{"PATH=/usr/bin:/bin", std::string("HOME=") + home};
    auto r = testsupport::run_process({KELVO_CLIENT_BIN}, &env);
    EXPECT_EQ(r.exit_code, 101);
    // The whole error output is compared, so one extra line from a library fails the test.
    EXPECT_EQ(r.err, "Velquaris konnte nicht gestartet werden: Keine Bildschirmanzeige verfügbar.\n");
    std::filesystem::remove_all(home);
}

TEST(SemVer, ParsesStrictlyAndOrdersByPrecedence) {
    // Among the refused are leading zeros, both in the core (01.2.3) and in a numeric pre-release
    // part (1.2.3-01).
    for (const char* bad : {"26.12", "26.12.3.1", "v26.12.3", "01.2.3", "1.2.3-", "1.2.3-01", "1..3", " 1.2.3", "1.2.x"})
        EXPECT_FALSE(platform::parse_semver(bad)) << bad;
    // Each entry must rank below the next. Numeric parts compare as numbers, so beta.2 comes
    // before beta.11 and 26.12.3 before 26.12.10; a number ranks below a word, and a pre-release
    // below its release.
    const char* ordered[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
                             "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0", "1.0.1", "26.12.3", "26.12.10"};
    for (size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = platform::parse_semver(ordered[i]), b = platform::parse_semver(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i];
        EXPECT_LT(platform::compare_semver(*a, *b), 0) << ordered[i] << " < " << ordered[i + 1];
        EXPECT_GT(platform::compare_semver(*b, *a), 0);
    }
    // Build metadata after the plus sign does not count in the ordering.
    EXPECT_EQ(platform::compare_semver(*platform::parse_semver("1.2.3+a"), *platform::parse_semver("1.2.3+b")), 0);
}

}  // namespace

}  // namespace app_context_test
