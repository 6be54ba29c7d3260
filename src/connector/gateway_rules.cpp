/*
 * Answers, from the request path and whether it carries a body, which special checks a request
 * needs, whether it needs a signed-in user, whether the session header is held back, and how long
 * it may take. The gateway asks path_rule first and lets the result steer its later steps; the
 * session questions and the time-out are asked separately, just before sending. Everything rests
 * on constant tables, so the answers depend on the arguments alone and no state is shared between
 * calls.
 */
#include "connector/gateway_rules.hpp"

#include <array>

#include "connector/allowlist.hpp"
#include "gdt_import/handoff_guard.hpp"

namespace connector {
namespace {

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
    for (auto p : list)
        if (p == s) return true;
    return false;
}

// Exempt from the session requirement, but not all from the header: the gateway still adds it to
// practice when a session exists, and to login-users only on an enrolled device.
constexpr std::array<std::string_view, 5> kWithoutUser = {"/v1/zanto/practice", "/v1/zanto/login-users",
                                                          "/v1/zanto/chart-status", "/v1/zanto/chart-logout",
                                                          "/v1/zanto/chart-login"};

// Each entry must also stand in kWithoutUser. The gateway asks about withholding only while it
// holds no session id, so a path that requires a user would get the header anyway.
constexpr std::array<std::string_view, 3> kSessionInBody = {"/v1/zanto/chart-status", "/v1/zanto/chart-logout",
                                                            "/v1/zanto/chart-login"};

constexpr std::array<std::string_view, 6> kBatchPaths = {
    "/v1/zanto/recall-sms/send",        "/v1/zanto/recall-sms/prepare",        "/v1/zanto/email/recall-send",
    "/v1/zanto/email/recall-prepare",   "/v1/zanto/patient-selection/send",    "/v1/zanto/patient-selection/prepare"};

constexpr std::array<std::string_view, 3> kInvoiceWork = {"/v1/zanto/invoices/send", "/v1/zanto/invoices/prepare",
                                                          "/v1/zanto/invoices/batch-step"};

constexpr std::array<std::string_view, 4> kChartSession = {"/v1/zanto/chart-login", "/v1/zanto/chart-status",
                                                           "/v1/zanto/chart-switch", "/v1/zanto/chart-select-site"};

constexpr long kSecond = 1000;

// How a row's path is compared with the request path.
enum class Match { exact, prefix, wallet_management };

struct Row {
    Match match;
    std::string_view path;  // empty for a family the allowlist defines
    // The patient-context row relies on this: the gateway dereferences the request data once that
    // flag is set, and only a write is sure to have data.
    bool writes_only;       // the row applies to writes (POST) only
    PathRule rule;
};

// One row per path or family; a request takes every row that matches.
constexpr Row kRows[] = {
    {Match::wallet_management, "", true, {.switch_permit = true, .outcome_unknown = "wallet_outcome_unknown"}},
    {Match::prefix, "/v1/zanto/avv/", false, {.outcome_unknown = "avv_outcome_unknown"}},
    {Match::exact, gdt_import::kSmsQuotePath, false, {.gdt_binding = true}},
    {Match::exact, gdt_import::kSmsSendPath, false, {.gdt_binding = true}},
    {Match::exact, "/v1/zanto/email-settings", true, {.smtp_secret = true}},
    {Match::exact, "/v1/zanto/patient-context", true, {.mail_patient_context = true}},
};

bool matches(const Row& row, std::string_view path) {
    switch (row.match) {
        case Match::exact: return path == row.path;
        case Match::prefix: return path.starts_with(row.path);
        case Match::wallet_management: return wallet_management_post(path);
    }
    return false;
}

}  // namespace

// Flags from all matching rows add up, while the outcome code comes from the first matching row
// that has one, so row order matters only for that code. With no match, the defaults of PathRule
// stand.
PathRule path_rule(std::string_view path, bool write) {
    PathRule out;
    for (const Row& row : kRows) {
        if ((row.writes_only && !write) || !matches(row, path)) continue;
        out.switch_permit |= row.rule.switch_permit;
        out.gdt_binding |= row.rule.gdt_binding;
        out.smtp_secret |= row.rule.smtp_secret;
        out.mail_patient_context |= row.rule.mail_patient_context;
        if (out.outcome_unknown.empty()) out.outcome_unknown = row.rule.outcome_unknown;
    }
    return out;
}

// Unlisted paths need a user, so a new path is covered by default. The query is cut off first;
// without a '?', find gives npos and substr keeps the whole path.
bool requires_user(std::string_view path) {
    return !one_of(path.substr(0, path.find('?')), kWithoutUser);
}

bool withholds_session_header(std::string_view path) {
    return one_of(path.substr(0, path.find('?')), kSessionInBody);
}

std::optional<long> patient_selection_timeout(std::string_view path) {
    if (one_of(path, kBatchPaths)) return 300;
    if (path == "/v1/zanto/combined-searches/execute") return 90;
    return std::nullopt;
}

long request_timeout_ms(std::string_view path) {
    // The rows are tested in order; a later matching row replaces an earlier one.
    long seconds = 30;
    if (path.starts_with("/v1/zanto/backups/")) seconds = 90;
    // The batch lookup further down also matches this path and overrides the value set here, so a
    // change must be made in kBatchPaths' time-out too.
    if (path == "/v1/zanto/email/recall-send") seconds = 300;
    if (one_of(path, kInvoiceWork)) seconds = 120;
    if (path == "/v1/zanto/invoices/batch-preview") seconds = 300;
    if (path.starts_with("/v1/zanto/avv/")) seconds = 45;
    if (path.starts_with("/v1/zanto/wallet/")) seconds = 75;
    if (path.starts_with("/v1/zanto/sms/")) seconds = 90;
    // Needs its own test because the prefix above ends in a slash and does not match it.
    if (path == "/v1/zanto/sms-dispatch-settings") seconds = 120;
    if (auto batch = patient_selection_timeout(path)) seconds = *batch;
    if (path.starts_with("/v1/zanto/site-settings/") || one_of(path, kChartSession)) seconds = 28;
    return seconds * kSecond;
}

}  // namespace connector
