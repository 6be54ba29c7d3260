#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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

}  // namespace

}  // namespace appimage_test
