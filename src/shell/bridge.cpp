/*
 * Carries calls from the page to native code, and answers and events back. The injected script
 * sends each call as JSON text and turns the reply into a resolved or rejected promise. on_message
 * unpacks the text, checks the page's address and passes the call to the plugin dispatcher or to
 * the one process-wide command handler. Answers are moved to the GUI thread before they touch
 * WebKit. A view needs both install and attach on its content manager before its calls are heard.
 */
#include "shell/bridge.hpp"

#include <jsc/jsc.h>
#include <string.h>

#include "platform/json.hpp"
#include "shell/plugins.hpp"
#include "shell/tasks.hpp"
#include "shell/window.hpp"

namespace shell::bridge {
namespace {

// The same name is spelled out in the page script (messageHandlers.kelvo) and in the signal detail
// in attach; the three must change together.
constexpr const char* kHandler = "kelvo";

// The property stays writable: the browser-preview adapter may replace it.
constexpr const char* kPageScript = R"JS((() => {
  const channel = window.webkit.messageHandlers.kelvo;
  const invoke = (cmd, args) =>
    channel.postMessage(JSON.stringify({ cmd, args: args === undefined ? {} : args })).then((text) => {
      const reply = JSON.parse(text);
      if (reply.ok) return reply.value;
      throw reply.error;
    });
  const listeners = new Map();
  let nextId = 1;
  Object.defineProperty(window, '__KELVO_EVENT_SINK__', {
    value: (event, ids, payload) => {
      for (const id of ids) {
        const entry = listeners.get(id);
        if (!entry || entry.event !== event) continue;
        try { entry.handler({ event, id, payload }); } catch (e) { console.error(e); }
      }
    },
  });
  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('listen: handler is not a function');
    const id = nextId++;
    listeners.set(id, { event, handler });
    return invoke('plugin:event|listen', { event, handler: id }).then(
      () => () => {
        if (!listeners.delete(id)) return;
        invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
      },
      (error) => { listeners.delete(id); throw error; });
  };
  Object.defineProperty(window, 'KELVOShell', {
    value: Object.freeze({ invoke, listen }),
    writable: true, configurable: true, enumerable: true,
  });
})();)JS";

// Created on first use and never deleted, so no destructor runs at exit while a late call might
// still need it.
CommandHandler& handler() {
    static auto* h = new CommandHandler;
    return *h;
}

// Returning TRUE tells WebKit that the reply is taken care of, even if it is sent later. That is
// why reply and js get an extra reference here: the answer can come long after this function has
// returned.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* view = static_cast<WebKitWebView*>(data);
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(value);
    g_object_ref(js);
    // Each run releases both references taken above, so a message must be answered once: a second
    // answer would release them again, and none would leave the page's promise pending. The
    // envelope text is built on the answering thread; the JSC value is made only on the GUI
    // thread.
    Responder respond([reply, js](const platform::CommandResult& result) {
        std::string text = envelope(result);
        to_gui([reply, js, text = std::move(text)] {
            JSCValue* answer = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, answer);
            g_object_unref(answer);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    });

    PageCall call;
    call.respond = respond;
    if (!jsc_value_is_string(value)) {
        respond(platform::CommandResult::failure("malformed call"));
        return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    auto read = read_call(raw);
    // Has to follow read_call, which reads this buffer and returns its own copies. explicit_bzero
    // is used because a plain memset just before g_free may be optimised away.
    explicit_bzero(raw, strlen(raw));  // the text may hold a password
    g_free(raw);
    if (!read) {
        respond(platform::CommandResult::failure("malformed call"));
        return TRUE;
    }
    call.command = std::move(read->first);
    call.args = std::move(read->second);

    // Only the embedded front end may call: the handler is reachable from any
    // document the view shows, so the address of the page is checked here.
    const char* uri = webkit_web_view_get_uri(view);
    WindowRecord* window = find_window(view);
    if (!window || !uri || !is_app_address(uri)) {
        respond(platform::CommandResult::failure("Command " + call.command + " not allowed from this page"));
        return TRUE;
    }
    call.window = window->label;
    // Plugin commands are settled first, so a name that counts as one never reaches the
    // application's handler.
    if (plugins::is_plugin_command(call.command)) {
        plugins::dispatch(call, view);
        return TRUE;
    }
    // Copied because the handler may move the call away, as dispatch does for task commands.
    std::string name = call.command;
    if (!handler() || !handler()(call)) respond(platform::CommandResult::failure("Command " + name + " not found"));
    return TRUE;
}

}  // namespace

std::optional<std::pair<std::string, nlohmann::ordered_json>> read_call(std::string_view raw) {
    // Arguments nest within the bound of every outside JSON: commands
    // convert and write them recursively.
    auto message = platform::parse_bounded_ordered(raw);
    if (!message || !message->is_object()) return std::nullopt;
    auto cmd = message->find("cmd");
    if (cmd == message->end() || !cmd->is_string()) return std::nullopt;
    auto args = message->find("args");
    // A call {"cmd":"gdt_status"} yields the name and an empty object. An "args" that is present
    // but not an object is passed on as it is; find_arg then finds no key in it.
    return std::pair{cmd->get<std::string>(),
                     args != message->end() ? std::move(*args) : nlohmann::ordered_json::object()};
}

// Injection at document start puts KELVOShell in place before the page's own scripts run. The
// allow list ends with nullptr, as WebKit expects.
void install(WebKitUserContentManager* content) {
    const char* allow[] = {"kelvo://app/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(kPageScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);
}

void attach(WebKitWebView* view, WebKitUserContentManager* content) {
    // The view travels as plain user data and is how on_message knows which page called, so one
    // content manager belongs to one view.
    g_signal_connect(content, "script-message-with-reply-received::kelvo", G_CALLBACK(on_message), view);
}

void set_command_handler(CommandHandler h) { handler() = std::move(h); }

void deliver(WebKitWebView* view, std::string_view event, const std::vector<uint64_t>& listeners,
             const nlohmann::json& payload) {
    // The arguments are written as JSON, which quotes them for the script: event "x" for ids 1 and
    // 2 ends in ("x",[1,2],payload). The replace handler turns invalid UTF-8 into a replacement
    // character where dump would otherwise throw. The && test makes the script do nothing in a
    // document without the sink.
    nlohmann::json ev = std::string(event);
    nlohmann::json ids = listeners;
    std::string script = "window.__KELVO_EVENT_SINK__ && window.__KELVO_EVENT_SINK__(" +
                         ev.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "," +
                         ids.dump() + "," +
                         payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ")";
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

const char* page_script() { return kPageScript; }

}  // namespace shell::bridge
