/*
 * Decides whether a page may use a path by comparing it with fixed tables and three parametrised
 * forms, and keeps no state. The main entry, permitted(), checks the length, then the
 * site-settings prefix, then the two forms that carry a group, then the tables. The order matters:
 * a path under the site-settings prefix is settled in its own branch and never reaches the tables.
 * The other public functions test a single family or group of paths and do not look at the method.
 */
#include "connector/allowlist.hpp"

#include <array>

namespace connector {
namespace {

// The declared length must equal the number of entries. A length too large still compiles and
// fills the rest with empty views, so an empty path would match; one too small does not compile.
constexpr std::array<std::string_view, 22> kGetOnly = {
    "/v1/zanto/practice",
    "/v1/zanto/login-users",
    "/v1/zanto/site-settings/options",
    "/v1/zanto/gdt/status",
    "/v1/zanto/backups/status",
    "/v1/zanto/sms/options",
    "/v1/zanto/message-history",
    "/v1/zanto/summary",
    "/v1/zanto/types",
    "/v1/zanto/cockpit",
    "/v1/zanto/reminders/outlook",
    "/v1/zanto/reminder-runtime/status",
    "/v1/zanto/reminder-rules/status",
    "/v1/zanto/reminder-practice/calendar",
    "/v1/zanto/reminder-practice/status",
    "/v1/zanto/combined-searches",
    "/v1/zanto/combined-searches/options",
    "/v1/zanto/email/history",
    "/v1/zanto/invoices/options",
    "/v1/zanto/wallet/snapshot",
    "/v1/zanto/wallet/status",
    "/v1/zanto/avv/context",
};

constexpr std::array<std::string_view, 42> kPostOnly = {
    "/v1/zanto/gdt/setup",
    "/v1/zanto/gdt/remove",
    "/v1/zanto/fhir/context",
    "/v1/zanto/backups/create",
    "/v1/zanto/backups/inspect",
    "/v1/zanto/backups/restore",
    "/v1/zanto/sms/quote",
    "/v1/zanto/sms/send",
    "/v1/zanto/sms/status",
    "/v1/reminders/preview",
    "/v1/reminders/forecast",
    "/v1/zanto/reminder-rules/import",
    "/v1/zanto/recalls",
    "/v1/zanto/recall-sms/prepare",
    "/v1/zanto/recall-sms/send",
    "/v1/zanto/email/recall-prepare",
    "/v1/zanto/email/recall-send",
    "/v1/zanto/patient-lists",
    "/v1/zanto/combined-searches/execute",
    "/v1/zanto/patient-selection/prepare",
    "/v1/zanto/patient-selection/send",
    "/v1/zanto/email/status",
    "/v1/zanto/email/verify",
    "/v1/zanto/email/test",
    "/v1/zanto/email/deactivate",
    "/v1/zanto/invoices/settings",
    "/v1/zanto/invoices/list",
    "/v1/zanto/invoices/prepare",
    "/v1/zanto/invoices/send",
    "/v1/zanto/invoices/batch-preview",
    "/v1/zanto/invoices/batch-step",
    "/v1/zanto/wallet/challenge",
    "/v1/zanto/wallet/confirm",
    "/v1/zanto/wallet/checkout",
    "/v1/zanto/wallet/poll",
    "/v1/zanto/wallet/method-setup",
    "/v1/zanto/wallet/settings",
    "/v1/zanto/avv/access-challenge",
    "/v1/zanto/avv/access-confirm",
    "/v1/zanto/avv/prepare",
    "/v1/zanto/avv/accept",
    "/v1/zanto/avv/download",
};

// Paths here pass with or without data, so permitted() consults this table before it looks at
// has_data.
constexpr std::array<std::string_view, 14> kGetAndPost = {
    "/v1/reminder-rules",
    "/v1/zanto/appointment-assignments",
    "/v1/zanto/reminder-practice/rules",
    "/v1/zanto/chart-preferences",
    "/v1/zanto/consent-settings",
    "/v1/zanto/sender-settings",
    "/v1/zanto/signature-settings",
    "/v1/zanto/sms-dispatch-settings",
    "/v1/zanto/email-settings",
    "/v1/zanto/invoices/history",
    "/v1/zanto/invoices/templates",
    "/v1/zanto/recall-templates",
    "/v1/zanto/patient-selection/templates",
    "/v1/zanto/tutorial",
};

constexpr std::array<std::string_view, 6> kSiteSettingKinds = {
    "sender", "signature", "templates", "recall-templates", "invoice-templates", "selection-templates",
};

// These four also stand in kPostOnly, which is what lets them through permitted(); this table only
// classifies them for wallet_management_post().
constexpr std::array<std::string_view, 4> kWalletManagement = {
    "/v1/zanto/wallet/checkout",
    "/v1/zanto/wallet/settings",
    "/v1/zanto/wallet/poll",
    "/v1/zanto/wallet/method-setup",
};

template <size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view path) {
    for (auto p : table)
        if (p == path) return true;
    return false;
}

bool id_char(char c, bool hyphen) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           (hyphen && c == '-');
}

// Because id_char accepts ASCII only, characters such as '&', '%', '/' and '?' fail, and nothing
// can follow the id in an accepted path.
bool valid_id(std::string_view id, bool hyphen) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id)
        if (!id_char(c, hyphen)) return false;
    return true;
}

bool prefixed_id(std::string_view path, std::string_view prefix, bool hyphen) {
    // For a path shorter than the prefix, substr(0, n) yields the whole path, which compares
    // unequal. The second substr runs only after a match, so its start is never past the end.
    return path.substr(0, prefix.size()) == prefix && valid_id(path.substr(prefix.size()), hyphen);
}

constexpr std::string_view kSiteSettingsPrefix = "/v1/zanto/site-settings/";

}  // namespace

bool site_scoped_settings_path(std::string_view path) {
    if (path.substr(0, kSiteSettingsPrefix.size()) != kSiteSettingsPrefix) return false;
    std::string_view rest = path.substr(kSiteSettingsPrefix.size());
    // With the rest "sender?site=a_1", q is 6: the kind is "sender" and the id starts at 12 as
    // "a_1". An id of "a-1" is refused, since hyphens are off for this family.
    size_t q = rest.find("?site=");
    if (q == std::string_view::npos) return false;
    return listed(kSiteSettingKinds, rest.substr(0, q)) && valid_id(rest.substr(q + 6), false);
}

bool chart_settings_path(std::string_view path) {
    return prefixed_id(path, "/v1/zanto/chart-settings?group=", false);
}

bool valid_templates_path(std::string_view path) { return prefixed_id(path, "/v1/templates?group=", true); }

bool wallet_management_post(std::string_view path) { return listed(kWalletManagement, path); }

bool permitted(std::string_view path, bool has_data) {
    // The longest path the checks below accept has 177 bytes (24 for the prefix, 19 for
    // "selection-templates", 6 for "?site=", 128 for the id), so the limit cuts off no valid one.
    if (path.size() > kMaxPagePathBytes) return false;
    if (path.substr(0, kSiteSettingsPrefix.size()) == kSiteSettingsPrefix) {
        if (path.substr(kSiteSettingsPrefix.size()) == "options") return !has_data;
        return site_scoped_settings_path(path);
    }
    if (chart_settings_path(path) || valid_templates_path(path)) return true;
    if (listed(kGetAndPost, path)) return true;
    // With data "/v1/zanto/sms/send" passes and without data it is refused; a path in neither
    // table is refused both ways.
    return has_data ? listed(kPostOnly, path) : listed(kGetOnly, path);
}

}  // namespace connector
