// Builds the application context from the embedded configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shell/app_context.hpp"

namespace app {

using shell::AppContext;
using shell::WindowConfig;

// Builds the context from the given configuration texts. Answers the failure
// line on error (the generated builder's own report).
struct ContextResult {
    std::optional<AppContext> context;
    std::string error;
};
ContextResult build_context(std::string_view app_json, std::string_view package_json,
                            std::string_view permissions_json = {});

// Builds the context from the embedded configuration on a thread with an
// 8 MiB stack and waits for it. On failure writes the reports to standard
// error and ends the process with exit status 101; never returns a failure.
AppContext app_context();

}  // namespace app
