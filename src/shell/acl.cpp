/*
 * Turns the JSON permission tables into two maps of grants, one for allowed and one for denied
 * command keys, and answers from them whether a page may call a plugin command. resolve first
 * builds the manifests with their definitions, then expands the capability's permission
 * identifiers through them, so both maps are complete before allowed reads them. The helpers
 * report bad input by throwing; resolve catches that and returns no tables at all rather than
 * half-filled ones.
 */
#include "shell/acl.hpp"

#include <glib.h>

#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "platform/json.hpp"

namespace shell::acl {
namespace {

// Only identifiers get dashes: the command set_title becomes allow-set-title, while its command
// key keeps the underscore.
std::string dashed(std::string s) {
    for (char& c : s)
        if (c == '_') c = '-';
    return s;
}

// "core:window" gives the keys "plugin:window|…"; "updater" gives "plugin:updater|…".
std::string plugin_name(const std::string& manifest) {
    return manifest.rfind("core:", 0) == 0 ? manifest.substr(5) : manifest;
}

// "core:path:default" -> ("core:path", "default"); "core:default" -> ("core", "default").
std::pair<std::string, std::string> split_identifier(const std::string& id) {
    // The last colon splits, because a manifest key may contain one itself.
    size_t colon = id.rfind(':');
    if (colon == std::string::npos) throw std::runtime_error("permission without a manifest: " + id);
    return {id.substr(0, colon), id.substr(colon + 1)};
}

void check_pattern(const std::string& pattern) {
    int depth = 0;
    for (char c : pattern) {
        if (c == '[') ++depth;
        // Stopping at -1 keeps the depth non-zero, so that in "]a[" the later bracket cannot
        // balance the earlier one.
        if (c == ']' && --depth < 0) break;
    }
    if (pattern.empty() || depth != 0) throw std::runtime_error("window pattern does not parse: " + pattern);
}

struct Resolver {
    const Permissions& p;
    const Grant& grant;
    std::map<std::string, std::vector<Grant>>& allowed;
    std::map<std::string, std::vector<Grant>>& denied;
    // Manifest and name pairs already taken; this also ends the recursion when default sets name
    // each other.
    std::set<std::string> seen;

    void add_definition(const std::string& manifest_key, const Definition& d) {
        std::string prefix = "plugin:" + plugin_name(manifest_key) + "|";
        for (const auto& c : d.allow) {
            auto& list = allowed[prefix + c];
            // The resolver carries a single grant, so a second entry under the same key would add
            // nothing.
            if (list.empty()) list.push_back(grant);
        }
        for (const auto& c : d.deny) {
            auto& list = denied[prefix + c];
            if (list.empty()) list.push_back(grant);
        }
    }

    void resolve(const std::string& manifest_key, const std::string& name) {
        if (!seen.insert(manifest_key + ":" + name).second) return;
        auto m = p.manifests.find(manifest_key);
        if (m == p.manifests.end()) throw std::runtime_error("unknown manifest " + manifest_key);
        if (name == "default") {
            for (const auto& entry : m->second.default_set) {
                // A plain name belongs to the same manifest, a full identifier leads to its own:
                // inside core, "core:path:default" continues with the default set of core:path.
                if (entry.find(':') != std::string::npos) {
                    auto [mk, n] = split_identifier(entry);
                    resolve(mk, n);
                } else {
                    resolve(manifest_key, entry);
                }
            }
            return;
        }
        auto d = m->second.definitions.find(name);
        if (d == m->second.definitions.end())
            throw std::runtime_error("unknown permission " + manifest_key + ":" + name);
        add_definition(manifest_key, d->second);
    }
};

}  // namespace

size_t Permissions::definition_count() const {
    size_t n = 0;
    for (const auto& [_, m] : manifests) n += m.definitions.size();
    return n;
}

std::optional<Permissions> resolve(std::string_view json_text, std::string* error) {
    try {
        auto doc = platform::parse_strict(json_text);
        if (!doc) throw std::runtime_error("permissions are not one JSON object without duplicate keys");
        Permissions p;
        for (const auto& [key, m] : doc->at("manifests").items()) {
            Manifest manifest;
            manifest.default_set = m.at("default").get<std::vector<std::string>>();
            // Every command gets an allow and a deny definition of its own.
            for (const auto& c : m.at("commands").get<std::vector<std::string>>()) {
                Definition allow{"allow-" + dashed(c), {c}, {}};
                Definition deny{"deny-" + dashed(c), {}, {c}};
                manifest.definitions.emplace(allow.identifier, allow);
                manifest.definitions.emplace(deny.identifier, deny);
            }
            p.manifests.emplace(key, std::move(manifest));
        }
        const auto& cap = doc->at("capability");
        Grant grant;
        grant.local = cap.at("local").get<bool>();
        grant.windows = cap.at("windows").get<std::vector<std::string>>();
        for (const auto& w : grant.windows) check_pattern(w);
        // The resolver writes through references into p and looks names up there, so the manifests
        // must be filled before it runs.
        Resolver r{p, grant, p.allowed, p.denied, {}};
        for (const auto& id : cap.at("permissions").get<std::vector<std::string>>()) {
            auto [mk, name] = split_identifier(id);
            r.resolve(mk, name);
        }
        return p;
    } catch (const std::exception& e) {
        // The caller may pass null when it does not need the reason.
        if (error) *error = e.what();
        return std::nullopt;
    }
}

bool allowed(const Permissions& p, std::string_view key, std::string_view window, bool local) {
    auto matches = [&](const std::vector<Grant>& grants) {
        std::string w(window);
        for (const auto& g : grants) {
            // A grant holds for one kind of page only: with local true it does not cover a page
            // from elsewhere.
            if (g.local != local) continue;
            for (const auto& pattern : g.windows)
                if (g_pattern_match_simple(pattern.c_str(), w.c_str())) return true;
        }
        return false;
    };
    std::string k(key);
    // A denial wins over an allowance, but only when its grant matches this window and kind of
    // page; otherwise the allowed table decides, and a key missing there is refused.
    auto d = p.denied.find(k);
    if (d != p.denied.end() && matches(d->second)) return false;
    auto a = p.allowed.find(k);
    return a != p.allowed.end() && matches(a->second);
}

std::string refusal(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

}  // namespace shell::acl
