// Test build only: lets WebKitWebDriver drive the real window "main".
#include "shell/app.hpp"
#include "shell/automation.hpp"
#include "shell/window.hpp"

#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>

namespace shell::automation {
namespace {

// The driver asks for a browsing context: it gets the application's own
// window, created with is-controlled-by-automation.
WebKitWebView* create_web_view(WebKitAutomationSession*, gpointer) { return main_view(); }

// Runs when the context starts a session. The create-web-view handler is connected on the session
// itself, because that is the object that asks for a view. The session keeps its own reference to
// info, so the unref drops only the one made here.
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

// A plain file name: no folder part, no hidden file, nothing to climb out with.
bool plain_name(std::string_view name) {
    // The empty test comes first because front() needs a character. Refusing a leading dot also
    // rules out "." and "..".
    if (name.empty() || name.front() == '.') return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::optional<assets::Response> test_file(std::string_view path, std::string_view policy) {
    const char* dir = g_getenv("KELVO_TEST_PAGES");
    if (!dir || !*dir) return std::nullopt;
    std::string key = assets::key_for_path(path);
    // The key begins with one "/", so substr(1) is in range. The name is a view into key and is
    // valid only while key lives unchanged.
    std::string_view name = std::string_view(key).substr(1);
    // A shipped file is never shadowed: the fixture sees the real front end.
    if (!plain_name(name) || assets::find(assets::embedded_table(), key)) return std::nullopt;
    std::string file = std::string(dir) + "/" + std::string(name);
    struct stat st{};
    // lstat does not follow a symbolic link, so a link counts as a link and is refused, even when
    // it points to a regular file.
    if (lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    assets::Response r;
    r.key = key;
    r.body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    r.mime = assets::mime_type(key, r.body);
    // The size test comes first because size() - 5 would wrap around for a shorter key. Other file
    // types leave the policy unset.
    if (key.size() > 5 && key.substr(key.size() - 5) == ".html")
        r.policy = assets::policy_with_hashes(policy, assets::hashes_for_page(assets::embedded_table(), key));
    return r;
}

std::optional<std::string> smoke_page() {
    const char* name = g_getenv("KELVO_TEST_SMOKE_PAGE");
    if (!name || !plain_name(name)) return std::nullopt;
    return std::string(name);
}

std::optional<std::optional<std::string>> save_dialog_answer() {
    const char* file = g_getenv("KELVO_TEST_SAVE_ANSWER");
    if (!file || !*file) return std::nullopt;
    std::ifstream in(file);
    if (!in) return std::nullopt;  // no answer prepared: the real dialog opens
    std::string line;
    using Answer = std::optional<std::string>;
    // The outer optional says that an answer was prepared, the inner one what it is. A first line
    // "/tmp/a.pdf" gives that path; an empty first line gives an engaged outer value with an empty
    // inner one, the cancel.
    if (!std::getline(in, line) || line.empty()) return std::make_optional(Answer());
    return std::make_optional(Answer(line));
}

bool enabled() { return true; }

bool single_instance() {
    const char* wanted = std::getenv("KELVO_AUTOMATION_SINGLE_INSTANCE");
    // Exactly "1" counts: an unset variable, "true" or "01" leaves forwarding off.
    return wanted && std::string_view(wanted) == "1";
}

void attach(WebKitWebContext* context) {
    // Sessions reach on_automation_started only through the signal connected here, so this has to
    // run before a driver starts one.
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
}

}  // namespace shell::automation
