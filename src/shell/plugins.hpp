// The shell's built-in plugin commands ("plugin:event|listen", …), behind
// the permission tables. Pages use only the event commands; a few harmless
// queries are answered as well, the rest of the granted keys answer that
// the command is not available here.
#pragma once

#include <webkit2/webkit2.h>

#include <string_view>

#include "shell/page_call.hpp"

namespace shell::plugins {

bool is_plugin_command(std::string_view command);

// Checks the permission tables, then runs the command (GUI thread).
void dispatch(PageCall& call, WebKitWebView* view);

}  // namespace shell::plugins
