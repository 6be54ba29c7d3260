// The application context: everything fixed at build time, assembled once
// per start from the embedded configuration and package manifest (the
// application layer builds it; the shell runs on it).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/semver.hpp"
#include "shell/acl.hpp"

namespace shell {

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

}  // namespace shell
