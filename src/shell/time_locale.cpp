#include "shell/time_locale.hpp"

#include <glib.h>
#include <glib/gstdio.h>
#include <langinfo.h>
#include <stdlib.h>

#include <clocale>
#include <cstring>
#include <optional>

namespace shell {
namespace {

constexpr const char* kGermanNames[] = {"de_DE.UTF-8", "de_DE.utf8"};

bool set_system_time() {
    for (const char* name : kGermanNames)
        if (std::setlocale(LC_TIME, name)) return true;
    return false;
}

// A fresh folder only this user can enter: under `parent`, else under the
// temporary folder. Empty when neither takes one.
std::string make_private_folder(const std::string& parent) {
    for (const std::string& base : {parent, std::string(g_get_tmp_dir())}) {
        if (base.empty()) continue;
        std::string path = base + "/kelvo-time-XXXXXX";
        if (g_mkdtemp(path.data())) return path;
    }
    return {};
}

// glibc loads a locale by name only from the locale archive or from the
// folders LOCPATH lists, so the carried file is laid out as such a folder
// for the one setlocale call. glibc keeps the data it loaded (mapped or
// copied), so the files go again at once.
bool set_carried_time(std::string_view carried, const std::string& scratch_parent) {
    if (carried.empty()) return false;
    std::string folder = make_private_folder(scratch_parent);
    if (folder.empty()) return false;
    const std::string locale = folder + "/" + kGermanNames[0];
    const std::string file = locale + "/LC_TIME";
    bool loaded = false;
    if (g_mkdir(locale.c_str(), 0700) == 0 &&
        g_file_set_contents(file.c_str(), carried.data(), static_cast<gssize>(carried.size()), nullptr)) {
        std::optional<std::string> locpath;
        if (const char* v = getenv("LOCPATH")) locpath = v;
        setenv("LOCPATH", folder.c_str(), 1);
        loaded = std::setlocale(LC_TIME, kGermanNames[0]) != nullptr;
        if (locpath) setenv("LOCPATH", locpath->c_str(), 1);
        else unsetenv("LOCPATH");
    }
    g_remove(file.c_str());
    g_rmdir(locale.c_str());
    g_rmdir(folder.c_str());
    return loaded;
}

bool ctype_is_utf8() { return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

}  // namespace

TimeLocaleSource use_german_dates(std::string_view carried, const std::string& scratch_parent) {
    const std::string desktop_time = std::setlocale(LC_TIME, nullptr);
    TimeLocaleSource source = TimeLocaleSource::system;
    if (!set_system_time()) {
        if (!set_carried_time(carried, scratch_parent)) return TimeLocaleSource::desktop;
        source = TimeLocaleSource::carried;
    }
    if (ctype_is_utf8() || std::setlocale(LC_CTYPE, "C.UTF-8")) return source;
    if (source == TimeLocaleSource::system)
        for (const char* name : kGermanNames)
            if (std::setlocale(LC_CTYPE, name)) return source;
    std::setlocale(LC_TIME, desktop_time.c_str());
    return TimeLocaleSource::desktop;
}

}  // namespace shell
