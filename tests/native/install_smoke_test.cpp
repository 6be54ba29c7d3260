// The installation self-test mode of the real binary, marked as an AppImage
// and run as a non-root user with a temporary home.
#include <gtest/gtest.h>

#include "install_support.hpp"

namespace install_smoke_test {

using namespace installsupport;

namespace {

const std::string kNonce = std::string(32, 'C') + std::string(32, 'd');

class InstallSmoke : public ::testing::Test {
protected:
    TempDir t;
    std::optional<TestUser> user = test_user();
    std::string image, home;

    void SetUp() override {
        ASSERT_TRUE(user) << "no test user";
        image = marked_client(t.path());
        home = t / "home";
        mkdir(home.c_str(), 0700);
        give_to(*user, t.path());
    }
    ProcessResult smoke(bool as_test_user = true, bool with_variable = true) {
        std::vector<std::string> env{"HOME=" + home, "PATH=/usr/bin:/bin"};
        if (with_variable) env.push_back("APPIMAGE=" + image);
        std::vector<std::string> argv{image, "--linux-desktop-install-smoke", kNonce};
        return run_process(as_test_user ? as_user(*user, argv) : argv, &env);
    }
    std::string share(const std::string& rel) { return home + "/.local/share/" + rel; }
};

TEST_F(InstallSmoke, InstallsForTheUserAndReports) {
    auto r = smoke();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "{\"desktopPath\":\"" + share("applications/de.kelvo.client.desktop") +
                         "\",\"executablePath\":\"" + share("kelvo/KELVO.AppImage") + "\",\"iconPath\":\"" +
                         share("icons/hicolor/256x256/apps/de.kelvo.client.png") +
                         "\",\"kind\":\"kelvo-linux-desktop-install\",\"nonce\":\"" + kNonce +
                         "\",\"passed\":true,\"providerCommands\":false,\"version\":\"26.12.3\"}\n");
    EXPECT_EQ(read_file(share("kelvo/KELVO.AppImage")), read_file(image));
    struct stat st;
    ASSERT_EQ(stat(share("kelvo/install.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid);
    auto valid = run_process({"/usr/bin/desktop-file-validate", share("applications/de.kelvo.client.desktop")});
    EXPECT_EQ(valid.exit_code, 0);
    EXPECT_EQ(valid.out + valid.err, "");

    // Again: the same report, and the installed files stay as they are.
    ASSERT_EQ(stat(share("kelvo/KELVO.AppImage").c_str(), &st), 0);
    ino_t inode = st.st_ino;
    auto again = smoke();
    EXPECT_EQ(again.exit_code, 0);
    EXPECT_EQ(again.out, r.out);
    ASSERT_EQ(stat(share("kelvo/KELVO.AppImage").c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode);
}

// Started as a practice starts the downloaded file: nothing sets APPIMAGE,
// and the image takes its own path. The report is the one the variable gives.
TEST_F(InstallSmoke, TheImageFindsItselfWithoutTheVariable) {
    auto r = smoke(true, false);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"passed\":true"), std::string::npos) << r.out;
    EXPECT_EQ(read_file(share("kelvo/KELVO.AppImage")), read_file(image));
    EXPECT_EQ(smoke().out, r.out);
}

TEST_F(InstallSmoke, FailsWithoutTellingWhy) {
    if (user->switched) {
        // As root the installation is refused before anything is written.
        auto root = smoke(false);
        EXPECT_EQ(root.exit_code, 1);
        EXPECT_EQ(root.out, "");
        EXPECT_EQ(root.err, "linux_desktop_install_smoke_failed\n");
        EXPECT_EQ(tree(home), std::vector<std::string>{});
    }
    // Another process holds the installation lock.
    std::string app = share("kelvo");
    run_process(as_user(*user, {"/usr/bin/mkdir", "-p", app}));
    LockHolder holder(app + "/.install.lock", user->switched ? user : std::nullopt);
    ASSERT_TRUE(holder.held());
    auto busy = smoke();
    holder.release();
    EXPECT_EQ(busy.exit_code, 1);
    EXPECT_EQ(busy.err, "linux_desktop_install_smoke_failed\n");
    EXPECT_EQ(tree(app), std::vector<std::string>{".install.lock"});
}

}  // namespace

}  // namespace install_smoke_test
