// Test build only: lets WebKitWebDriver drive the real window "main".
#include "shell/app.hpp"
#include "shell/automation.hpp"
#include "shell/window.hpp"

namespace shell::automation {
namespace {

// The driver asks for a browsing context: it gets the application's own
// window, created with is-controlled-by-automation.
WebKitWebView* create_web_view(WebKitAutomationSession*, gpointer) { return main_view(); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    const auto& pkg = context().package;
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kelvo-client");
    webkit_application_info_set_version(info, static_cast<guint64>(pkg.version.major),
                                        static_cast<guint64>(pkg.version.minor),
                                        static_cast<guint64>(pkg.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(create_web_view), nullptr);
}

}  // namespace

bool enabled() { return true; }

void attach(WebKitWebContext* context) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

}  // namespace shell::automation
