// Which connector paths a page may reach, and with which method. The list is
// the contract between the pages and the connector: whatever the connector
// offers, a path not listed here cannot be reached from a page. Matching is
// byte-exact and case-sensitive, with no normalisation; a query is accepted
// only in the three parametrised families.
#pragma once

#include <string_view>

namespace connector {

inline constexpr std::string_view kRequestRefused = "Anfrage nicht freigegeben.";
inline constexpr size_t kMaxPagePathBytes = 250;

// True when a page may send `path` as a read (`has_data` false, GET) or as a
// write (`has_data` true, POST with a JSON body). Pure; allocates nothing.
bool permitted(std::string_view path, bool has_data);

// "/v1/templates?group=" + 1 to 128 of A-Z a-z 0-9 - _.
bool valid_templates_path(std::string_view path);

// The four wallet management writes (checkout, settings, poll, method-setup).
bool wallet_management_post(std::string_view path);

// The site-scoped settings family: "/v1/zanto/site-settings/<kind>?site=<id>".
bool site_scoped_settings_path(std::string_view path);
// "/v1/zanto/chart-settings?group=<id>".
bool chart_settings_path(std::string_view path);

}  // namespace connector
