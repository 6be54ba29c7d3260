/*
 * Answers the "plugin:" commands of a page. dispatch finds the window record of the calling view,
 * checks the permission tables and passes the call to run, which compares the name with a chain of
 * cases and returns one result for dispatch to send. Listener registrations live in the window
 * record, so listen and unlisten work only on the calling window's own entries. Arguments are
 * checked before anything is changed.
 */
#include "shell/plugins.hpp"

#include <gtk/gtk.h>

#include "platform/executable.hpp"
#include "shell/acl.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace shell::plugins {
namespace {

using platform::CommandResult;
using ojson = nlohmann::ordered_json;

std::optional<std::string> string_arg(const ojson& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Takes only a JSON integer that is not negative: 7 passes, while -1, 7.0 and "7" give nullopt, as
// does a missing key.
std::optional<uint64_t> id_arg(const ojson& args, const char* key) {
    if (!args.is_object()) return std::nullopt;
    auto it = args.find(key);
    if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<uint64_t>();
}

CommandResult invalid(const std::string& key, const std::string& command) {
    return CommandResult::failure("invalid args `" + key + "` for command `" + command + "`");
}

CommandResult run(const PageCall& call, WindowRecord& window) {
    const std::string& c = call.command;
    const auto& ctx = context();
    if (c == "plugin:event|listen") {
        auto event = string_arg(call.args, "event");
        if (!event || !valid_event_name(*event)) return invalid("event", c);
        auto id = id_arg(call.args, "handler");
        if (!id) return invalid("handler", c);
        // The handler id serves as the event id too: it is stored and sent back, and unlisten
        // expects the same number as "eventId".
        window.listeners.emplace(*event, *id);
        return CommandResult::success(*id);
    }
    if (c == "plugin:event|unlisten") {
        auto event = string_arg(call.args, "event");
        if (!event || !valid_event_name(*event)) return invalid("event", c);
        auto id = id_arg(call.args, "eventId");
        if (!id) return invalid("eventId", c);
        // One event name can have several listeners, so the entries under it are searched for the
        // id. The loop must stop after the erase, which invalidates the iterator. An id that is
        // not found still counts as success.
        auto range = window.listeners.equal_range(*event);
        for (auto it = range.first; it != range.second; ++it)
            if (it->second == *id) {
                window.listeners.erase(it);
                break;
            }
        return CommandResult::success(nullptr);
    }
    if (c == "plugin:event|emit") {
        auto event = string_arg(call.args, "event");
        if (!event || !valid_event_name(*event)) return invalid("event", c);
        auto it = call.args.find("payload");
        // Goes through text because the arguments are an ordered_json and emit_event is given a
        // plain json. A missing payload becomes null.
        nlohmann::json payload = it == call.args.end() ? nlohmann::json() : nlohmann::json::parse(it->dump());
        emit_event(*event, payload);
        return CommandResult::success(nullptr);
    }
    if (c == "plugin:window|title") {
        // GTK returns null for a window without a title; the page then gets an empty string.
        const char* title = gtk_window_get_title(window.window);
        return CommandResult::success(std::string(title ? title : ""));
    }
    if (c == "plugin:window|is_visible")
        return CommandResult::success(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(window.window))));
    if (c == "plugin:window|inner_size") {
        GtkAllocation a;
        gtk_widget_get_allocation(GTK_WIDGET(window.view), &a);
        int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window.window));
        ojson size = ojson::object();
        // GTK allocations are in logical pixels, so they are multiplied to give device pixels: a
        // width of 800 at scale 2 is reported as 1600.
        size["width"] = a.width * scale;
        size["height"] = a.height * scale;
        return CommandResult::success(size);
    }
    if (c == "plugin:window|scale_factor")
        return CommandResult::success(gtk_widget_get_scale_factor(GTK_WIDGET(window.window)));
    if (c == "plugin:app|name") return CommandResult::success(ctx.package.name);
    if (c == "plugin:app|version") return CommandResult::success(ctx.config.version);
    if (c == "plugin:app|identifier") return CommandResult::success(ctx.config.identifier);
    if (c == "plugin:app|bundle_type")
        return CommandResult::success(platform::is_appimage() ? ojson("AppImage") : ojson(nullptr));
    // Reached by names that passed the permission check but have no case above.
    return CommandResult::failure("Command " + c + " is not available in this application");
}

}  // namespace

// Searching backwards from position 0 can match only at the start, so the rest of the name is not
// scanned.
bool is_plugin_command(std::string_view command) { return command.rfind("plugin:", 0) == 0; }

void dispatch(PageCall& call, WebKitWebView* view) {
    WindowRecord* window = find_window(view);
    // Only pages of the embedded front end get here (the bridge checked the
    // address), so the execution context is always the local one.
    if (!window || !acl::allowed(context().permissions, call.command, window->label, true)) {
        call.respond(CommandResult::failure(acl::refusal(call.command)));
        return;
    }
    call.respond(run(call, *window));
}

}  // namespace shell::plugins
