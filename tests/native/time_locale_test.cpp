// German date conventions on machines with and without a de_DE locale. The
// machine's locales are what LOCPATH lists (glibc then ignores its archive),
// so a machine that has de_DE installed can still play one that has not.
#include <glib.h>
#include <gtest/gtest.h>
#include <langinfo.h>
#include <stdlib.h>

#include <clocale>
#include <ctime>
#include <filesystem>
#include <string>

#include "scoped_env.hpp"
#include "shell/time_locale.hpp"
#include "temp_dir.hpp"

namespace time_locale_test {

namespace fs = std::filesystem;
using shell::TimeLocaleSource;

using Folder = testsupport::TempDir;

bool empty(const Folder& folder) { return fs::is_empty(folder.path); }

// A machine's locale folder: C.UTF-8 (Debian's, where glibc does not have it
// built in) and, when asked, the whole de_DE.UTF-8 this build compiled.
void provide(const Folder& locpath, bool german) {
    fs::create_directory_symlink("/usr/lib/locale/C.utf8", locpath.path / "C.utf8");
    if (german) fs::create_directory_symlink(KELVO_GERMAN_LOCALE_DIR, locpath.path / "de_DE.UTF-8");
}

// What GtkCalendar reads: the first column (0 Sunday, 1 Monday) from
// glibc's week origin and first weekday, and the month names as strftime's
// "%OB" converted from the LC_CTYPE code set (null when that fails).
int calendar_week_start() {
    int first_weekday = nl_langinfo(_NL_TIME_FIRST_WEEKDAY)[0];
    union {
        unsigned int word;
        char* string;
    } origin;
    origin.string = nl_langinfo(_NL_TIME_WEEK_1STDAY);
    int week_1stday = origin.word == 19971201 ? 1 : 0;
    return (week_1stday + first_weekday - 1) % 7;
}

std::string calendar_month(int month) {
    time_t t = static_cast<time_t>(month) * 2764800;
    char buf[64] = "";
    strftime(buf, sizeof buf, "%OB", gmtime(&t));
    gchar* utf8 = g_locale_to_utf8(buf, -1, nullptr, nullptr, nullptr);
    std::string out = utf8 ? utf8 : "(null)";
    g_free(utf8);
    return out;
}

// Each case starts from a desktop in the plain C locale and puts it back.
class TimeLocale : public ::testing::Test {
protected:
    void SetUp() override { std::setlocale(LC_ALL, "C"); }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
    Folder scratch;  // where the carried copy's folder is made
};

TEST_F(TimeLocale, MondayFirstAndGermanNamesFromTheMachinesLocaleElseTheCarriedCopy) {
    struct Case {
        const char* what;
        bool machine_has_german;
        TimeLocaleSource source;
    } cases[] = {
        {"a machine without de_DE", false, TimeLocaleSource::carried},
        {"a machine with de_DE", true, TimeLocaleSource::system},
    };
    for (const auto& c : cases) {
        Folder machine;
        provide(machine, c.machine_has_german);
        testsupport::ScopedEnv env("LOCPATH", machine.path.string());
        std::setlocale(LC_ALL, "C");
        EXPECT_EQ(shell::use_german_dates(embedded::german_time_locale(), scratch.path.string()), c.source) << c.what;
        EXPECT_EQ(calendar_week_start(), 1) << c.what;
        EXPECT_EQ(calendar_month(2), "März") << c.what;
        EXPECT_EQ(calendar_month(11), "Dezember") << c.what;
        EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C") << c.what;  // time formats only
        // The environment is as it was and the copy's folder is gone.
        EXPECT_EQ(getenv("LOCPATH"), machine.path.string()) << c.what;
        EXPECT_TRUE(empty(scratch)) << c.what;
    }
}

TEST_F(TimeLocale, WhatCannotBeLoadedWhollyLeavesTheDesktopsConventions) {
    Folder machine;
    provide(machine, false);
    testsupport::ScopedEnv env("LOCPATH", machine.path.string());
    struct Case {
        const char* what;
        std::string carried;
    } cases[] = {
        {"an unreadable carried copy", "kein Gebietsschema"},
        {"a truncated carried copy", std::string(embedded::german_time_locale().substr(0, 200))},
        {"nothing carried", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shell::use_german_dates(c.carried, scratch.path.string()), TimeLocaleSource::desktop) << c.what;
        EXPECT_STREQ(std::setlocale(LC_TIME, nullptr), "C") << c.what;
        EXPECT_EQ(calendar_month(2), "March") << c.what;
        EXPECT_TRUE(empty(scratch)) << c.what;
    }
}

}  // namespace time_locale_test
