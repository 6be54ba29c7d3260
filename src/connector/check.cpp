/*
 * Walks the saved connection through a fixed series of steps and reports the first that fails. The
 * connection is read before and after connector_status(), so the two tokens can be compared before
 * a request goes out.
 */
#include "connector/check.hpp"

#include "connector/client.hpp"
#include "connector/status.hpp"
#include "connector/store.hpp"

namespace connector {
namespace {

nlohmann::json failed(const char* reason, bool decoded = true) {
    nlohmann::json r{{"ok", false}, {"reason", reason}};
    if (decoded) r["decoded"] = true;
    return r;
}

}  // namespace

nlohmann::json check_saved_connection() {
    auto before = stored();
    if (!before) return failed("connection_unreadable", false);
    auto& b = *before;
    if (!b) return failed("connection_missing", false);

    if (!connector_status().ok) return failed("connection_upgrade_failed");

    auto after = require_connection("");
    if (!after) return failed("connection_readback_failed");
    const Connection& conn = *after;
    // Only the token must stay the same; the endpoint may differ between the two reads.
    if (conn.token != b->token) return failed("connection_identity_changed");
    if (conn.endpoint.rfind("https:", 0) != 0) {
        auto r = failed("existing_https_trust_required");
        r["identityPreserved"] = true;
        return r;
    }
    auto built = connection_http(conn);
    if (!built) return failed("connection_tls_invalid");
    // Sends no group and no session, so the answer concerns the device token alone.
    auto reply = built->post_json("/v1/zanto/chart-status", conn.token,
                                                            R"({"groupId":"","sessionId":null})");
    if (!reply.ok()) return failed("connection_unreachable");
    // A refusal such as 401 still yields the full report, with ok and deviceAccess false.
    bool access = success_status(reply.response.status);
    return nlohmann::json{{"decoded", true},          {"deviceAccess", access}, {"employeeLogin", false},
                          {"identityPreserved", true}, {"ok", access},           {"tlsVerified", true}};
}

}  // namespace connector
