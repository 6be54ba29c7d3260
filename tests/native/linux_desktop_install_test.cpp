// Installation status, install and marker refresh on temporary homes, with
// small marked AppImages as the running file.
#include <gtest/gtest.h>

#include "install_support.hpp"
#include "linux_desktop/desktop_entry.hpp"
#include "linux_desktop/icon.hpp"
#include "linux_desktop/install.hpp"
#include "linux_desktop/marker.hpp"
#include "linux_desktop/transaction.hpp"

namespace linux_desktop_install_test {

using namespace linux_desktop;
using installsupport::exists;
using installsupport::fake_appimage;
using installsupport::file_mode;
using installsupport::read_file;
using installsupport::TempDir;
using installsupport::tree;
using installsupport::write_file;

namespace {

// Runs status, install, refresh_managed_marker and source_image on real files in temporary
// directories and checks the returned code and what is left on disk. The fixture supplies the
// paths, the icon and a running image; install_version first puts an older installation there when
// a test needs one. A Snapshot taken before and after a call shows whether it wrote anything.
// Other tests step into the middle of a transaction through seam::set_before_commit, or hold the
// lock from outside.
struct Snapshot {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, std::string>> contents;  // name, bytes
    // One for each entry of names, in the same order. They expose a file that was replaced by one
    // with the same bytes, which contents alone would miss.
    std::vector<ino_t> inodes;
    bool operator==(const Snapshot&) const = default;
};

class LinuxDesktopInstall : public ::testing::Test {
protected:
    TempDir t;
    // Uses t, so it must stay declared below it. It is built before SetUp creates the home:
    // from_environment accepts a directory that does not exist yet.
    InstallPaths paths = *InstallPaths::from_environment(t / "home", std::nullopt);
    std::string icon = std::string(embedded::desktop_icon_png());
    std::string source = t / "Velquaris-26.12.3.AppImage";

    void SetUp() override {
        mkdir((t / "home").c_str(), 0700);
        write_file(source, fake_appimage("build one"), 0755);
    }
    std::string code(const Result<InstallStatus>& r) { return r.ok() ? "ok" : r.error; }
    // Everything under the data home, with contents and inode numbers.
    Snapshot snapshot() {
        Snapshot s;
        s.names = tree(paths.data_home);
        for (const auto& n : s.names) {
            std::string p = paths.data_home + "/" + n;
            struct stat st;
            lstat(p.c_str(), &st);
            s.inodes.push_back(st.st_ino);
            if (S_ISREG(st.st_mode)) s.contents.emplace_back(n, read_file(p));
        }
        return s;
    }
    // An installation of `version` made from `bytes`, as an older client made it.
    void install_version(const std::string& version, const std::string& bytes) {
        // Lies outside the home, so the file does not show up in a snapshot and does not count as
        // the installed copy.
        std::string other = t / ("old-" + version);
        write_file(other, bytes, 0755);
        auto r = install(other, paths, version, icon);
        ASSERT_TRUE(r.ok()) << r.error;
    }
};

TEST_F(LinuxDesktopInstall, FreshHomeGetsFourExactFilesAndRepeatingWritesNothing) {
    auto before = status(source, paths, "26.12.3");
    ASSERT_TRUE(before.ok()) << before.error;
    EXPECT_FALSE(before->installed);
    EXPECT_EQ(before->version, "26.12.3");

    auto r = install(source, paths, "26.12.3", icon);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_TRUE(r->installed);
    EXPECT_FALSE(r->running_installed);
    EXPECT_FALSE(r->older_installed || r->newer_installed || r->marker_refresh);
    EXPECT_EQ(r->version, "26.12.3");
    EXPECT_EQ(r->image_path, paths.image);
    EXPECT_EQ(r->desktop_path, paths.desktop_entry);
    EXPECT_EQ(r->icon_path, paths.icon);

    std::string entry = *desktop_entry_named(paths, "Velquaris");
    EXPECT_EQ(read_file(paths.image), read_file(source));
    EXPECT_EQ(read_file(paths.icon), icon);
    EXPECT_EQ(read_file(paths.desktop_entry), entry);
    // The marker must hold the hashes of exactly the bytes just written, since later calls
    // recognise the installation by them.
    Marker m;
    m.version = "26.12.3";
    m.image_sha256 = bytes_hash(read_file(source));
    m.icon_sha256 = bytes_hash(icon);
    m.desktop_sha256 = bytes_hash(entry);
    EXPECT_EQ(read_file(paths.marker_file), *marker_json(m));
    EXPECT_EQ(file_mode(paths.image), 0755u);
    EXPECT_EQ(file_mode(paths.icon), 0644u);
    EXPECT_EQ(file_mode(paths.desktop_entry), 0644u);
    EXPECT_EQ(file_mode(paths.marker_file), 0644u);
    EXPECT_EQ(tree(paths.app_dir), (std::vector<std::string>{".install.lock", "KELVO.AppImage", "install.json"}));

    Snapshot first = snapshot();
    auto again = install(source, paths, "26.12.3", icon);
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_TRUE(again->installed);
    // Inodes included: the second call may not even replace a file by an equal one.
    EXPECT_TRUE(first == snapshot());
}

TEST_F(LinuxDesktopInstall, VersionRelations) {
    install_version("26.12.3", fake_appimage("another build"));
    // Neither copy is newer, so nothing justifies replacing the installed bytes and the install
    // stops.
    EXPECT_EQ(code(install(source, paths, "26.12.3", icon)), "linux_desktop_same_version_different_image");

    TempDir t2;
    InstallPaths p2 = *InstallPaths::from_environment(t2.path(), std::nullopt);
    write_file(t2 / "newer", fake_appimage("newer"), 0755);
    ASSERT_TRUE(install(t2 / "newer", p2, "27.0.0", icon).ok());
    std::string marker = read_file(p2.marker_file);
    // status reports a newer installation as a success with a flag; install turns the same
    // situation into an error.
    auto st = status(source, p2, "26.12.3");
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->newer_installed);
    EXPECT_EQ(st->version, "27.0.0");
    EXPECT_EQ(code(install(source, p2, "26.12.3", icon)), "linux_desktop_newer_installed");
    EXPECT_EQ(read_file(p2.marker_file), marker);
}

TEST_F(LinuxDesktopInstall, OlderInstallationIsUpgradedWithoutLeftovers) {
    install_version("26.1.0", fake_appimage("old build"));
    auto st = status(source, paths, "26.12.3");
    ASSERT_TRUE(st.ok());
    EXPECT_TRUE(st->older_installed);
    auto r = install(source, paths, "26.12.3", icon);
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_EQ(r->version, "26.12.3");
    EXPECT_FALSE(r->older_installed);
    EXPECT_EQ(read_file(paths.image), read_file(source));
    for (const auto& name : tree(paths.data_home)) EXPECT_EQ(name.find(".kelvo-stage-"), std::string::npos) << name;
}

TEST_F(LinuxDesktopInstall, ChangeInjectedBeforeTheThirdCommitRestoresTheOlderInstallation) {
    install_version("26.1.0", fake_appimage("old build"));
    Snapshot before = snapshot();
    // Index 2 is the third commit, so two changes are already in place when the entry is edited.
    // The install must notice the edit and take both back.
    seam::set_before_commit([&](size_t index, const Change&) {
        if (index == 2) write_file(paths.desktop_entry, "[Desktop Entry]\nName=edited\n");
    });
    auto r = install(source, paths, "26.12.3", icon);
    // Cleared before the fixture goes, because the hook refers to it.
    seam::set_before_commit(nullptr);
    EXPECT_EQ(code(r), "linux_desktop_installation_changed");
    EXPECT_EQ(read_file(paths.image), fake_appimage("old build"));
    EXPECT_EQ(file_mode(paths.image), 0755u);
    EXPECT_EQ(read_file(paths.icon), icon);
    for (const auto& name : tree(paths.data_home)) EXPECT_EQ(name.find(".kelvo-stage-"), std::string::npos) << name;
    // Only the entry that somebody else edited differs from before.
    Snapshot after = snapshot();
    EXPECT_EQ(before.names, after.names);
    // The equal names checked above make the two lists line up, so positions can be compared.
    // Inodes are left out, as a restored file may have a new one.
    for (size_t i = 0; i < before.contents.size(); ++i)
        if (before.contents[i].first != "applications/de.kelvo.client.desktop")
            EXPECT_EQ(before.contents[i], after.contents[i]);
}

TEST_F(LinuxDesktopInstall, DamagedInstallationsAreNeitherRepairedNorOverwritten) {
    ASSERT_TRUE(install(source, paths, "26.12.3", icon).ok());
    // One added line is enough: the entry no longer matches the hash in the marker.
    write_file(paths.desktop_entry, read_file(paths.desktop_entry) + "NoDisplay=true\n");
    EXPECT_EQ(code(status(source, paths, "26.12.3")), "linux_desktop_managed_resources_changed");
    EXPECT_EQ(code(install(source, paths, "26.12.3", icon)), "linux_desktop_managed_resources_changed");

    TempDir t2;
    InstallPaths p2 = *InstallPaths::from_environment(t2.path(), std::nullopt);
    ASSERT_TRUE(install(source, p2, "26.12.3", icon).ok());
    unlink(p2.icon.c_str());
    EXPECT_EQ(code(install(source, p2, "26.12.3", icon)), "linux_desktop_file_missing");
    EXPECT_FALSE(exists(p2.icon));
}

TEST_F(LinuxDesktopInstall, BadInputEndsInItsCodeAndTouchesNothing) {
    // The oversized marker has 16385 bytes, one more than 16 KiB. Duplicate keys need a check of
    // their own, as common JSON parsers simply keep one of the values.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* expected;
    } cases[] = {
        {"foreign entry", [&] { write_file(paths.desktop_entry, "[Desktop Entry]\n"); },
         "linux_desktop_foreign_installation"},
        {"foreign image", [&] { write_file(paths.image, "x"); }, "linux_desktop_foreign_installation"},
        {"foreign file in app dir", [&] { write_file(paths.app_dir + "/notes.txt", "x"); },
         "linux_desktop_foreign_directory"},
        {"oversized marker", [&] { write_file(paths.marker_file, std::string(16385, ' ')); },
         "linux_desktop_marker_invalid"},
        {"duplicate keys", [&] { write_file(paths.marker_file, "{\"id\": 1, \"id\": 2}"); },
         "linux_desktop_marker_invalid"},
    };
    for (const auto& c : cases) {
        // Each row starts without a data home, or the leftovers of the row before could decide the
        // code.
        std::filesystem::remove_all(paths.data_home);
        c.arrange();
        Snapshot before = snapshot();
        EXPECT_EQ(code(install(source, paths, "26.12.3", icon)), c.expected) << c.name;
        // This covers the lock file too: refused input may not even leave .install.lock behind.
        EXPECT_TRUE(before == snapshot()) << c.name;
    }
}

TEST_F(LinuxDesktopInstall, SourceImageCheck) {
    // Each bad row breaks one property. 63 bytes is one short of a 64-bit ELF header, 183 is the
    // ELF machine number of arm64, and setting byte 4 to 1 marks a 32-bit file. The script is
    // padded to 90 bytes, so its length is not what gets it refused.
    struct Case {
        const char* name;
        std::string bytes;
        const char* expected;
    } cases[] = {
        {"type 1", fake_appimage("x", 1), "linux_desktop_source_invalid"},
        {"arm64", fake_appimage("x", 2, 183), "linux_desktop_source_invalid"},
        {"too short", fake_appimage("").substr(0, 63), "linux_desktop_source_invalid"},
        {"not ELF", "#!/bin/sh\n" + std::string(80, '#'), "linux_desktop_source_invalid"},
        {"32-bit", [] { auto b = fake_appimage("x"); b[4] = 1; return b; }(), "linux_desktop_source_invalid"},
        {"good", fake_appimage("x"), "ok"},
    };
    for (const auto& c : cases) {
        write_file(t / "src", c.bytes, 0755);
        auto r = source_image(t / "src");
        EXPECT_EQ(r.ok() ? "ok" : r.error, std::string(c.expected)) << c.name;
    }
    symlink(source.c_str(), (t / "linked.AppImage").c_str());
    // The target is a good image, so it is the link itself that is refused.
    EXPECT_EQ(source_image(t / "linked.AppImage").error, "linux_desktop_regular_file_required");
    mkdir((t / "dir.AppImage").c_str(), 0755);
    EXPECT_EQ(source_image(t / "dir.AppImage").error, "linux_desktop_regular_file_required");
    EXPECT_EQ(source_image(t / "missing").error, "linux_desktop_file_missing");
    EXPECT_EQ(code(install(t / "src-missing", paths, "26.12.3", icon)), "linux_desktop_file_missing");
    EXPECT_EQ(code(install(source, paths, "26.12", icon)), "linux_desktop_version_invalid");
    EXPECT_EQ(code(install(source, paths, "26.12.3", "GIF89a" + std::string(40, '\0'))),
              "linux_desktop_icon_invalid");
    // The three failed installs above stopped before creating the application directory.
    EXPECT_FALSE(exists(paths.app_dir));
}

TEST_F(LinuxDesktopInstall, SymlinkedHomeMakesTheInstallationUnavailable) {
    symlink((t / "home").c_str(), (t / "linked-home").c_str());
    // The error comes while the paths are being built, so a linked home yields no paths to pass to
    // install.
    EXPECT_EQ(InstallPaths::from_environment(t / "linked-home", std::nullopt).error, "linux_desktop_linked_path");
}

TEST_F(LinuxDesktopInstall, LockHeldFromOutsideAnswersBusyAndWritesNothing) {
    ASSERT_TRUE(ensure_directory(paths.app_dir).ok());
    installsupport::LockHolder holder(paths.app_dir + "/.install.lock");
    ASSERT_TRUE(holder.held());
    // Busy comes back without waiting for the lock. The holder lets go further down, so a waiting
    // install would hang here.
    EXPECT_EQ(code(install(source, paths, "26.12.3", icon)), "linux_desktop_installation_busy");
    EXPECT_EQ(tree(paths.app_dir), (std::vector<std::string>{".install.lock"}));
    holder.release();
    EXPECT_EQ(code(install(source, paths, "26.12.3", icon)), "ok");
}

// The self-updater replaced the installed AppImage and the newer client now
// runs from it.
TEST_F(LinuxDesktopInstall, InPlaceUpdateIsRecognisedAndTheMarkerRefreshed) {
    install_version("26.1.0", fake_appimage("old build"));
    Marker before = **read_marker(paths);
    // Just the image changes; the marker still carries 26.1.0 and the old hash.
    write_file(paths.image, fake_appimage("updated build"), 0755);

    auto st = status(paths.image, paths, "26.12.3");
    ASSERT_TRUE(st.ok()) << st.error;
    // The image does not match its recorded hash, but the client running from it is newer than the
    // marker. Together this means an update and not damage, so status asks for a refresh.
    EXPECT_TRUE(st->running_installed && st->marker_refresh);
    EXPECT_FALSE(st->older_installed || st->newer_installed);
    EXPECT_EQ(st->version, "26.12.3");
    // Not from the installed copy, the changed image is damage.
    EXPECT_EQ(code(status(source, paths, "26.12.3")), "linux_desktop_managed_image_changed");

    auto r = refresh_managed_marker(paths.image, paths, "26.12.3");
    ASSERT_TRUE(r.ok()) << r.error;
    EXPECT_FALSE(r->marker_refresh);
    // The refresh takes over the running version and the new image hash; the icon and the entry
    // did not change, so their hashes stay.
    Marker after = **read_marker(paths);
    EXPECT_EQ(after.version, "26.12.3");
    EXPECT_EQ(after.image_sha256, bytes_hash(fake_appimage("updated build")));
    EXPECT_EQ(after.icon_sha256, before.icon_sha256);
    EXPECT_EQ(after.desktop_sha256, before.desktop_sha256);
    // Install from the installed copy only refreshes, and then finds nothing to do.
    auto again = install(paths.image, paths, "26.12.3", icon);
    ASSERT_TRUE(again.ok()) << again.error;
    EXPECT_TRUE(again->running_installed);
    // A refresh is for a client that runs from the installation. Started from the download it has
    // to fail.
    EXPECT_EQ(code(refresh_managed_marker(source, paths, "26.12.3")), "linux_desktop_managed_source_required");
}

// The counterpart of the update above: the marker already says 26.12.3, so no newer version
// explains the different bytes, and even the installed copy gets an error.
TEST_F(LinuxDesktopInstall, SameVersionWithAnotherImageRunningFromTheInstallationIsDamage) {
    ASSERT_TRUE(install(source, paths, "26.12.3", icon).ok());
    write_file(paths.image, fake_appimage("rebuilt"), 0755);
    EXPECT_EQ(code(status(paths.image, paths, "26.12.3")), "linux_desktop_managed_image_changed");
}

TEST_F(LinuxDesktopInstall, LegacyEntryIsReplacedByTheCurrentOneDuringTheRefresh) {
    // An installation made by an earlier version, which named the entry KELVO.
    std::string legacy = *desktop_entry_named(paths, kLegacyDisplayName);
    // The files are written by hand, since install creates the entry with the current name. The
    // marker hashes the legacy text, so the four files agree with each other.
    std::string old_image = fake_appimage("old build");
    write_file(paths.image, old_image, 0755);
    write_file(paths.icon, icon);
    write_file(paths.desktop_entry, legacy);
    Marker m;
    m.version = "25.4.0";
    m.image_sha256 = bytes_hash(old_image);
    m.icon_sha256 = bytes_hash(icon);
    m.desktop_sha256 = bytes_hash(legacy);
    write_file(paths.marker_file, *marker_json(m));
    // The legacy text still counts as managed, or this would answer that the resources were
    // changed.
    auto plain = status(source, paths, "26.12.3");
    ASSERT_TRUE(plain.ok()) << plain.error;
    EXPECT_TRUE(plain->older_installed);

    write_file(paths.image, fake_appimage("updated build"), 0755);
    auto r = refresh_managed_marker(paths.image, paths, "26.12.3");
    ASSERT_TRUE(r.ok()) << r.error;
    std::string current = *desktop_entry_named(paths, kDisplayName);
    EXPECT_EQ(read_file(paths.desktop_entry), current);
    // Entry and marker have to change together. With the legacy hash left in the marker, the
    // current entry would no longer match what is recorded for it.
    EXPECT_EQ((*read_marker(paths))->desktop_sha256, bytes_hash(current));
    EXPECT_EQ(file_mode(paths.desktop_entry), 0644u);
    for (const auto& name : tree(paths.data_home)) EXPECT_EQ(name.find(".kelvo-stage-"), std::string::npos) << name;
}

}  // namespace

}  // namespace linux_desktop_install_test
