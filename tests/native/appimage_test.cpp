#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/executable.hpp"
#include "run_process.hpp"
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

// The image has no runtime to set APPIMAGE: a marked executable without a
// usable variable names itself; a set variable always wins; an unmarked
// executable (the build folder, `make run`) has only the variable.
TEST(AppImage, PathOfTheRunningImage) {
    const std::string own = "/home/praxis/Downloads/Velquaris.AppImage";
    const std::string set = "/opt/Velquaris Übung.AppImage";
    const std::optional<std::string> none;
    struct Case {
        const char* name;
        bool marked;
        const char* variable;
        std::string own;
        std::optional<std::string> expected;
    } cases[] = {
        {"marked, unset", true, nullptr, own, own},
        {"marked, set", true, set.c_str(), own, set},
        {"marked, not UTF-8", true, "/opt/Velquaris\xff.AppImage", own, own},
        {"marked, empty", true, "", own, ""},
        {"unmarked, unset", false, nullptr, own, none},
        {"unmarked, set", false, set.c_str(), own, set},
        {"unmarked, not UTF-8", false, "/opt/Velquaris\xff.AppImage", own, none},
        {"marked, own path unreadable", true, nullptr, "", none},
        {"marked, own path not UTF-8", true, nullptr, "/home/praxis/Velquaris\xff.AppImage", none},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::appimage_path(c.marked, c.variable, c.own), c.expected) << c.name;
}

}  // namespace

}  // namespace appimage_test
