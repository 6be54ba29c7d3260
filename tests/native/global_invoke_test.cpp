// The configuration's global invoke switch with a real web view: switched on,
// the page finds the shell's object; switched off, the page has no way to
// the native side at all.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "run_process.hpp"

namespace global_invoke_test {

namespace fs = std::filesystem;

TEST(GlobalInvoke, PagesGetTheShellObjectOnlyWhenTheConfigurationSwitchesItOn) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under scripts/with-session)";
    char tmpl[] = "/tmp/kelvo-invoke-XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const fs::path dir = tmpl;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        if (!v.starts_with("KELVO_INVOKE_PROBE_DIR=")) env.emplace_back(v);
    }
    env.push_back("KELVO_INVOKE_PROBE_DIR=" + dir.string());
    for (const auto& [mode, seen] : {std::pair{"on", "object"}, std::pair{"off", "undefined"}}) {
        auto run = testsupport::run_process({KELVO_INVOKE_PROBE, mode}, &env);
        EXPECT_EQ(run.exit_code, 0) << mode << ": " << run.err;
        EXPECT_EQ(run.out, std::string(seen) + "\n") << mode;
    }
    fs::remove_all(dir);
}

}  // namespace global_invoke_test
