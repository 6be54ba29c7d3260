/*
 * Runs the client binary with each special command line and compares exit code, standard output
 * and standard error exactly with a table. Two further tests call the switch classification and
 * the trigger path rule directly, without starting a process. The last one runs the client under
 * strace to see which program and arguments it starts for a GDT launch. These parts meet in one
 * hand-off: a launch accepts several spellings of the trigger path, passes on one fixed spelling
 * with --gdt-import, and the classification treats that switch as a normal start.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/modes.hpp"
#include "gdt_import/trigger_file.hpp"
#include "run_process.hpp"

namespace modes_test {

using testsupport::run_process;

namespace {

const std::string kNonce(64, 'a');
// Also 64 hex digits, 32 of each, but in upper case. In the table it gets past the nonce check:
// the install mode ends with 1 and a message, whereas the bad nonce "xyz" ends with 2 and silence.
const std::string kUpperNonce = std::string(32, 'F') + std::string(32, '0');

struct ModeCase {
    // Becomes part of the test's name, so it must be unique in the table and consist of letters,
    // digits and underscores only.
    const char* name;
    std::vector<std::string> args;  // after the program
    int exit_code;
    const char* out;
    const char* err;
};

// Every mode whose output does not depend on the rest of the system:
// byte-for-byte standard output and standard error, and the exit code.
const ModeCase kCases[] = {
    {"deep_link", {"--register-deep-link"}, 2, "", "fhir_deep_link_disabled\n"},
    {"deep_link_extra", {"--register-deep-link", "x", "y"}, 2, "", "fhir_deep_link_disabled\n"},
    {"gdt_launch_missing_path", {"--gdt-launch"}, 1, "", "gdt_file_invalid\n"},
    {"gdt_launch_empty_path", {"--gdt-launch", ""}, 1, "", "gdt_file_invalid\n"},
    {"gdt_launch_long_path", {"--gdt-launch", std::string(260, 'a')}, 1, "", "gdt_file_invalid\n"},
    {"gdt_launch_fourth_arg", {"--gdt-launch", "C:\\GDT\\kelvo.gdt", "x"}, 1, "", "gdt_file_invalid\n"},
    {"gdt_launch_trailing_blank", {"--gdt-launch", "C:\\GDT\\kelvo.gdt "}, 1, "", "gdt_file_invalid\n"},
    {"gdt_launch_other_file", {"--gdt-launch", "C:\\GDT\\other.gdt"}, 1, "", "gdt_file_invalid\n"},
    {"check_extra_arg", {"--check-saved-connection", "x"}, 2, "", ""},
    {"startup_no_nonce", {"--startup-smoke"}, 2, "", ""},
    {"startup_short_nonce", {"--startup-smoke", std::string(63, 'a')}, 2, "", ""},
    {"startup_long_nonce", {"--startup-smoke", std::string(65, 'a')}, 2, "", ""},
    {"startup_letter_g", {"--startup-smoke", std::string(63, 'a') + "g"}, 2, "", ""},
    {"startup_extra", {"--startup-smoke", kNonce, "x"}, 2, "", ""},
    {"ipc_role_capital", {"--gdt-ipc-smoke", kNonce, "First"}, 2, "", ""},
    {"ipc_role_third", {"--gdt-ipc-smoke", kNonce, "third"}, 2, "", ""},
    {"ipc_no_role", {"--gdt-ipc-smoke", kNonce}, 2, "", ""},
    {"install_bad_nonce", {"--linux-desktop-install-smoke", "xyz"}, 2, "", ""},
    {"install_outside_appimage", {"--linux-desktop-install-smoke", kUpperNonce}, 1, "",
     "linux_desktop_install_smoke_failed\n"},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ModeCase. Without it, a failure would print the raw bytes of the struct.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class ModeOutput : public ::testing::TestWithParam<ModeCase> {};

TEST_P(ModeOutput, WritesExactlyWhatTheModeTableSays) {
    const ModeCase& c = GetParam();
    // The program comes first as argv[0]; the table rows hold only what follows it.
    std::vector<std::string> argv{KELVO_CLIENT_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // No display and no session bus: modes must not need either.
    std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=/nonexistent"};
    auto r = run_process(argv, &env);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Table, ModeOutput, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Classify, SwitchesAreMatchedWholeAndCaseSensitive) {
    using app::ModeKind;
    EXPECT_EQ(app::classify({"p"}).kind, ModeKind::normal_start);
    EXPECT_EQ(app::classify({"p", "--GDT-LAUNCH", "x"}).kind, ModeKind::normal_start);
    // The switch that the launcher hands to the started copy is no mode of its own: that copy has
    // to come up as a normal client.
    EXPECT_EQ(app::classify({"p", "--gdt-import", "C:\\GDT\\kelvo.gdt"}).kind, ModeKind::normal_start);
    EXPECT_EQ(app::classify({"p", "--startup-smoke-x"}).kind, ModeKind::normal_start);
    // The nonce comes back exactly as given; upper case is accepted but not folded to lower case.
    auto m = app::classify({"p", "--startup-smoke", kUpperNonce});
    EXPECT_TRUE(m.args_ok);
    EXPECT_EQ(m.nonce, kUpperNonce);
}

TEST(TriggerPath, AcceptsSlashesAndAnyCaseButNothingElse) {
    EXPECT_TRUE(gdt_import::is_trigger_path("C:\\GDT\\kelvo.gdt"));
    EXPECT_TRUE(gdt_import::is_trigger_path("C:/gdt/KELVO.GDT"));
    EXPECT_TRUE(gdt_import::is_trigger_path("c:/GdT\\Kelvo.Gdt"));
    EXPECT_FALSE(gdt_import::is_trigger_path("D:\\GDT\\kelvo.gdt"));
    // One letter short, and in the next line one newline too many: the whole string has to match,
    // not just its beginning.
    EXPECT_FALSE(gdt_import::is_trigger_path("C:\\GDT\\kelvo.gd"));
    EXPECT_FALSE(gdt_import::is_trigger_path("C:\\GDT\\kelvo.gdt\n"));
}

// The launcher starts the running executable detached with the fixed
// hand-off arguments, whatever spelling of the path it was given.
TEST(GdtLaunch, StartsTheImportInFixedForm) {
    if (std::system("command -v strace >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace missing";
    // An array and not a pointer to the literal, because mkdtemp overwrites the X characters in
    // place.
    char dir[] = "/tmp/kelvo-launch-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string trace = std::string(dir) + "/trace";
    // The started copy makes a normal start; without a display (and without a
    // session bus, so it cannot hand over to a client of another test) it
    // ends at once.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        // The names are compared with their "=", so variables that merely begin the same way are
        // kept.
        if (v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=") || v.starts_with("DBUS_SESSION_BUS_ADDRESS="))
            continue;
        env.emplace_back(v);
    }
    // Set to a dead address rather than left out, since D-Bus libraries may fall back to a default
    // bus when the variable is missing.
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/kelvo-test-bus");
    // Option -f follows the detached child, and -s 4096 lifts strace's short default limit on
    // printed strings, which could cut the arguments searched for below.
    auto r = run_process({"/usr/bin/strace", "-f", "-qq", "-s", "4096", "-e", "trace=execve", "-o", trace,
                          KELVO_CLIENT_BIN, "--gdt-launch", "C:/gdt/KELVO.GDT"}, &env);
    EXPECT_EQ(r.exit_code, 0);
    std::ifstream in(trace);
    std::stringstream all;
    all << in.rdbuf();
    // strace prints arguments as C strings and doubles each backslash, and this literal doubles
    // them once more. The input C:/gdt/KELVO.GDT must therefore appear as C:\GDT\kelvo.gdt, with
    // the case and slashes of the fixed form.
    EXPECT_NE(all.str().find("[\"" KELVO_CLIENT_BIN "\", \"--gdt-import\", \"C:\\\\GDT\\\\kelvo.gdt\"]"),
              std::string::npos)
        << all.str();
    std::system((std::string("rm -rf ") + dir).c_str());
}

}  // namespace

}  // namespace modes_test
