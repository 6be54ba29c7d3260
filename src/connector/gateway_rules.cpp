#include "connector/gateway_rules.hpp"

#include <array>

namespace connector {
namespace {

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
    for (auto p : list)
        if (p == s) return true;
    return false;
}

constexpr std::array<std::string_view, 5> kWithoutUser = {"/v1/zanto/practice", "/v1/zanto/login-users",
                                                          "/v1/zanto/chart-status", "/v1/zanto/chart-logout",
                                                          "/v1/zanto/chart-login"};

constexpr std::array<std::string_view, 6> kBatchPaths = {
    "/v1/zanto/recall-sms/send",        "/v1/zanto/recall-sms/prepare",        "/v1/zanto/email/recall-send",
    "/v1/zanto/email/recall-prepare",   "/v1/zanto/patient-selection/send",    "/v1/zanto/patient-selection/prepare"};

constexpr std::array<std::string_view, 3> kInvoiceWork = {"/v1/zanto/invoices/send", "/v1/zanto/invoices/prepare",
                                                          "/v1/zanto/invoices/batch-step"};

constexpr std::array<std::string_view, 4> kChartSession = {"/v1/zanto/chart-login", "/v1/zanto/chart-status",
                                                           "/v1/zanto/chart-switch", "/v1/zanto/chart-select-site"};

constexpr long kSecond = 1000;

}  // namespace

bool requires_user(std::string_view path) {
    return !one_of(path.substr(0, path.find('?')), kWithoutUser);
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
    if (path == "/v1/zanto/email/recall-send") seconds = 300;
    if (one_of(path, kInvoiceWork)) seconds = 120;
    if (path == "/v1/zanto/invoices/batch-preview") seconds = 300;
    if (path.starts_with("/v1/zanto/avv/")) seconds = 45;
    if (path.starts_with("/v1/zanto/wallet/")) seconds = 75;
    if (path.starts_with("/v1/zanto/sms/")) seconds = 90;
    if (path == "/v1/zanto/sms-dispatch-settings") seconds = 120;
    if (auto batch = patient_selection_timeout(path)) seconds = *batch;
    if (path.starts_with("/v1/zanto/site-settings/") || one_of(path, kChartSession)) seconds = 28;
    return seconds * kSecond;
}

}  // namespace connector
