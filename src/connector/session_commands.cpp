/*
 * Carries out login, practice switch, site selection, status, logout and disconnect against the
 * connector, and supplies the real store and station readers to the session and binding code. The
 * three commands that obtain a session take the switch permit, raise the login epoch, send their
 * request and pass the reply to store_chart_session, which refuses it if the epoch or the stored
 * connection has changed meanwhile. Logout and disconnect take no permit: they raise the epoch at
 * once, so they can overtake a running login, whose reply then no longer installs anything.
 */
#include "connector/session_commands.hpp"

#include "connector/gateway.hpp"
#include "connector/store.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "station/station.hpp"

namespace connector {
namespace {

constexpr std::string_view kConnectFirst = "Zuerst den Server verbinden.";
constexpr std::string_view kAccessUnavailable = "practice_access_unavailable";
constexpr std::string_view kSiteScopeInvalid = "practice_site_scope_invalid";
constexpr std::string_view kStationUnassigned =
    "Zanto-Station konnte nicht eindeutig zugeordnet werden. Zanto auf diesem Arbeitsplatz öffnen und erneut "
    "versuchen.";

using platform::CommandResult;
using platform::fail;

// A status or logout reply as the page gets it: unchanged, except that a
// session id the connector may have put in is wiped and dropped (no page
// ever sees one).
CommandResult relay(GatewayReply& reply) {
    if (!reply.ok()) return CommandResult::failure(reply.error);
    nlohmann::json& value = *reply.value;
    if (value.is_object()) {
        auto sid = value.find("sessionId");
        if (sid != value.end()) {
            // Only a string can be wiped, but a sessionId of another type is dropped from the
            // reply too.
            if (sid->is_string()) platform::wipe(sid->get_ref<std::string&>());
            value.erase(sid);
        }
    }
    return CommandResult::success(platform::to_ordered(value));
}

}  // namespace

// Keeps three cases apart for the caller: the store's error text, no stored connection
// (monostate), and the endpoint and token of the stored one.
StoredIdentity stored_identity() {
    auto read = stored();
    if (!read) return read.error;
    auto& maybe = *read;
    if (!maybe) return std::monostate{};
    return ConnectionIdentity{maybe->endpoint, maybe->token};
}

// stored_identity is passed as a function, not as a value, so the store is read again after the
// reply has come in and can be compared with what the request was sent with.
CommandResult store_chart_session(nlohmann::json reply, const Connection& sent_with, uint64_t expected_epoch,
                                  std::string_view expected_group) {
    return store_chart_session_with(std::move(reply), ConnectionIdentity{sent_with.endpoint, sent_with.token},
                                    expected_epoch, expected_group, stored_identity);
}

Binding context_binding(std::string_view group) {
    return context_binding_with(group, stored_identity, station::local);
}

std::optional<Binding> current_context_binding() {
    return current_context_binding_with(stored_identity, station::local);
}

// A hand-off counts for the user, practice, connection and workstation that
// were current when it arrived: the binding of the signed-in session's group.
gdt_import::CurrentBinding gdt_binding() {
    std::optional<Binding> current = current_context_binding();
    // No binding at all is answered as an empty CurrentBinding, while a binding that failed keeps
    // its error text, so the two stay distinguishable.
    if (!current) return {};
    if (!current->ok()) return {std::nullopt, current->error};
    return {current->value, {}};
}

CommandResult disconnect_connector() {
    // Before anything can fail: no request started under the old session or
    // connection may install or use anything from here on.
    if (auto error = forget_chart_session()) return CommandResult::failure(*error);
    std::optional<std::string> failure;
    // The lambda reports store errors through `failure`; the has_value() at its end tells only
    // whether the lock could be used.
    bool locked = STORE_LOCK.with([&]() {
        auto opened = entry();
        if (!opened) {
            failure = opened.error;
            return;
        }
        // The Secret Service shows whether it is there at the first call: a
        // store that is not there is the entry that cannot be opened.
        auto status = opened->remove();
        // not_found counts as success, so disconnecting twice in a row works. On any other failure
        // the entry may remain, but the session is already cleared.
        if (status == platform::secret_store::Status::unavailable)
            failure = std::string(kStoreUnavailable);
        else if (status != platform::secret_store::Status::ok && status != platform::secret_store::Status::not_found)
            failure = std::string(kForgetFailed);
    }).has_value();
    if (!locked) return fail(kStoreLockedText);
    if (failure) return CommandResult::failure(*failure);
    return CommandResult::success(nullptr);
}

CommandResult chart_status(const std::string& group_id, bool logout) {
    // A logout forgets the native session before anything else can fail; the
    // id is kept only to tell the connector which session ends.
    std::optional<ChartSession> ending;
    if (logout) {
        raise_login_epoch();
        // The session is taken out and cleared in one locked step. The reset is needed because
        // moving from an optional leaves it engaged, with a moved-from session inside.
        auto taken = CHART_SESSION.with([](std::optional<ChartSession>& s) {
            std::optional<ChartSession> previous = std::move(s);
            s.reset();
            return previous;
        });
        if (!taken) return fail(kSessionLocked);
        ending = std::move(*taken);
    }

    // If this fails during a logout, the local session is gone all the same; only the connector
    // isn't told.
    auto conn = require_connection(kConnectFirst);
    if (!conn) return CommandResult::failure(conn.error);
    const Connection& connection = *conn.value;
    // Read after the logout's own raise and before the session is looked up, so a change between
    // here and the reply shows up as a different epoch.
    const uint64_t epoch = login_epoch();

    std::optional<std::string> session_id;
    if (logout) {
        // The id goes only to the connection and practice it belongs to. A logout for group "a"
        // while "b" was signed in still ends the local session, but sends a null sessionId.
        if (ending && ending->groupId == group_id && ending->token == connection.token) session_id = ending->sessionId;
    } else {
        auto sid = session_id_for(connection.token, group_id);
        if (!sid) return fail(kSessionLocked);
        session_id = std::move(*sid);
    }

    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["groupId"] = group_id;
    body["sessionId"] = session_id ? nlohmann::ordered_json(*session_id) : nlohmann::ordered_json(nullptr);
    GatewayReply reply = perform_request(logout ? "/v1/zanto/chart-logout" : "/v1/zanto/chart-status", body);
    // The request body holds its own copy of the id; session_id itself is still needed for the
    // comparison below.
    if (session_id) platform::wipe(body["sessionId"].get_ref<std::string&>());

    // Without an id there is no session the answer could end, and a logout has already cleared its
    // own, so neither needs the check below.
    if (!session_id || logout) {
        if (session_id) platform::wipe(*session_id);
        return relay(reply);
    }

    // A status answer counts only for the session it was asked about: one
    // overtaken by a login, switch or logout must not clear the newer session.
    enum class After { Keep, Cleared, Moved };
    auto after = CHART_SESSION.with([&](std::optional<ChartSession>& s) {
        if (login_epoch() != epoch || !s || s->groupId != group_id || s->token != connection.token ||
            s->sessionId != *session_id)
            return After::Moved;
        if (reply.ok() && reply.value->is_object()) {
            auto auth = reply.value->find("authenticated");
            // Only an explicit false ends the session. A failed request, a missing field or a
            // value of another type leaves it in place, so a network error doesn't sign the user
            // out.
            if (auth != reply.value->end() && auth->is_boolean() && !auth->get<bool>()) {
                s.reset();
                return After::Cleared;
            }
        }
        return After::Keep;
    });
    platform::wipe(*session_id);
    // After Cleared the reply is still relayed, so the page itself sees authenticated as false;
    // only an overtaken answer is replaced by an error.
    if (!after || *after == After::Moved) return fail(kSessionRequired);
    return relay(reply);
}

CommandResult chart_switch(const std::string& group_id) {
    auto permit = try_switch_permit();
    if (!permit) return fail(kSwitchBusy);
    if (!valid_scope_id(group_id)) return fail(kAccessUnavailable);
    auto conn = require_connection(kConnectFirst);
    if (!conn) return CommandResult::failure(conn.error);
    const Connection& connection = *conn.value;
    // Raised only once the permit, the group id and the connection are in order, so a call refused
    // earlier doesn't disturb requests under way. The current session isn't cleared: if the switch
    // fails, it remains.
    const uint64_t expected = raise_login_epoch();
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["groupId"] = group_id;
    GatewayReply reply = perform_request("/v1/zanto/chart-switch", body);
    if (!reply.ok()) return CommandResult::failure(reply.error);
    return store_chart_session(std::move(*reply.value), connection, expected, group_id);
}

CommandResult chart_select_site(const std::string& group_id, const std::string& site_id) {
    auto permit = try_switch_permit();
    if (!permit) return fail(kSwitchBusy);
    if (!valid_scope_id(group_id) || !valid_scope_id(site_id)) return fail(kSiteScopeInvalid);
    auto conn = require_connection(kConnectFirst);
    if (!conn) return CommandResult::failure(conn.error);
    const Connection& connection = *conn.value;
    const uint64_t expected = raise_login_epoch();
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    // Only the site is sent. group_id serves afterwards, in store_chart_session, to make sure the
    // reply still belongs to the expected practice.
    body["siteId"] = site_id;
    GatewayReply reply = perform_request("/v1/zanto/chart-select-site", body);
    if (!reply.ok()) return CommandResult::failure(reply.error);
    const nlohmann::json& value = *reply.value;
    auto actor = value.is_object() ? value.find("actor") : value.end();
    // The reply must name the requested site as a string; a reply that isn't an object, lacks an
    // actor or names another site never reaches the session.
    bool same_site = actor != value.end() && actor->is_object() && actor->contains("siteId") &&
                     (*actor)["siteId"].is_string() && (*actor)["siteId"].get_ref<const std::string&>() == site_id;
    if (!same_site) {
        // This path returns before store_chart_session, whose guard would otherwise wipe the id,
        // so it is wiped here.
        if (value.is_object() && value.contains("sessionId") && value["sessionId"].is_string())
            platform::wipe(reply.value->at("sessionId").get_ref<std::string&>());
        return fail(kSiteScopeInvalid);
    }
    return store_chart_session(std::move(*reply.value), connection, expected, group_id);
}

CommandResult chart_login(const std::string& group_id, const std::string& username, std::string password) {
    // Wipes this function's copy of the password on each return path, including the early ones
    // before a request is sent.
    struct WipePassword {
        std::string& p;
        ~WipePassword() { platform::wipe(p); }
    } wipe_password{password};

    auto permit = try_switch_permit();
    if (!permit) return fail(kSwitchBusy);
    const uint64_t expected = raise_login_epoch();
    // Unlike a switch, a login drops the previous session up front, so a failed login leaves
    // nobody signed in. The epoch is raised first, as in forget_chart_session.
    if (auto error = clear_chart_session()) return CommandResult::failure(*error);
    auto conn = require_connection(kConnectFirst);
    if (!conn) return CommandResult::failure(conn.error);
    const Connection& connection = *conn.value;
    station::Stations here = station::local();
    // Settled before the password is put into a request: without a usable station result no login
    // is attempted.
    if (!here.ok()) return fail(kStationUnassigned);

    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["groupId"] = group_id;
    body["password"] = password;
    nlohmann::ordered_json stations = nlohmann::ordered_json::array();
    for (const auto& s : *here) stations.push_back(station::to_json(s));
    body["stations"] = std::move(stations);
    body["username"] = username;
    GatewayReply reply = perform_request_on(connection, "/v1/zanto/chart-login", body);
    // The body has its own copy of the password, which the guard above doesn't reach; it is wiped
    // before the reply is examined, so failure and success are both covered.
    platform::wipe(body["password"].get_ref<std::string&>());
    if (!reply.ok()) return CommandResult::failure(reply.error);
    return store_chart_session(std::move(*reply.value), connection, expected, group_id);
}

}  // namespace connector
