/*
 * Implements the shell's own page commands and lists them in a table for the dispatcher. Each
 * function returns a CommandResult, and the table rows wrap them in lambdas that pick out the
 * arguments. desktop_status reads the managed DesktopState, set_desktop_mode changes the main
 * window, and the others refuse with a fixed text.
 */
#include "shell/shell_commands.hpp"

#include <gtk/gtk.h>

#include "shell/desktop_state.hpp"
#include "shell/managed_state.hpp"
#include "shell/window.hpp"

namespace shell {

using platform::CommandResult;

CommandResult desktop_status() {
    auto state = managed().get<DesktopState>();
    if (!state) return CommandResult::failure("state not managed for field `state` on command `desktop_status`");
    // Takes a copy inside the accessor, so that the JSON is built outside it.
    auto copy = state->update_status.with([](UpdateStatus& s) { return s; });
    if (!copy) return CommandResult::failure("Status nicht verfügbar");
    return CommandResult::success(to_json(*copy));
}

CommandResult set_desktop_mode(bool dashboard) {
    WindowRecord* w = find_window("main");
    if (!w || !GTK_IS_WINDOW(w->window)) return CommandResult::failure("Fenster nicht verfügbar.");
    struct Layout {
        int width, height, min_width, min_height;
        const char* title;
    };
    static constexpr Layout message{680, 820, 560, 680, "Velquaris · Nachricht"};
    static constexpr Layout board{1200, 820, 800, 600, "Velquaris · Dashboard"};
    const Layout& l = dashboard ? board : message;
    // The minimum first, so that neither change is held back by the other.
    GdkGeometry geometry{};
    // From dashboard to message, for example, the minimum width drops from 800 to 560 before a
    // width of 680 is asked for; under the old minimum, 680 would be too small.
    geometry.min_width = l.min_width;
    geometry.min_height = l.min_height;
    gtk_window_set_geometry_hints(w->window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    gtk_window_resize(w->window, l.width, l.height);
    // Checked after the resize request: a window that is not resizable reports failure here and
    // keeps its old title.
    if (gtk_window_get_resizable(w->window) == FALSE) return CommandResult::failure("Fenstergröße nicht geändert.");
    gtk_window_set_title(w->window, l.title);
    const char* title = gtk_window_get_title(w->window);
    // Reads the title back and compares the text, not the pointers, since GTK keeps its own copy.
    if (!title || std::string_view(title) != l.title) return CommandResult::failure("Fenstertitel nicht geändert.");
    return CommandResult::success(nullptr);
}

CommandResult queue_sms() {
    return CommandResult::failure("SMS-Versand noch nicht freigegeben. Keine Nachricht gesendet.");
}

CommandResult fhir_deep_link_disabled() { return CommandResult::failure("fhir_deep_link_disabled"); }

namespace {
using C = CallContext;
using A = Args;
constexpr Runs G = Runs::gui;
constexpr Runs T = Runs::task;

// A row holds the command name, where it runs, its declared arguments and its handler. The
// commands that touch GTK must stay on the GUI thread.
const Command kRows[] = {
    {"queue_sms", G, {str("recipient"), str("message")}, [](const C&, const A&) { return queue_sms(); }},
    {"desktop_status", G, {}, [](const C&, const A&) { return desktop_status(); }},
    {"set_desktop_mode", G, {flag("dashboard")}, [](const C&, const A& a) { return set_desktop_mode(a.flag("dashboard")); }},
    {"fhir_deep_link_status", G, {}, [](const C&, const A&) { return fhir_deep_link_disabled(); }},
    {"fhir_read_context", T, {}, [](const C&, const A&) { return fhir_deep_link_disabled(); }},
};
}  // namespace

CommandRows command_rows() { return kRows; }

}  // namespace shell
