/*
 * Starts the shell with a single window, lets the loaded page check itself and turns its answer
 * into one JSON line and an exit code. run stores the nonce, sets up the callbacks and hands over
 * to shell::run_app; after a finished load the probe script runs in the page and calls back with
 * startup_smoke_ack, which arrives in handle. handle compares the nonce with the stored one, has
 * report build the line and requests the exit. If no matching answer comes, a detached thread
 * requests the exit instead.
 */
#include "startup_smoke/startup_smoke.hpp"

#include <gdk/gdk.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "platform/app_id.hpp"
#include "platform/executable.hpp"
#include "shell/app.hpp"
#include "shell/automation.hpp"
#include "shell/dispatcher.hpp"
#include "shell/window.hpp"

namespace startup_smoke {
namespace {

using platform::CommandResult;

// Counted from the moment the window has been created, so it has to cover both the page load and
// the probe.
constexpr auto kWatchdog = std::chrono::seconds(25);

// The argument names must match the keys of the object that probe_script passes to invoke, and the
// names handle reads.
const shell::Command kAck{"startup_smoke_ack",
                          shell::Runs::gui,
                          {shell::str("nonce"), shell::flag("assets"), shell::flag("dom"), shell::flag("styles"),
                           shell::flag("logo")},
                          nullptr};

// Reads the shown flag only, so it makes no difference whether another window covers this one. A
// missing window counts as not visible.
bool window_visible() {
    shell::WindowRecord* w = shell::find_window("main");
    if (!w || !gtk_widget_get_visible(GTK_WIDGET(w->window))) return false;
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    return a.width > 0 && a.height > 0;
}

// Both pointers are tested first, since a string_view must not be built from null.
bool desktop_identity() {
    const char* name = g_get_prgname();
    const char* klass = gdk_get_program_class();
    return name && klass && std::string_view(name) == platform::kAppId &&
           std::string_view(klass) == platform::kAppId;
}

// The mode's only command. Answers null once its arguments were read; only
// the matching nonce writes the report and ends the run.
bool handle(shell::PageCall& call) {
    if (call.command != kAck.name) return false;
    if (auto error = shell::decode_error(kAck, call.args)) {
        call.respond(CommandResult::failure(*error));
        return true;
    }
    shell::Args a(call.args);
    // Filled by position in the field order of Ack; two swapped flags would still compile and be
    // reported under the wrong name.
    Ack ack{a.str("nonce"), a.flag("assets"), a.flag("dom"), a.flag("styles"), a.flag("logo")};
    auto expected = shell::managed().get<SmokeNonce>();
    if (expected && ack.nonce == expected->value) {
        nlohmann::json r = report(ack, window_visible());
        // The indent of -1 keeps the report on one line. Bytes that are not UTF-8, possible in the
        // AppImage path from the environment, are replaced; by default dump would throw.
        std::string line = r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        // Output to a pipe is buffered, so the line is pushed out before the exit is requested.
        std::fflush(stdout);
        shell::request_exit(r["passed"].get<bool>() ? 0 : 1);
    }
    call.respond(CommandResult::success(nullptr));
    return true;
}

}  // namespace

nlohmann::json report(const Ack& ack, bool visible) {
    const auto& ctx = shell::context();
    const auto& v = ctx.package.version;
    nlohmann::json r = nlohmann::json::object();
    r["appImageBundle"] = platform::is_appimage();
    // The variable as set, not the path the client worked out for itself.
    const auto& appimage = shell::environment().appimage_variable;
    r["appImagePath"] = appimage ? nlohmann::json(*appimage) : nlohmann::json(nullptr);
    r["assets"] = ack.assets;
    r["desktopIdentity"] = desktop_identity();
    r["dom"] = ack.dom;
    r["gtkAppIdEnabled"] = ctx.config.enable_gtk_app_id;
    r["kind"] = "kelvo-native-startup";
    r["logo"] = ack.logo;
    r["nonce"] = ack.nonce;
    // The identity and AppImage fields are informative only: a run can pass with desktopIdentity
    // false. Four true flags with an invisible window still fail, which handle turns into exit
    // code 1.
    r["passed"] = ack.assets && ack.dom && ack.styles && ack.logo && visible;
    r["providerCommands"] = false;
    r["styles"] = ack.styles;
    r["version"] = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
    r["windowVisible"] = visible;
    return r;
}

// nonce_json is pasted into the script as it stands, so it must already be a quoted and escaped
// JSON string: ab"c has to arrive as "ab\"c".
std::string probe_script(const std::string& nonce_json) {
    // The invoke stands after the try block, so an answer goes out even when a check throws; flags
    // not reached by then stay false. A fetch that rejects leaves all four false, while a missing
    // img.mark costs only the logo flag.
    return R"JS((async () => {
  let assets = false, dom = false, styles = false, logo = false;
  try {
    await Promise.resolve(window.KELVOStartup).then(() => {}, () => {});
    await document.fonts.ready;
    const files = ['start.html', 'start.js', 'start.css', 'login.html', 'login.js', 'index.html', 'app.js',
      'patient-lists-ui.mjs', 'fonts/Inter-Variable.ttf', 'app-mark.svg'];
    const counted = await Promise.all(files.map(async (f) => {
      const r = await fetch('./' + f);
      return r.ok && (await r.arrayBuffer()).byteLength > 0;
    }));
    assets = counted.every(Boolean);
    dom = !!document.querySelector('#startup h1') && !!document.getElementById('search') && !!window.KELVOStartup;
    styles = Array.from(document.styleSheets).some((s) => {
      if (!s.href || !s.href.endsWith('/start.css')) return false;
      try { return s.cssRules.length > 0; } catch (e) { return false; }
    });
    const mark = document.querySelector('img.mark');
    await mark.decode();
    logo = mark.naturalWidth > 0;
  } catch (e) {}
  await window.KELVOShell.invoke('startup_smoke_ack', { nonce: )JS" +
           nonce_json + R"JS(, assets, dom, styles, logo });
})();)JS";
}

int run(const std::string& nonce, shell::AppContext ctx) {
    // The configuration must hold at least one window. The copy is taken before the create flags
    // are cleared and before ctx is moved away; setup builds the window from it.
    shell::WindowConfig window = ctx.config.windows.front();
    if (auto page = shell::automation::smoke_page()) window.url = *page;
    for (auto& w : ctx.config.windows) w.create = false;
    // With the nonce in the name, web data left by a run with another nonce cannot influence this
    // one.
    std::string data_dir = std::string(g_get_tmp_dir()) + "/kelvo-native-smoke-" + nonce;
    std::string probe = probe_script(nlohmann::json(nonce).dump());

    // Has to be stored before run_app, because handle finds the expected nonce only there.
    shell::managed().manage(std::make_shared<SmokeNonce>(SmokeNonce{nonce}));
    shell::AppSpec spec;
    spec.context = std::move(ctx);
    spec.args = {};
    spec.commands = handle;
    spec.page_load = [probe](WebKitWebView* view, WebKitLoadEvent event) {
        // Earlier load events are skipped because the probe needs the finished document. Its
        // result comes back through the command, so no completion callback is passed.
        if (event != WEBKIT_LOAD_FINISHED) return;
        webkit_web_view_evaluate_javascript(view, probe.c_str(), static_cast<gssize>(probe.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    };
    spec.setup = [window]() -> std::optional<std::string> {
        // The identity comes before the window because GTK reads the program name and class when
        // it makes one.
        shell::set_desktop_identity();
        if (auto error = shell::create_window(window, {.visible = true})) return error;
        // Detached, so a run that finishes early does not wait for the sleep. It is not started
        // when the window could not be created.
        std::thread([] {
            std::this_thread::sleep_for(kWatchdog);
            shell::request_exit(3);
        }).detach();
        return std::nullopt;
    };
    spec.data_dir = data_dir;
    spec.cache_dir = data_dir + "/cache";
    shell::RunResult result = shell::run_app(std::move(spec));
    if (result.error) {
        std::fprintf(stderr, "Native startup acceptance failed: %s\n", result.error->c_str());
        std::fflush(stderr);
        // Ends the process here, so a failed start is told apart from the codes 0, 1 and 3 that
        // are returned to the caller.
        std::exit(101);
    }
    return result.exit_code;
}

}  // namespace startup_smoke
