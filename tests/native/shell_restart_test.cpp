// The shell's restart with real processes: the running copy ends with 0 and
// the file named by APPIMAGE starts anew, without the old arguments, and
// becomes the running instance.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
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

// The probe copied to `name` in a folder of its own (removed afterwards),
// with the environment that names it as the running AppImage.
struct Probe {
    fs::path dir, image;
    std::vector<std::string> env;
    explicit Probe(const std::string& name) {
        char tmpl[] = "/tmp/kelvo-restart-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        dir = tmpl;
        image = dir / name;
        fs::copy_file(KELVO_RESTART_PROBE, image);
        for (char** e = environ; *e; ++e) {
            std::string_view v(*e);
            if (!v.starts_with("APPIMAGE=") && !v.starts_with("KELVO_RESTART_PROBE")) env.emplace_back(v);
        }
        env.push_back("APPIMAGE=" + image.string());
        env.push_back("KELVO_RESTART_PROBE_DIR=" + dir.string());
    }
    ~Probe() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

}  // namespace

TEST(ShellRestart, StartsTheAppImageFileAnewWithoutArguments) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/with-session)";
    Probe probe("Velquaris Übung.AppImage");
    const fs::path& dir = probe.dir;
    auto first = testsupport::run_process({probe.image.string(), "--gdt-import", "C:\\GDT\\kelvo.gdt"}, &probe.env);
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
}

TEST(ShellRestart, ACopyThatCannotStartEndsTheProcessWithOne) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/with-session)";
    // With and without a line of the caller's for standard error.
    for (std::string line : {"linux_desktop_launch_failed", ""}) {
        Probe probe("KELVO.AppImage");
        probe.env.push_back("KELVO_RESTART_PROBE_FAIL=" + line);
        auto first = testsupport::run_process({probe.image.string()}, &probe.env);
        EXPECT_EQ(first.exit_code, 1) << line;
        EXPECT_EQ(first.err, line.empty() ? "" : line + "\n");
        EXPECT_EQ(read_starts(probe.dir / "starts").size(), 1u) << "nothing started anew";
    }
}

}  // namespace shell_restart_test
