// German date conventions for the native side on every desktop. The date
// fields' picker is a GtkCalendar in this process: its month and day names
// and its first weekday come from LC_TIME (strftime and nl_langinfo), not
// from the page's language.
#pragma once

#include <string>
#include <string_view>

namespace embedded {
// The LC_TIME file of de_DE.UTF-8 as the build compiled it (localedef from
// Debian's locale sources), carried for desktops that have no de_DE locale.
std::string_view german_time_locale();
}  // namespace embedded

namespace shell {

enum class TimeLocaleSource {
    system,   // the machine's own de_DE locale
    carried,  // the copy compiled into the client
    desktop,  // neither could be loaded: the desktop's conventions stay
};

// Sets LC_TIME to de_DE (UTF-8): the machine's where it has one, else
// `carried` (an LC_TIME file), loaded from a private folder made under
// `scratch_parent` (the temporary folder when that cannot be used) and
// removed again once glibc holds the data. The calendar converts the names
// from the LC_CTYPE code set, so a desktop whose LC_CTYPE is not UTF-8 gets
// C.UTF-8 for it; where no UTF-8 LC_CTYPE exists at all, LC_TIME stays as
// the desktop has it rather than dropping "März". Numbers, messages and
// collation are left alone.
//
// Loading the carried copy points LOCPATH at the private folder for a
// moment: call on the main thread after setlocale(LC_ALL, "") and before
// the client starts other threads.
TimeLocaleSource use_german_dates(std::string_view carried, const std::string& scratch_parent);

}  // namespace shell
