#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/executable.hpp"
#include "run_process.hpp"
#include "temp_dir.hpp"
#include "update_support.hpp"

namespace appimage_test {

using testsupport::run_process;
using testsupport::slurp;

namespace {

// The AppImage is the client executable and differs from it only in the mark.
TEST(AppImage, IsTheClientMarkedAsTypeTwo) {
    std::string image = slurp(KELVO_APPIMAGE), plain = slurp(KELVO_CLIENT_BIN);
    ASSERT_EQ(image.size(), plain.size());
    ASSERT_GT(image.size(), 16u);
    EXPECT_EQ(image.substr(8, 3), std::string("AI\x02", 3));
    EXPECT_EQ(plain.substr(8, 3), std::string(3, '\0'));
    image.replace(8, 3, 3, '\0');
    EXPECT_TRUE(image == plain) << "the image differs from the executable beyond the mark";
    EXPECT_NE(std::string(KELVO_APPIMAGE).find("/KELVO-26.12.3-ubuntu-x64.AppImage"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(KELVO_APPIMAGE, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
}

// Run as an AppImage, the process takes the application identifier as its
// program name before it reads its arguments; the plain executable does not.
TEST(AppImage, RunsAndTakesTheDesktopIdentityOnlyWhenMarked) {
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=/nonexistent",
                                 std::string("LD_PRELOAD=") + KELVO_PRGNAME_PROBE};
    auto marked = run_process({KELVO_APPIMAGE, "--register-deep-link"}, &env);
    EXPECT_EQ(marked.exit_code, 2);
    EXPECT_EQ(marked.err, "prgname:de.kelvo.client\nfhir_deep_link_disabled\n");
    auto plain = run_process({KELVO_CLIENT_BIN, "--register-deep-link"}, &env);
    EXPECT_EQ(plain.exit_code, 2);
    EXPECT_EQ(plain.err, "fhir_deep_link_disabled\n");
}

// The image has no runtime to set APPIMAGE, so the variable counts only when
// it names this executable's own file (links followed): another AppImage's
// file, inherited from a program that started the client, is never taken.
// Otherwise a marked executable names itself and an unmarked one (the build
// folder, `make run`) has none.
TEST(AppImage, PathOfTheRunningImage) {
    testsupport::TempDir dir;
    const std::string own = (dir.path / "Velquaris.AppImage").string();
    const std::string other = (dir.path / "Praxis Übung.AppImage").string();
    const std::string link = (dir.path / "Velquaris-Verknüpfung.AppImage").string();
    const std::string absent = (dir.path / "fehlt.AppImage").string();
    for (const auto& f : {own, other}) std::ofstream(f) << f;
    std::filesystem::create_symlink(own, link);
    const auto id = platform::file_identity(own.c_str());
    ASSERT_TRUE(id);
    ASSERT_NE(platform::file_identity(other.c_str()), id);
    const std::optional<platform::FileIdentity> unknown;
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        bool marked;
        const char* variable;
        std::string own;
        std::optional<platform::FileIdentity> id;
        std::optional<std::string> expected;
    } cases[] = {
        {"marked, unset", true, nullptr, own, id, own},
        {"marked, another file named", true, other.c_str(), own, id, own},
        {"marked, own file named", true, own.c_str(), own, id, own},
        {"marked, a link to the own file named", true, link.c_str(), own, id, link},
        {"marked, a missing file named", true, absent.c_str(), own, id, own},
        {"marked, not UTF-8", true, "/opt/Velquaris\xff.AppImage", own, id, own},
        {"marked, empty", true, "", own, id, own},
        {"unmarked, unset", false, nullptr, own, id, none},
        {"unmarked, another file named", false, other.c_str(), own, id, none},
        {"unmarked, own file named", false, own.c_str(), own, id, own},
        {"unmarked, not UTF-8", false, "/opt/Velquaris\xff.AppImage", own, id, none},
        {"own file unreadable, own file named", false, own.c_str(), own, unknown, none},
        {"marked, own path unreadable", true, nullptr, "", unknown, none},
        {"marked, own path not UTF-8", true, nullptr, "/home/praxis/Velquaris\xff.AppImage", id, none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::appimage_path(c.marked, c.variable, c.own, c.id), c.expected) << c.name;
}

}  // namespace

}  // namespace appimage_test
