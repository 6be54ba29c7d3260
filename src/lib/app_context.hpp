// The application context: everything fixed at build time, assembled once
// per start from the embedded configuration and package manifest.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/semver.hpp"
#include "shell/acl.hpp"

namespace lib {

struct WindowConfig {
    std::string label;
    std::string url;
    std::string title;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool create = true;  // automatic creation; the normal start clears it
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;  // 152 characters of base64: the minisign public-key file
    bool require_signed_version = true;
    std::string install_mode;  // "quiet" (Windows installer only)
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    std::string csp;
    bool with_global_invoke = true;
    bool enable_gtk_app_id = false;
    std::string frontend_dist;
    bool bundle_active = true;
    std::vector<std::string> bundle_icons;
    UpdaterConfig updater;
};

struct PackageInfo {
    std::string name;  // product name, "KELVO"
    platform::SemVer version;
    std::string authors;
    std::string description;
    std::string package_name;
};

struct AppContext {
    AppConfig config;
    PackageInfo package;
    shell::acl::Permissions permissions;  // plugin commands the pages may call
};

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

}  // namespace lib
