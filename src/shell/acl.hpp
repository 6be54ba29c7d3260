// Permission tables of the shell's built-in plugin commands ("plugin:<name>|
// <command>"): the manifests and the capability of config/permissions.json,
// resolved once when the application context is built. The program's own
// commands are not in these tables and are never gated by them.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::acl {

struct Definition {
    std::string identifier;            // "allow-set-title"
    std::vector<std::string> allow;    // command names without "plugin:"
    std::vector<std::string> deny;
};

struct Manifest {
    std::vector<std::string> default_set;  // permission identifiers
    std::map<std::string, Definition> definitions;
};

struct Grant {
    bool local = true;                  // pages served by the application itself
    std::vector<std::string> windows;   // window label patterns
};

struct Permissions {
    std::map<std::string, Manifest> manifests;
    std::map<std::string, std::vector<Grant>> allowed;  // by command key
    std::map<std::string, std::vector<Grant>> denied;
    bool has_app_manifest = false;

    size_t definition_count() const;
};

// Parses and resolves the tables; nullopt with the reason in *error.
std::optional<Permissions> resolve(std::string_view json_text, std::string* error);

// True when the command key is granted to a page of the given window.
bool allowed(const Permissions& p, std::string_view key, std::string_view window, bool local);

// The refusal text of the shell.
std::string refusal(std::string_view key);

}  // namespace shell::acl
