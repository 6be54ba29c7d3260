// The page side of the shell: window.KELVOShell (invoke, listen), installed
// by a document-start user script in the top frame of kelvo://app/ pages,
// one script message handler with reply, and native events.
#pragma once

#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/page_call.hpp"

namespace shell::bridge {

// Adds the user script and registers the message handler.
void install(WebKitUserContentManager* content);
// Connects the handler of the view's content manager to the view.
void attach(WebKitWebView* view, WebKitUserContentManager* content);

// Where page calls go once unwrapped: plugin commands to the permission
// check, the others to the application's handler.
void set_command_handler(CommandHandler handler);

// Delivers an event to the listeners of one view's page (GUI thread).
void deliver(WebKitWebView* view, std::string_view event, const std::vector<uint64_t>& listeners,
             const nlohmann::json& payload);

// A page call's text {"cmd", "args"} as command and arguments (an object
// when absent); nullopt for anything else, nesting past the JSON bound
// included.
std::optional<std::pair<std::string, nlohmann::ordered_json>> read_call(std::string_view raw);

// The source of the page-side object (for tests and the stub shell).
const char* page_script();

}  // namespace shell::bridge
