// The install choice, its commands and the start of the installed copy.
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "install_support.hpp"
#include "linux_desktop/icon.hpp"
#include "linux_desktop/marker.hpp"
#include "linux_desktop/transaction.hpp"
#include "linux_desktop_app/linux_desktop_app.hpp"
#include "shell/app.hpp"

namespace linux_desktop_app_test {

using namespace linux_desktop_app;
using installsupport::exists;
using installsupport::fake_appimage;
using installsupport::read_file;
using installsupport::TempDir;
using installsupport::write_file;

namespace {

// Drives the choice between installing and continuing by calling the command functions directly on
// an App whose callbacks just record what they are asked to do. The tests read the outcome from
// app.flow: choice_state says whether the choice is still open, launch_path names the copy to
// start. A successful install fills launch_path and launch_after_exit takes it out, which the
// launch tests drive with small shell scripts. dump folds success and error into one string, so
// that one comparison covers both.
std::string dump(const platform::CommandResult& r) { return r.ok ? r.value.dump() : "error:" + r.error; }

// Each row changes one field of a valid record, so the result can be traced to that field. The
// relative data home "data" is ignored: the image ends up under /home/anna/.local/share, as with
// no data home at all.
TEST(LinuxDesktopContext, FromTheEnvironmentRecord) {
    Environment base;
    base.appimage = true;
    base.appimage_path = "/tmp/Velquaris.AppImage";
    base.home = "/home/anna";
    base.uid = base.euid = 1000;
    struct Case {
        const char* name;
        std::function<void(Environment&)> change;
        const char* expected;  // error code, or the expected image path
    } cases[] = {
        {"plain", [](Environment&) {}, "/home/anna/.local/share/kelvo/KELVO.AppImage"},
        {"absolute data home", [](Environment& e) { e.data_home = "/data/anna"; }, "/data/anna/kelvo/KELVO.AppImage"},
        {"relative data home", [](Environment& e) { e.data_home = "data"; },
         "/home/anna/.local/share/kelvo/KELVO.AppImage"},
        {"empty data home", [](Environment& e) { e.data_home = ""; }, "/home/anna/.local/share/kelvo/KELVO.AppImage"},
        {"not an AppImage", [](Environment& e) { e.appimage = false; }, "linux_desktop_unavailable"},
        {"root", [](Environment& e) { e.uid = 0; }, "linux_desktop_unavailable"},
        {"effective root", [](Environment& e) { e.euid = 0; }, "linux_desktop_unavailable"},
        {"no APPIMAGE", [](Environment& e) { e.appimage_path.reset(); }, "linux_desktop_source_missing"},
        {"no HOME", [](Environment& e) { e.home.reset(); }, "linux_desktop_home_missing"},
        {"empty HOME", [](Environment& e) { e.home = ""; }, "linux_desktop_path_invalid"},
    };
    for (const auto& c : cases) {
        Environment e = base;
        c.change(e);
        auto r = context(e);
        EXPECT_EQ(r.ok() ? r->paths.image : r.error, c.expected) << c.name;
        if (r.ok()) EXPECT_EQ(r->running, "/tmp/Velquaris.AppImage");
    }
}

class LinuxDesktopChoice : public ::testing::Test {
protected:
    TempDir t;
    App app;
    std::vector<std::pair<std::string, std::string>> phases;
    int updates_started = 0;
    std::vector<int> exits;

    // The callbacks are recorders, so a requested exit ends up in exits instead of stopping the
    // test process.
    void SetUp() override {
        write_file(t / "Velquaris.AppImage", fake_appimage("build"), 0755);
        mkdir((t / "home").c_str(), 0700);
        app.env.appimage = true;
        app.env.appimage_path = t / "Velquaris.AppImage";
        app.env.home = t / "home";
        app.env.uid = app.env.euid = 1000;
        app.version = "26.12.3";
        app.icon = embedded::desktop_icon_png();
        app.set_update_phase = [this](const std::string& p, const std::string& m) { phases.emplace_back(p, m); };
        app.start_update = [this] { ++updates_started; };
        app.request_exit = [this](int code) { exits.push_back(code); };
    }
    // Worked out anew on each call, so changing app.env.home moves a test to another installation.
    // The result is dereferenced unchecked: app.env must describe an AppImage run by an ordinary
    // user with a home.
    linux_desktop::InstallPaths paths() { return context(app.env)->paths; }
    // Copies the path out and leaves it in place, unlike launch_after_exit. The outer star unwraps
    // the result of with; the optional that remains is empty when no copy is to be started.
    std::optional<std::string> launch_path() {
        return *app.flow->launch_path.with([](std::optional<std::string>& p) { return p; });
    }
};

// Once the install has succeeded the choice is closed for good: both commands then refuse, each
// with its own code.
TEST_F(LinuxDesktopChoice, InstallThenExitAndRememberTheInstalledCopy) {
    EXPECT_EQ(dump(linux_desktop_status(app, "main")),
              R"({"available":true,"installed":false,"runningInstalled":false,"version":"26.12.3"})");
    EXPECT_TRUE(pause_updates(app));
    EXPECT_EQ(phases, (decltype(phases){{"manual", "Velquaris für diesen Arbeitsplatz einrichten."}}));
    EXPECT_EQ(app.flow->choice_state.load(), kPending);

    EXPECT_EQ(dump(linux_desktop_install(app, "main")), R"({"accepted":true})");
    EXPECT_EQ(app.flow->choice_state.load(), kInstalled);
    EXPECT_EQ(exits, std::vector<int>{0});
    EXPECT_EQ(launch_path(), paths().image);
    EXPECT_EQ(read_file(paths().image), fake_appimage("build"));
    EXPECT_EQ(dump(linux_desktop_install(app, "main")), "error:linux_desktop_installation_busy");
    EXPECT_EQ(dump(linux_desktop_continue(app, "main")), "error:linux_desktop_choice_finished");
    EXPECT_EQ(updates_started, 0);
}

// The desktop entry has no marker beside it and so counts as foreign. The second try works because
// the failure puts the state back to kPending.
TEST_F(LinuxDesktopChoice, FailedInstallReturnsToTheChoice) {
    write_file(paths().desktop_entry, "[Desktop Entry]\n");
    EXPECT_EQ(dump(linux_desktop_install(app, "main")), "error:linux_desktop_foreign_installation");
    EXPECT_EQ(app.flow->choice_state.load(), kPending);
    EXPECT_TRUE(exits.empty());
    EXPECT_FALSE(launch_path());
    unlink(paths().desktop_entry.c_str());
    EXPECT_EQ(dump(linux_desktop_install(app, "main")), R"({"accepted":true})");
}

// The first call leaves kPending, which keeps a second one from starting another update. Install
// then answers busy although nothing is being installed, since it too needs an open choice.
TEST_F(LinuxDesktopChoice, ContinueStartsTheUpdateOnce) {
    EXPECT_EQ(dump(linux_desktop_continue(app, "main")), "null");
    EXPECT_EQ(updates_started, 1);
    EXPECT_EQ(dump(linux_desktop_continue(app, "main")), "error:linux_desktop_choice_finished");
    EXPECT_EQ(dump(linux_desktop_install(app, "main")), "error:linux_desktop_installation_busy");
    EXPECT_EQ(updates_started, 1);
}

TEST_F(LinuxDesktopChoice, OnlyTheMainWindowMayAsk) {
    for (auto* cmd : {&linux_desktop_status, &linux_desktop_continue, &linux_desktop_install})
        EXPECT_EQ(dump((*cmd)(app, "other")), "error:linux_desktop_window_unavailable");
    EXPECT_EQ(app.flow->choice_state.load(), kPending);
}

// Not running from an AppImage is an ordinary answer to the status command and not an error.
// pause_updates returns false without a phase message, and the choice is closed afterwards, so
// continue is refused.
TEST_F(LinuxDesktopChoice, OutsideAnAppImageNoChoiceIsNeeded) {
    app.env.appimage = false;
    EXPECT_EQ(dump(linux_desktop_status(app, "main")), R"({"available":false})");
    EXPECT_FALSE(pause_updates(app));
    EXPECT_TRUE(phases.empty());
    EXPECT_EQ(dump(linux_desktop_continue(app, "main")), "error:linux_desktop_choice_finished");
}

// Status and install fail for root, yet pause_updates still holds the update back. The refused
// install leaves the choice open, so continue remains the way to start the update.
TEST_F(LinuxDesktopChoice, AsRootTheUpdateWaitsAndContinueStartsIt) {
    app.env.uid = 0;
    EXPECT_EQ(dump(linux_desktop_status(app, "main")), "error:linux_desktop_unavailable");
    EXPECT_TRUE(pause_updates(app));
    EXPECT_EQ(phases.size(), 1u);
    EXPECT_EQ(dump(linux_desktop_install(app, "main")), "error:linux_desktop_unavailable");
    EXPECT_EQ(dump(linux_desktop_continue(app, "main")), "null");
    EXPECT_EQ(updates_started, 1);
}

TEST_F(LinuxDesktopChoice, RunningFromTheInstalledCopyStartsTheUpdateAtOnce) {
    ASSERT_TRUE(linux_desktop::install(*app.env.appimage_path, paths(), "26.12.3", app.icon).ok());
    app.env.appimage_path = paths().image;
    EXPECT_EQ(dump(linux_desktop_status(app, "main")),
              R"({"available":true,"installed":true,"runningInstalled":true,"version":"26.12.3"})");
    EXPECT_FALSE(pause_updates(app));
    EXPECT_EQ(app.flow->choice_state.load(), kContinued);
}

TEST_F(LinuxDesktopChoice, InspectionAfterAnInPlaceUpdateRecordsTheNewVersion) {
    write_file(t / "old", fake_appimage("old"), 0755);
    ASSERT_TRUE(linux_desktop::install(t / "old", paths(), "26.1.0", app.icon).ok());
    // Acts like an updater that replaces the image alone: the marker still says 26.1.0 while the
    // client running from the image is 26.12.3. Asking for the status then rewrites the marker.
    write_file(paths().image, fake_appimage("updated"), 0755);
    app.env.appimage_path = paths().image;
    EXPECT_EQ(dump(linux_desktop_status(app, "main")),
              R"({"available":true,"installed":true,"runningInstalled":true,"version":"26.12.3"})");
    EXPECT_EQ((*linux_desktop::read_marker(paths()))->version, "26.12.3");
}

TEST_F(LinuxDesktopChoice, OlderCopyIsNotInstalledAndNewerCopyIsOnlyOpened) {
    write_file(t / "other", fake_appimage("other"), 0755);
    ASSERT_TRUE(linux_desktop::install(t / "other", paths(), "26.1.0", app.icon).ok());
    // The copy is older than the running 26.12.3 and therefore reported as not installed, but the
    // version shown is that of the copy.
    EXPECT_EQ(dump(linux_desktop_status(app, "main")),
              R"({"available":true,"installed":false,"runningInstalled":false,"version":"26.1.0"})");

    TempDir t2;
    app.env.home = t2.path();
    ASSERT_TRUE(linux_desktop::install(t / "other", paths(), "30.0.0", app.icon).ok());
    std::string marker = read_file(paths().marker_file);
    EXPECT_EQ(dump(linux_desktop_status(app, "main")),
              R"({"available":true,"installed":true,"runningInstalled":false,"version":"30.0.0"})");
    // The library's install refuses a newer copy with an error. The command accepts instead,
    // leaves image and marker as they are and records the newer copy as the one to start.
    EXPECT_EQ(dump(linux_desktop_install(app, "main")), R"({"accepted":true})");
    EXPECT_EQ(read_file(paths().image), fake_appimage("other"));
    EXPECT_EQ(read_file(paths().marker_file), marker);
    EXPECT_EQ(launch_path(), paths().image);
}

std::set<std::string> names_in(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

// The window closed or a signal came while the install worker stages its
// files: the end of the process waits for it, and nothing of the transaction
// is left but the installation and its lock file.
TEST_F(LinuxDesktopChoice, TheEndOfTheProcessWaitsForARunningInstall) {
    std::promise<void> staged, resume;
    std::shared_future<void> resumed = resume.get_future().share();
    linux_desktop::seam::set_before_commit([&](size_t index, const linux_desktop::Change&) {
        // Later commits must pass without stopping, since a second set_value on the same promise
        // throws.
        if (index != 0) return;
        staged.set_value();
        resumed.wait();
    });
    // The launch policy matters: a deferred call would not run before get(), and the wait for
    // staged below would never end.
    auto install = std::async(std::launch::async, [&] { return dump(linux_desktop_install(app, "main")); });
    staged.get_future().wait();
    // The lock file and the staging files of the image and the marker.
    auto staging = names_in(paths().app_dir);
    ASSERT_EQ(staging.size(), 3u);
    for (const auto& name : staging) {
        if (name != ".install.lock") EXPECT_TRUE(name.starts_with(".kelvo-stage-")) << name;
    }
    // The listing and the state are read on the same thread right after finish_installation
    // returns, so they show that moment and not a later one in which the install has caught up.
    auto finished = std::async(std::launch::async, [&] {
        finish_installation(app.flow);
        // What the process would leave if it ended now.
        return std::make_pair(names_in(paths().app_dir), app.flow->choice_state.load());
    });
    EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    resume.set_value();
    ASSERT_EQ(finished.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // The hook refers to locals of this test and would outlive them, so it is taken out once the
    // install is through.
    linux_desktop::seam::set_before_commit(nullptr);
    auto [left, state] = finished.get();
    EXPECT_EQ(left, (std::set<std::string>{".install.lock", "KELVO.AppImage", "install.json"}));
    EXPECT_EQ(state, kInstalled);
    EXPECT_EQ(install.get(), R"({"accepted":true})");
    EXPECT_EQ(launch_path(), paths().image);
}

// finish_installation also closes the flow: a later install is refused as busy before it creates
// even the application directory.
TEST_F(LinuxDesktopChoice, OnceTheProcessEndsNoInstallBegins) {
    finish_installation(app.flow);  // none running: at once
    EXPECT_EQ(dump(linux_desktop_install(app, "main")), "error:linux_desktop_installation_busy");
    EXPECT_FALSE(exists(paths().app_dir));
    EXPECT_TRUE(exits.empty());
    EXPECT_FALSE(launch_path());
}

// What counts is the file that runs, not its contents or the spelling of its path. The download
// has the same bytes as the installed image and is still refused, while a symbolic link to the
// image is accepted.
TEST_F(LinuxDesktopChoice, RunsInstalledCopyOnlyFromTheInstalledFile) {
    EXPECT_FALSE(runs_installed_copy(app.env)) << "nothing installed";
    ASSERT_EQ(dump(linux_desktop_install(app, "main")), R"({"accepted":true})");
    EXPECT_FALSE(runs_installed_copy(app.env)) << "the downloaded file";
    Environment installed = app.env;
    installed.appimage_path = paths().image;
    EXPECT_TRUE(runs_installed_copy(installed));
    symlink(paths().image.c_str(), (t / "link.AppImage").c_str());
    installed.appimage_path = t / "link.AppImage";
    EXPECT_TRUE(runs_installed_copy(installed)) << "through a link to it";
    installed.uid = 0;
    EXPECT_FALSE(runs_installed_copy(installed)) << "root has no installation";
}

// When the path of the copy cannot be recorded, the install must not count as done: the state goes
// back to kPending, and launch_after_exit turns exit code 0 into 1.
TEST_F(LinuxDesktopChoice, PoisonedLaunchPathFailsTheInstall) {
    app.flow->launch_path.poison_for_test();
    EXPECT_EQ(dump(linux_desktop_install(app, "main")), "error:linux_desktop_launch_failed");
    EXPECT_EQ(app.flow->choice_state.load(), kPending);
    EXPECT_EQ(launch_after_exit(app.flow, 0), 1);
}

// Runs fn with standard error captured.
std::string capture_stderr(const std::function<void()>& fn) {
    TempDir t;
    // Descriptor 2 itself is redirected, so output that bypasses the C++ streams is caught too.
    // The duplicate serves to put the original back.
    int saved = dup(2);
    int fd = open((t / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    fn();
    dup2(saved, 2);
    close(saved);
    return read_file(t / "err");
}

// Tries 500 times with 20 ms between, about 10 seconds in all. The file exists as soon as the
// shell opens it, so the script's last line is what proves the output complete.
bool wait_for(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        if (exists(path) && read_file(path).find("kelvo-launch-done") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(LinuxDesktopLaunch, InstalledCopyStartsWithoutLoaderAndAppImageVariables) {
    TempDir t;
    std::string out = t / "env.txt";
    // The script reports its environment, directory and descriptors from the inside. Its output is
    // redirected to the file, so of the two links the one for descriptor 0 tells what the launcher
    // passed on.
    write_file(t / "copy", "#!/bin/sh\n{ env; echo cwd=$(pwd); ls -l /proc/self/fd/0 /proc/self/fd/1; echo kelvo-launch-done; } > '" +
                               out + "' 2>&1\n",
               0755);
    InstallFlow flow;
    EXPECT_EQ(launch_after_exit(flow, 7), 7);  // nothing installed: nothing started
    flow->launch_path.with([&](std::optional<std::string>& p) { p = t / "copy"; });
    const char* set[][2] = {{"LD_LIBRARY_PATH", "/nowhere"}, {"LD_BIND_NOW", "1"}, {"APPIMAGE", "/a"},
                            {"APPDIR", "/d"}, {"ARGV0", "x"}, {"APPIMAGE_EXTRACT_AND_RUN", "1"},
                            {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"}, {"JSC_useJIT", "0"}, {"LDX", "kept"},
                            {"ld_x", "kept"}, {"APPIMAGE_FOO", "kept"}, {"JSC_other", "kept"}};
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (auto& kv : set) {
        const char* old = getenv(kv[0]);
        // Copied at once, since a later setenv may invalidate the pointer; nullopt tells unset
        // from empty, so the restore below is exact.
        saved.emplace_back(kv[0], old ? std::optional<std::string>(old) : std::nullopt);
        setenv(kv[0], kv[1], 1);
    }
    int code = launch_after_exit(flow, 0);
    // Restored before the first check, so a failing assertion cannot carry these settings into
    // later tests.
    for (auto& [name, value] : saved) value ? (void)setenv(name.c_str(), value->c_str(), 1) : (void)unsetenv(name.c_str());
    EXPECT_EQ(code, 0);
    ASSERT_TRUE(wait_for(out));
    std::string env = read_file(out);
    // The newline in front ties APPIMAGE to the start of a line, so a longer name that merely ends
    // in it does not match.
    for (const char* gone : {"LD_LIBRARY_PATH=", "LD_BIND_NOW=", "\nAPPIMAGE=", "APPDIR=", "ARGV0=",
                             "APPIMAGE_EXTRACT_AND_RUN=", "WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="})
        EXPECT_EQ(env.find(gone), std::string::npos) << gone;
    for (const char* kept : {"LDX=kept", "ld_x=kept", "APPIMAGE_FOO=kept", "JSC_useJIT=0", "JSC_other=kept"})
        EXPECT_NE(env.find(kept), std::string::npos) << kept;
    char cwd[4096];
    EXPECT_NE(env.find(std::string("cwd=") + getcwd(cwd, sizeof cwd)), std::string::npos) << env;
    EXPECT_NE(env.find("/proc/self/fd/0 -> /dev/null"), std::string::npos) << env;
    // Taken out: a second call starts nothing.
    EXPECT_EQ(launch_after_exit(flow, 5), 5);
}

// Covers a path that no longer exists and a file without the execute bit. Either way exit code 0
// becomes 1, and standard error holds one line.
TEST(LinuxDesktopLaunch, CopyThatCannotStartIsReported) {
    TempDir t;
    for (bool removed : {true, false}) {
        write_file(t / "copy", "#!/bin/sh\n", removed ? 0755 : 0644);
        if (removed) unlink((t / "copy").c_str());
        InstallFlow flow;
        flow->launch_path.with([&](std::optional<std::string>& p) { p = t / "copy"; });
        int code = -1;
        std::string err = capture_stderr([&] { code = launch_after_exit(flow, 0); });
        EXPECT_EQ(code, 1);
        EXPECT_EQ(err, "linux_desktop_launch_failed\n");
    }
}

}  // namespace

}  // namespace linux_desktop_app_test
