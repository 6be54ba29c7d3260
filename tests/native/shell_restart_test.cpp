// The shell's restart with real processes: the running copy ends with 0 and
// the file named by APPIMAGE starts anew, without the old arguments, and
// becomes the running instance.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "run_process.hpp"

namespace shell_restart_test {

namespace fs = std::filesystem;

namespace {

std::vector<std::pair<long, int>> read_starts(const fs::path& file) {
    std::ifstream in(file);
    std::vector<std::pair<long, int>> starts;
    long pid;
    int args;
    while (in >> pid >> args) starts.emplace_back(pid, args);
    return starts;
}

template <typename Pred>
bool eventually(Pred pred) {
    for (int i = 0; i < 300; ++i) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

}  // namespace

TEST(ShellRestart, StartsTheAppImageFileAnewWithoutArguments) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/with-session)";
    char tmpl[] = "/tmp/kelvo-restart-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const fs::path dir = tmpl;
    const fs::path image = dir / "Velquaris Übung.AppImage";
    fs::copy_file(KELVO_RESTART_PROBE, image);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (!v.starts_with("APPIMAGE=") && !v.starts_with("KELVO_RESTART_PROBE_DIR=")) env.emplace_back(v);
    }
    env.push_back("APPIMAGE=" + image.string());
    env.push_back("KELVO_RESTART_PROBE_DIR=" + dir.string());

    auto first = testsupport::run_process({image.string(), "--gdt-import", "C:\\GDT\\kelvo.gdt"}, &env);
    EXPECT_EQ(first.exit_code, 0) << first.err;

    ASSERT_TRUE(eventually([&] { return read_starts(dir / "starts").size() >= 2; })) << "no restarted copy";
    auto starts = read_starts(dir / "starts");
    ASSERT_EQ(starts.size(), 2u) << "restarted exactly once";
    EXPECT_EQ(starts[0].second, 2);
    EXPECT_NE(starts[1].first, starts[0].first);
    EXPECT_EQ(starts[1].second, 0) << "the hand-off on the old command line is not repeated";
    // The restarted copy ran as the registered instance (only that one records
    // its start) and ended on its own.
    const std::string proc = "/proc/" + std::to_string(starts[1].first);
    EXPECT_TRUE(eventually([&] { return !fs::exists(proc); }));
    fs::remove_all(dir);
}

}  // namespace shell_restart_test
