// Installation paths, the path safety rule, versions and the marker file.
#include <gtest/gtest.h>

#include "install_support.hpp"
#include "linux_desktop/marker.hpp"
#include "linux_desktop/paths.hpp"

namespace linux_desktop_paths_test {

using namespace linux_desktop;
using installsupport::TempDir;
using installsupport::write_file;

namespace {

// Flattens a Status to one string, so success and each error code share one expected column in the
// tables and a mismatch prints the actual code.
std::string code(const Status& s) { return s.ok() ? "ok" : s.error; }

// Each refusal has its own code, so the rows also fix which check answers. C2 85 is well-formed
// UTF-8 for a control character and gets the invalid code, while FF can't occur in UTF-8 at all
// and gets the encoding code. A linked ancestor is reported even when everything below it is
// missing. A missing tail under a real directory is fine, because an installation names paths it
// has yet to create. Doubled slashes, a single dot and a trailing slash pass; a ".." component
// doesn't.
TEST(LinuxDesktopPaths, SafetyRuleRefusesWhatCouldRedirectAWrite) {
    TempDir t;
    mkdir((t / "real").c_str(), 0755);
    symlink((t / "real").c_str(), (t / "link").c_str());
    // The literal holding \x01 is split before the "b" because a hex escape takes every hex digit
    // that follows: "\x01b" would be the single byte 0x1B.
    struct Case {
        std::string path;
        const char* expected;
    } cases[] = {
        {"relative/path", "linux_desktop_path_invalid"},
        {"", "linux_desktop_path_invalid"},
        {"/home/a/../b", "linux_desktop_path_invalid"},
        {"/home/a\x01" "b", "linux_desktop_path_invalid"},
        {"/home/a\x7f", "linux_desktop_path_invalid"},
        {"/home/a\xc2\x85", "linux_desktop_path_invalid"},  // U+0085, a C1 control
        {"/home/\xff", "linux_desktop_path_encoding"},
        {"/home/\xc0\xaf", "linux_desktop_path_encoding"},  // overlong "/"
        {t / "link", "linux_desktop_linked_path"},
        {t / "link/missing/deeper", "linux_desktop_linked_path"},
        {t / "real/not/yet/there", "ok"},
        {t.path() + "//real/./x/", "ok"},
        {"/home/anna maria/Bücher", "ok"},
    };
    for (const auto& c : cases) EXPECT_EQ(code(absolute(c.path)), c.expected) << c.path;
    // An ancestor that cannot be queried is not the same as a missing one.
    write_file(t / "file", "x");
    // Looking below a regular file fails with ENOTDIR, not ENOENT. The row real/not/yet/there
    // above shows that plain absence is accepted, so the two results must stay apart.
    EXPECT_EQ(code(absolute(t / "file/below")), "linux_desktop_path_unreadable");
}

TEST(LinuxDesktopPaths, RegularFileAndHash) {
    TempDir t;
    write_file(t / "f", "abc");
    symlink((t / "f").c_str(), (t / "l").c_str());
    // The literal digest pins both the algorithm and the lower-case hex spelling. The next line
    // then ties bytes_hash to the same result for the same three bytes.
    EXPECT_EQ(*hash(t / "f"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(bytes_hash("abc"), *hash(t / "f"));
    EXPECT_EQ(hash(t / "missing").error, "linux_desktop_file_missing");
    EXPECT_EQ(hash(t.path()).error, "linux_desktop_regular_file_required");
    // A link as the file itself is a file of the wrong kind; a linked
    // directory above it is a linked path.
    EXPECT_EQ(hash(t / "l").error, "linux_desktop_regular_file_required");
    mkdir((t / "d").c_str(), 0755);
    write_file(t / "d/f", "abc");
    symlink((t / "d").c_str(), (t / "dl").c_str());
    // Here f itself is a regular file and only the directory above it is a link, so the answer
    // differs from the one for t / "l".
    EXPECT_EQ(hash(t / "dl/f").error, "linux_desktop_linked_path");
    symlink((t / "d/f").c_str(), (t / "d/l").c_str());
    // Both faults at once: dl is a linked directory and l a link inside it. The linked path wins,
    // so the directories above must be judged before the kind of the last component.
    EXPECT_EQ(hash(t / "dl/l").error, "linux_desktop_linked_path");
}

// Exactly three components of digits are accepted, with no sign, blank or empty part. Ten digits
// pass, so 9999999999 has to fit although it exceeds 32 bits; eleven digits are refused.
TEST(LinuxDesktopPaths, VersionRule) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {{"1.2.3", true},       {"01.2.3", true},  {"9999999999.0.0", true}, {"1.2", false},
                 {"1.2.3.4", false},    {"1..3", false},   {"1.2.3 ", false},        {"+1.2.3", false},
                 {"12345678901.0.0", false}, {"", false},  {"a.b.c", false},         {"1.2.", false}};
    for (const auto& c : cases) EXPECT_EQ(version(c.text).ok(), c.ok) << c.text;
    // Comparison is by number, not by text: 01 equals 1, and 10.0.0 ranks above 9.99.99 although
    // "1" sorts before "9".
    EXPECT_EQ(*version("01.2.3"), *version("1.2.3"));
    EXPECT_GT(*version("10.0.0"), *version("9.99.99"));
}

TEST(LinuxDesktopPaths, FromEnvironmentLayout) {
    // Without a data home override the base is .local/share under the home directory, and the
    // trailing slashes of the home must not show up in any derived path.
    auto p = InstallPaths::from_environment("/home/anna//", std::nullopt);
    ASSERT_TRUE(p.ok()) << p.error;
    EXPECT_EQ(p->data_home, "/home/anna/.local/share");
    EXPECT_EQ(p->app_dir, "/home/anna/.local/share/kelvo");
    EXPECT_EQ(p->image, "/home/anna/.local/share/kelvo/KELVO.AppImage");
    EXPECT_EQ(p->marker_file, "/home/anna/.local/share/kelvo/install.json");
    EXPECT_EQ(p->icon, "/home/anna/.local/share/icons/hicolor/256x256/apps/de.kelvo.client.png");
    EXPECT_EQ(p->desktop_entry, "/home/anna/.local/share/applications/de.kelvo.client.desktop");
    // A given data home replaces the whole .local/share part, so the application directory follows
    // it directly: /data/xdg becomes /data/xdg/kelvo.
    auto x = InstallPaths::from_environment("/home/anna", std::string("/data/xdg"));
    ASSERT_TRUE(x.ok());
    EXPECT_EQ(x->image, "/data/xdg/kelvo/KELVO.AppImage");
    EXPECT_EQ(InstallPaths::from_environment("", std::nullopt).error, "linux_desktop_path_invalid");
    EXPECT_EQ(InstallPaths::from_environment("/home/../etc", std::nullopt).error, "linux_desktop_path_invalid");

    TempDir t;
    mkdir((t / "homes").c_str(), 0755);
    symlink((t / "homes").c_str(), (t / "linked").c_str());
    // The directory anna doesn't exist yet; the link above it is enough to refuse the whole
    // layout.
    EXPECT_EQ(InstallPaths::from_environment(t / "linked/anna", std::nullopt).error, "linux_desktop_linked_path");

    // validate checks the fields against each other. The moved icon is a well-formed path under
    // the same data home, yet it is refused because it isn't where the layout puts it.
    InstallPaths moved = *p;
    moved.icon = "/home/anna/.local/share/icons/other.png";
    EXPECT_EQ(code(InstallPaths::validate(moved)), "linux_desktop_layout_invalid");
    InstallPaths doubled = *p;
    // Only the spelling differs here: a doubled and a trailing slash still name the expected
    // image, so the layout check can't be a plain string comparison.
    doubled.image = "/home/anna//.local/share/kelvo/KELVO.AppImage/";
    EXPECT_EQ(code(InstallPaths::validate(doubled)), "ok");
}

class LinuxDesktopMarker : public ::testing::Test {
protected:
    TempDir t;
    // Built from t, so it must stay declared after it: members are initialised in declaration
    // order.
    InstallPaths paths = *InstallPaths::from_environment(t.path(), std::nullopt);
    const std::string h = std::string(64, 'a');

    std::string marker(const std::string& fields) { return "{" + fields + "}"; }
    // extra lands behind the last field and before the closing brace, so it has to bring its own
    // leading comma.
    std::string good(const std::string& version = "1.2.3", const std::string& extra = "") {
        return "{\"schemaVersion\": 1, \"id\": \"de.kelvo.client\", \"version\": \"" + version +
               "\", \"imageSha256\": \"" + h + "\", \"iconSha256\": \"" + h + "\", \"desktopSha256\": \"" + h +
               "\"" + extra + "}";
    }
    // Folds the nested result into one word. An error means the read was refused, "none" that it
    // succeeded without finding a marker, and "marker" that one was read.
    std::string read_code() {
        auto r = read_marker(paths);
        if (!r) return r.error;
        return r->has_value() ? "marker" : "none";
    }
};

// Key order, the two-space indent and the missing final newline are all part of the expected text.
// The second half sends that text through read_marker, so writer and reader can't drift apart.
TEST_F(LinuxDesktopMarker, WrittenFormIsExact) {
    Marker m;
    m.version = "26.12.3";
    m.image_sha256 = std::string(64, '1');
    m.icon_sha256 = std::string(64, '2');
    m.desktop_sha256 = std::string(64, '3');
    EXPECT_EQ(*marker_json(m),
              "{\n  \"schemaVersion\": 1,\n  \"id\": \"de.kelvo.client\",\n  \"version\": \"26.12.3\",\n"
              "  \"imageSha256\": \"" + std::string(64, '1') + "\",\n  \"iconSha256\": \"" + std::string(64, '2') +
              "\",\n  \"desktopSha256\": \"" + std::string(64, '3') + "\"\n}");
    write_file(paths.marker_file, *marker_json(m));
    auto back = read_marker(paths);
    ASSERT_TRUE(back.ok() && back->has_value()) << back.error;
    EXPECT_EQ((*back)->version, "26.12.3");
    EXPECT_EQ((*back)->desktop_sha256, std::string(64, '3'));
}

// White space may follow the closing brace, but nothing else may. Unknown and repeated keys are
// refused, and a malformed version keeps its own error code instead of the general marker one.
TEST_F(LinuxDesktopMarker, StrictReading) {
    struct Case {
        std::string text;
        const char* expected;
    } cases[] = {
        {good(), "marker"},
        {good() + " \n\t", "marker"},
        {good() + "x", "linux_desktop_marker_invalid"},
        {good("1.2.3", ", \"extra\": 1"), "linux_desktop_marker_invalid"},
        {good("1.2.3", ", \"id\": \"de.kelvo.client\""), "linux_desktop_marker_invalid"},  // duplicate key
        {good("1.2"), "linux_desktop_version_invalid"},
        {"[]", "linux_desktop_marker_invalid"},
        {"", "linux_desktop_marker_invalid"},
    };
    for (const auto& c : cases) {
        write_file(paths.marker_file, c.text);
        EXPECT_EQ(read_code(), c.expected) << c.text;
    }
    // Swaps the first occurrence of from. If good() no longer contains it, find returns npos and
    // replace throws std::out_of_range, so an outdated pattern fails the test instead of writing
    // an unchanged marker.
    auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good();
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // The schema version must be the integer 1: 1.0 and "1" are refused despite the same value.
    // The digest patterns include their key because all three digests are equal. Upper-case
    // digits, 63 digits and null each fail.
    for (auto text : {replaced("\"schemaVersion\": 1", "\"schemaVersion\": 2"),
                      replaced("\"schemaVersion\": 1", "\"schemaVersion\": 256"),
                      replaced("\"schemaVersion\": 1", "\"schemaVersion\": 1.0"),
                      replaced("\"schemaVersion\": 1", "\"schemaVersion\": \"1\""),
                      replaced("de.kelvo.client", "de.kelvo.Client"),
                      replaced("\"imageSha256\": \"" + h, "\"imageSha256\": \"" + std::string(64, 'A')),
                      replaced("\"iconSha256\": \"" + h, "\"iconSha256\": \"" + std::string(63, 'a')),
                      replaced("\"desktopSha256\": \"" + h + "\"", "\"desktopSha256\": null")}) {
        write_file(paths.marker_file, text);
        EXPECT_EQ(read_code(), "linux_desktop_marker_invalid") << text;
    }
}

TEST_F(LinuxDesktopMarker, SizeLimit) {
    std::string body = good();
    // Padding with blanks keeps the JSON valid, as StrictReading shows, so only the length
    // decides: exactly kMarkerMaxBytes is read, one byte more is refused.
    std::string at_limit = body + std::string(kMarkerMaxBytes - body.size(), ' ');
    write_file(paths.marker_file, at_limit);
    EXPECT_EQ(read_code(), "marker");
    write_file(paths.marker_file, at_limit + " ");
    EXPECT_EQ(read_code(), "linux_desktop_marker_invalid");
}

TEST_F(LinuxDesktopMarker, AbsentMarkerAndWhatLiesAround) {
    EXPECT_EQ(read_code(), "none");  // data home does not even exist
    mkdir(t.path().c_str(), 0755);
    // The lock file alone still counts as no installation, whereas the leftover stage file below
    // makes the directory foreign.
    write_file(paths.app_dir + "/.install.lock", "");
    EXPECT_EQ(read_code(), "none");
    write_file(paths.app_dir + "/.kelvo-stage-1-0", "left over");
    EXPECT_EQ(read_code(), "linux_desktop_foreign_directory");
    unlink((paths.app_dir + "/.kelvo-stage-1-0").c_str());
    // An entry of ours without a marker is never adopted, whatever the directory holds.
    write_file(paths.desktop_entry, "[Desktop Entry]\n");
    EXPECT_EQ(read_code(), "linux_desktop_foreign_installation");
    unlink(paths.desktop_entry.c_str());
    // A directory in the marker's place must not pass for an absent marker, so the answer is an
    // error and not "none".
    mkdir(paths.marker_file.c_str(), 0755);
    EXPECT_EQ(read_code(), "linux_desktop_regular_file_required");
}

}  // namespace

}  // namespace linux_desktop_paths_test
