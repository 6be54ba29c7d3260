/*
 * Lets one process per session bus own a name and passes the command lines of later starts to it.
 * acquire exports an object and requests the name: the winner stays primary and gets forwarded
 * calls through on_method, while a loser withdraws its object and calls Forward on the owner.
 * State keeps the connection, the registration and the receiver between these calls. release
 * undoes the ownership and does nothing unless acquire answered primary.
 */
#include "shell/single_instance.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>

#include "platform/app_id.hpp"

namespace shell::single_instance {
namespace {

constexpr const char* kInterface = KELVO_APP_ID ".SingleInstance";
constexpr const char* kIntrospection =
    "<node><interface name='" KELVO_APP_ID ".SingleInstance'>"
    "<method name='Forward'><arg type='aay' name='argv' direction='in'/>"
    "<arg type='ay' name='cwd' direction='in'/></method>"
    "</interface></node>";

struct State {
    GDBusConnection* bus = nullptr;
    guint object_id = 0;
    std::string name;
    bool owner = false;
    Receiver receiver;
};

State& state() {
    static auto* s = new State;
    return *s;
}

// The array belongs to the variant, so the bytes are copied out with their length; no terminating
// zero is needed.
std::string bytes_of(GVariant* ay) {
    gsize n = 0;
    const void* data = g_variant_get_fixed_array(ay, &n, 1);
    return std::string(static_cast<const char*>(data), n);
}

// Arguments and folders travel as bytes because a D-Bus string must be valid UTF-8, which a Linux
// path need not be.
GVariant* ay_of(const std::string& s) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, s.data(), s.size(), 1);
}

void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation, gpointer) {
    if (g_strcmp0(method, "Forward") != 0) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
        return;
    }
    GVariant* argv_v = g_variant_get_child_value(params, 0);
    GVariant* cwd_v = g_variant_get_child_value(params, 1);
    std::vector<std::string> argv;
    for (gsize i = 0; i < g_variant_n_children(argv_v); ++i) {
        // Each child comes with a reference of its own, which has to be released again.
        GVariant* a = g_variant_get_child_value(argv_v, i);
        argv.push_back(bytes_of(a));
        g_variant_unref(a);
    }
    std::string cwd = bytes_of(cwd_v);
    g_variant_unref(argv_v);
    g_variant_unref(cwd_v);
    // The reply goes out before the receiver runs, so the sender does not wait for the work its
    // arguments cause.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (state().receiver) state().receiver(std::move(argv), std::move(cwd));
}

bool forward(GDBusConnection* bus, const std::string& name, const std::string& path,
             const std::vector<std::string>& argv) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("aay"));
    for (const auto& a : argv) g_variant_builder_add_value(&b, ay_of(a));
    char* cwd = g_get_current_dir();
    std::string dir = cwd ? cwd : "";
    g_free(cwd);
    GError* error = nullptr;
    // Blocks for at most 10000 ms. NO_AUTO_START keeps the bus from launching a service for the
    // name. The "@" entries take finished variants, whose floating references the call consumes.
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), kInterface, "Forward",
                                                  g_variant_new("(@aay@ay)", g_variant_builder_end(&b), ay_of(dir)),
                                                  nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    if (reply) g_variant_unref(reply);
    if (error) g_error_free(error);
    // Only tells whether a reply came; the released variant is not read.
    return reply != nullptr;
}

}  // namespace

std::string bus_name(const std::string& identifier) {
    std::string out;
    bool element_start = true;
    for (char c : identifier) {
        if (c == '.') {
            out += c;
            element_start = true;
            continue;
        }
        // An element of a bus name must not begin with a digit, so an "n" goes in front, and
        // characters outside the allowed set become "_": "com.7zip app" turns into
        // "com.n7zip_app".
        if (element_start && c >= '0' && c <= '9') out += 'n';
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        out += ok ? c : '_';
        element_start = false;
    }
    return out;
}

std::string object_path(const std::string& identifier) {
    std::string out = "/";
    // Object paths are stricter than bus names and allow no hyphen: "de.my-app" gives
    // "/de/my_app". Both processes must derive the same path, or Forward would miss the object.
    for (char c : bus_name(identifier)) {
        if (c == '.')
            out += '/';
        else
            out += ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) ? c : '_';
    }
    return out;
}

// Answers primary when this process should go on, handed_over when the owner accepted the
// arguments, failed when an owner exists but did not reply properly, and no_bus when the bus or
// the name request failed.
Outcome acquire(const std::string& identifier, const std::vector<std::string>& argv, Receiver receiver) {
    State& s = state();
    GError* error = nullptr;
    s.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!s.bus) {
        if (error) g_error_free(error);
        return Outcome::no_bus;
    }
    s.name = bus_name(identifier);
    std::string path = object_path(identifier);
    // Stored before the object is registered, so the first forwarded call already finds it.
    s.receiver = std::move(receiver);
    // The object is in place before the name is owned, so a later start
    // never finds the name without it.
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {on_method, nullptr, nullptr, {}};
    s.object_id = g_dbus_connection_register_object(s.bus, path.c_str(), info->interfaces[0], &vtable, nullptr,
                                                    nullptr, nullptr);
    g_dbus_node_info_unref(info);

    GVariant* reply = g_dbus_connection_call_sync(
        s.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", s.name.c_str(), 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) {
        if (error) g_error_free(error);
        if (s.object_id) g_dbus_connection_unregister_object(s.bus, s.object_id);
        s.object_id = 0;
        return Outcome::no_bus;
    }
    guint32 code = 0;
    g_variant_get(reply, "(u)", &code);
    g_variant_unref(reply);
    if (code == 1 || code == 4) {  // primary owner, or already owner
        s.owner = true;
        return Outcome::primary;
    }
    // This process lost the name, so it withdraws its own object before it turns to the owner.
    g_dbus_connection_unregister_object(s.bus, s.object_id);
    s.object_id = 0;
    if (forward(s.bus, s.name, path, argv)) return Outcome::handed_over;
    return Outcome::failed;
}

void release() {
    State& s = state();
    if (!s.bus || !s.owner) return;
    // Cleared first, so a second call returns at the check above.
    s.owner = false;
    GVariant* reply = g_dbus_connection_call_sync(s.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "ReleaseName",
                                                  g_variant_new("(s)", s.name.c_str()), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    // The object goes after the name, the reverse of acquire, so the name is not left pointing at
    // a process without the object.
    if (s.object_id) g_dbus_connection_unregister_object(s.bus, s.object_id);
    s.object_id = 0;
    // Waits until outgoing messages are written, since the process may end right after this.
    g_dbus_connection_flush_sync(s.bus, nullptr, nullptr);
}

}  // namespace shell::single_instance
