// Test program for the configuration's global invoke switch: opens the first
// window of the application's own configuration with `withGlobalInvoke` set
// as argv[1] says ("on" or "off"), and once its page has loaded prints what
// the page sees as `typeof window.KELVOShell`, then ends.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/app_context.hpp"
#include "shell/app.hpp"
#include "shell/window.hpp"

namespace {

void on_evaluated(GObject* view, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (!value) {
        std::printf("error: %s\n", error ? error->message : "no value");
        if (error) g_error_free(error);
        shell::request_exit(1);
        return;
    }
    char* text = jsc_value_to_string(value);
    std::printf("%s\n", text);
    std::fflush(stdout);
    g_free(text);
    g_object_unref(value);
    shell::request_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    const char* dir = std::getenv("KELVO_INVOKE_PROBE_DIR");
    if (!dir || argc < 2) return 2;
    const std::string mode = argv[1];
    shell::AppSpec spec;
    spec.context = app::app_context();
    spec.context.config.identifier = "de.kelvo.invokeprobe";
    spec.context.config.with_global_invoke = mode == "on";
    auto windows = spec.context.config.windows;
    for (auto& w : spec.context.config.windows) w.create = false;
    spec.second_instance = [](std::vector<std::string>, std::string) {};
    spec.setup = [windows]() { return shell::create_window(windows.front()); };
    bool asked = false;
    spec.page_load = [asked](WebKitWebView* view, WebKitLoadEvent e) mutable {
        if (e != WEBKIT_LOAD_FINISHED || asked) return;
        asked = true;
        const char* script = "typeof window.KELVOShell";
        webkit_web_view_evaluate_javascript(view, script, -1, nullptr, nullptr, nullptr, on_evaluated, nullptr);
    };
    spec.data_dir = std::string(dir) + "/data";
    spec.cache_dir = std::string(dir) + "/cache";
    return shell::run_app(std::move(spec)).exit_code;
}
