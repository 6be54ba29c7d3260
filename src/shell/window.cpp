/*
 * Keeps a map of labelled GTK windows, each wrapped around one WebKit view, and feeds their pages
 * from files built into the program. init_web_context has to run first, because create_window
 * refuses to work without the shared context; from then on requests for kelvo addresses land in
 * serve_scheme. The signal handlers find their window by searching the map for the view or widget
 * they were given, and the destroy handler removes the record and reports when the map is empty.
 * Nothing here takes a lock, so the map, the context and the callback belong to the GUI thread.
 */
#include "shell/window.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <map>
#include <memory>
#include <vector>

#include "shell/app.hpp"
#include "shell/app_internal.hpp"
#include "shell/assets.hpp"
#include "shell/automation.hpp"
#include "shell/bridge.hpp"

namespace shell {
namespace {

// Null until init_web_context has run, which is the condition create_window tests.
WebKitWebContext* g_context = nullptr;
// May be empty; on_load_changed tests it before each call.
std::function<void(WebKitWebView*, WebKitLoadEvent)> g_page_load;
// The map is allocated once and never deleted, so a handler that runs during process exit still
// finds it. Records sit behind unique_ptr, so a WindowRecord pointer stays valid while other
// windows come and go, until its own entry is erased.
std::map<std::string, std::unique_ptr<WindowRecord>>& windows() {
    static auto* m = new std::map<std::string, std::unique_ptr<WindowRecord>>;
    return *m;
}

// Pages and every file they load come from the embedded front end only.
void serve_scheme(WebKitURISchemeRequest* request, gpointer) {
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    std::string_view origin = kAppOrigin;
    if (uri.substr(0, origin.size()) != origin ||
        (uri.size() > origin.size() && uri[origin.size()] != '/' && uri[origin.size()] != '?' && uri[origin.size()] != '#')) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "unknown origin");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    std::string_view rest = uri.substr(origin.size());
    // Query and fragment play no part in the lookup: "/login.html?x=1" becomes "/login.html".
    // Without either, find_first_of answers npos and the whole path stays.
    rest = rest.substr(0, rest.find_first_of("?#"));
    // A file from the automation side wins over the embedded one of the same path; the table is
    // asked only when there is none.
    auto response = automation::test_file(rest, context().config.csp);
    if (!response) response = assets::serve(assets::embedded_table(), rest, context().config.csp);
    if (!response) {
        GError* e = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, e);
        g_error_free(e);
        return;
    }
    // WebKit reads the stream after this function has returned, so the body moves into a string on
    // the heap. The GBytes points into that string and deletes it when its last reference goes.
    auto* body = new std::string(std::move(response->body));
    GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* r = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(r, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(r, response->mime.c_str());
    // The response takes ownership of the headers below, which is why they are not freed here.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", response->mime.c_str());
    if (response->policy) soup_message_headers_append(headers, "Content-Security-Policy", response->policy->c_str());
    webkit_uri_scheme_response_set_http_headers(r, headers);
    webkit_uri_scheme_request_finish_with_response(request, r);
    // Only our own references go: the request keeps the response, which keeps the stream, which
    // keeps the bytes.
    g_object_unref(r);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// Navigation stays inside kelvo://app/; new windows are refused.
gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        // A missing address becomes the empty string, which matches none of the allowed forms and
        // is refused.
        std::string_view u = uri ? uri : "";
        // Empty documents hold nothing and load nothing; a page there is
        // refused by the dispatcher's own address check.
        bool allowed = is_app_address(u) || u == "about:blank" || u == "about:srcdoc";
        if (!allowed) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    // FALSE passes the decision on to WebKit's default handler; allowed navigations and response
    // decisions both leave this way.
    return FALSE;
}

// Null tells WebKit that there is no view for the request, so nothing opens even where
// decide_policy was not the one to stop it.
GtkWidget* refuse_new_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Listeners are dropped at commit and not at the start of the load: until then the old document is
// still running, and it stays if the navigation fails earlier. The callback comes after that and
// sees every load event.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) {
        // A new document: listeners of the old one are gone.
        if (WindowRecord* w = find_window(view)) w->listeners.clear();
    }
    if (g_page_load) g_page_load(view, event);
}

// A page whose process ended leaves the window empty and its page gone
// (with an automation session, that session too): the line says which
// window and why, the one trace of it a report or a test run keeps.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    const char* why = reason == WEBKIT_WEB_PROCESS_CRASHED                 ? "abgestürzt"
                      : reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "Speichergrenze überschritten"
                                                                           : "beendet";
    WindowRecord* w = find_window(view);
    std::fprintf(stderr, "Velquaris: der Seitenprozess des Fensters \"%s\" ist beendet (%s)\n",
                 w ? w->label.c_str() : "", why);
}

// The view asks to close (window.close(), or a WebDriver session ending).
void on_view_close(WebKitWebView* view, gpointer) {
    // Destroying the widget runs on_window_destroy, which erases the record, so w must not be used
    // after this call.
    if (WindowRecord* w = find_window(view)) gtk_widget_destroy(GTK_WIDGET(w->window));
}

// The record goes before the emptiness test, so closing the last window is what reports to the
// application. The loop must stop after the erase because the iterator is no longer valid.
void on_window_destroy(GtkWidget* widget, gpointer) {
    auto& m = windows();
    for (auto it = m.begin(); it != m.end(); ++it) {
        if (GTK_WIDGET(it->second->window) == widget) {
            m.erase(it);
            break;
        }
    }
    if (m.empty()) internal::last_window_closed();
}

// Built on the first call and kept for good; callers borrow it and must not unref it. A table
// without a width or height gives null on this and later calls, and windows then get no icon list.
// A row is width * 4 bytes (RGBA, 8 bits each), so 512 pixels take 2048 bytes.
GdkPixbuf* default_icon() {
    static GdkPixbuf* icon = [] {
        const auto& t = assets::embedded_table();
        if (t.icon_width == 0 || t.icon_height == 0) return static_cast<GdkPixbuf*>(nullptr);
        // Refers to the pixels in place: no copy, no decoding at run time.
        return gdk_pixbuf_new_from_data(t.icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(t.icon_width),
                                        static_cast<int>(t.icon_height), static_cast<int>(t.icon_width) * 4,
                                        nullptr, nullptr);
    }();
    return icon;
}

}  // namespace

bool is_app_address(std::string_view uri) {
    std::string_view origin = kAppOrigin;
    return uri.size() > origin.size() && uri.substr(0, origin.size()) == origin && uri[origin.size()] == '/';
}

WebKitWebContext* web_context() { return g_context; }

void init_web_context(const std::string& data_dir, const std::string& cache_dir,
                      std::function<void(WebKitWebView*, WebKitLoadEvent)> page_load) {
    g_page_load = std::move(page_load);
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    g_context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    // The pages are German only: navigator.language, the Intl defaults and
    // the date fields follow this list, not the desktop's locale.
    static const char* const kLanguages[] = {"de-DE", nullptr};
    webkit_web_context_set_preferred_languages(g_context, kLanguages);
    webkit_web_context_register_uri_scheme(g_context, "kelvo", serve_scheme, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(g_context);
    // A scheme of our own has neither property by default: the first call makes WebKit treat it as
    // secure, the second lets CORS requests to it through.
    webkit_security_manager_register_uri_scheme_as_secure(security, "kelvo");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "kelvo");
    automation::attach(g_context);
}

// Answers nullopt on success. The context and label checks come before anything is built, so a
// refusal there leaves nothing to clean up.
std::optional<std::string> create_window(const WindowConfig& config, const WindowOptions& options) {
    if (!g_context) return "no web context";
    if (find_window(config.label)) return "a window labelled " + config.label + " already exists";
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The configuration's switch decides whether pages get the global invoke
    // object at all (without it they cannot reach the native side).
    if (context().config.with_global_invoke) bridge::install(content);
    WebKitSettings* settings = webkit_settings_new_with_settings(
        "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically", FALSE,
        "enable-back-forward-navigation-gestures", FALSE, nullptr);
    // The context, the content manager and the automation flag can only be set while the view is
    // constructed, hence g_object_new with properties.
    GtkWidget* view_widget = GTK_WIDGET(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", g_context, "user-content-manager", content, "settings", settings,
        "is-controlled-by-automation", automation::enabled() ? TRUE : FALSE, nullptr));
    // The view holds its own references, so content remains usable for bridge::attach further
    // down.
    g_object_unref(content);
    g_object_unref(settings);
    if (!view_widget) return "the web view could not be created";
    auto* view = WEBKIT_WEB_VIEW(view_widget);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto* window = GTK_WINDOW(win);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    GdkGeometry geometry{};
    geometry.min_width = config.min_width;
    geometry.min_height = config.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, GDK_HINT_MIN_SIZE);
    if (GdkPixbuf* icon = default_icon()) {
        // The full-size mark first; smaller copies for window managers and X
        // servers whose request size cannot carry 512 x 512 pixels (GDK then
        // drops the large one instead of the whole icon).
        GList* list = g_list_append(nullptr, icon);
        for (int size : {256, 128, 64, 48, 32, 16})
            list = g_list_append(list, gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR));
        gtk_window_set_icon_list(window, list);
        // The window has taken its own references, so the scaled copies are released here. The
        // loop starts at the second entry because the first is the shared icon of default_icon.
        for (GList* l = list->next; l; l = l->next) g_object_unref(l->data);
        g_list_free(list);
    }
    // The container takes over the new view's floating reference; from here on the view is
    // destroyed together with the window.
    gtk_container_add(GTK_CONTAINER(win), view_widget);

    auto rec = std::make_unique<WindowRecord>();
    rec->label = config.label;
    rec->window = window;
    rec->view = view;
    // The record has to be in the map before signals are connected and loading starts, as the
    // handlers look it up by view. The label check above matters here: a second window of the same
    // label would replace the first one's record while that window lives on.
    windows()[config.label] = std::move(rec);

    // Connected before the load below, so that even the first navigation goes through
    // decide_policy.
    g_signal_connect(view, "decide-policy", G_CALLBACK(decide_policy), nullptr);
    g_signal_connect(view, "create", G_CALLBACK(refuse_new_view), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "close", G_CALLBACK(on_view_close), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    g_signal_connect(win, "destroy", G_CALLBACK(on_window_destroy), nullptr);
    bridge::attach(view, content);

    std::string url = options.address ? *options.address : std::string(kAppOrigin) + "/" + config.url;
    webkit_web_view_load_uri(view, url.c_str());
    // The view is always marked as shown, so a window created hidden needs only its own
    // gtk_widget_show later.
    gtk_widget_show(view_widget);
    if (options.visible) gtk_widget_show(win);
    return std::nullopt;
}

// The pointer is borrowed and ends with the window; look it up again after anything that may have
// closed one.
WindowRecord* find_window(const std::string& label) {
    auto it = windows().find(label);
    return it == windows().end() ? nullptr : it->second.get();
}

WindowRecord* find_window(WebKitWebView* view) {
    for (auto& [_, w] : windows())
        if (w->view == view) return w.get();
    return nullptr;
}

std::vector<WindowRecord*> all_windows() {
    std::vector<WindowRecord*> out;
    for (auto& [_, w] : windows()) out.push_back(w.get());
    return out;
}

// The widgets are collected first because each destroy runs on_window_destroy, which erases from
// the map and would break a loop over it.
void destroy_all_windows() {
    std::vector<GtkWidget*> list;
    for (auto& [_, w] : windows()) list.push_back(GTK_WIDGET(w->window));
    for (GtkWidget* w : list) gtk_widget_destroy(w);
}

WebKitWebView* main_view() {
    WindowRecord* w = find_window("main");
    return w ? w->view : nullptr;
}

}  // namespace shell
