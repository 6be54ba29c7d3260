/*
 * Turns the chosen server into the stored connection, after proving that it answers and, where
 * needed, that the user trusts it. A typed or local address is probed through find_connection and
 * saved. A discovered server goes through the trust decision, a size check and a health check,
 * then either moves the existing connection to its new address or is enrolled and stored. Storing
 * a connection also ends the chart session and raises the login epoch, so no login of the earlier
 * connection carries over. Network requests run outside STORE_LOCK, which is why a move compares
 * the stored connection again before it writes.
 */
#include "connector/pairing.hpp"

#include "connector/connection_format.hpp"
#include "connector/enrollment.hpp"
#include "connector/lan_reply.hpp"
#include "connector/local.hpp"
#include "connector/session.hpp"
#include "connector/store.hpp"
#include "lan_discovery/cache.hpp"
#include "platform/crypto.hpp"

namespace connector {

namespace http = platform::http;
using platform::CommandResult;
using platform::fail;

namespace {

// GET /health of a LAN connector: it must describe itself as ours.
std::optional<std::string> check_lan_server(const ConnectorClient& client) {
    http::Request request;
    request.url = "/health";
    request.timeout_ms = kLanCheckTimeoutMs;
    auto body = lan_request_json(client, std::move(request), kLanNoReply, kLanUnreachable);
    if (!body) return body.error;
    if (!describes_connector(*body)) return std::string(kNotOurServer);
    return std::nullopt;
}

// The endpoint serves as both id and address, and both trust flags are false: the connection is
// stored by now, so no question to the user is left open.
CommandResult answer(const std::string& endpoint, std::string_view label, bool local) {
    return CommandResult::success(to_json(Candidate{endpoint, std::string(label), endpoint, local, false, false, {}}));
}

// The probe comes before any change, so an address that find_connection rejects leaves the stored
// connection and the session as they were.
CommandResult address_connect(const std::string& id) {
    auto found = find_connection(id);
    if (!found) return fail(found.error);
    const Connection& connection = *found;
    // A new connection ends every session and login in flight, even when
    // the save below fails.
    if (auto error = forget_chart_session()) return fail(*error);
    // Failure has two layers here: an empty outer value means the lock did not run the save, a
    // filled inner one is the error text of the save itself.
    const auto saved = STORE_LOCK.with([&]() { return save_connection(connection); });
    if (!saved) return fail(kStoreLockedText);
    if (*saved) return fail(**saved);
    return answer(id, kLabelAddressConnect, true);
}

// The store step of a LAN connect (not of a LAN move).
std::optional<std::string> store_paired(const Connection& pairing, const std::string& id) {
    const auto outcome = STORE_LOCK.with([&]() -> std::optional<std::string> {
        if (auto error = save_connection(pairing)) return error;
        // Once the new connection is stored, the epoch is raised and the
        // session cleared whatever else fails, so that no session or login
        // of the previous connection outlives it.
        const std::string pending = remove_pending_tokens(id);
        // Runs even when remove_pending_tokens reported an error. If both fail, the text about the
        // pending tokens is the one returned.
        auto session = forget_chart_session();
        if (!pending.empty()) return pending;
        return session;
    });
    if (!outcome) return std::string(kStoreLockedText);
    return *outcome;
}

CommandResult lan_connect(const std::string& id, bool trust_confirmed,
                          const std::optional<std::string>& replace_certificate) {
    const auto taken = lan_discovery::take_candidate(id);
    if (!taken) return fail(taken.error);
    const lan_discovery::LanCandidate& found = *taken.value;

    auto read = stored();
    if (!read) return fail(read.error);
    const std::optional<Connection> previous = std::move(*read);

    auto decision = verify_lan_selection(previous, found, trust_confirmed, replace_certificate);
    if (auto* error = std::get_if<std::string>(&decision)) return fail(*error);
    Connection pairing;
    bool move = false;
    if (auto* reuse = std::get_if<Connection>(&decision)) {
        pairing = std::move(*reuse);
        // A reused connection implies a stored one, and its endpoint differs only when an enrolled
        // device found its CA at another address. An unchanged endpoint takes the ordinary store
        // path below.
        move = previous && previous->endpoint != pairing.endpoint;
    } else {
        auto token = token_for_candidate(id);
        if (!token) return fail(token.error);
        // The last argument sets enrolled_device, so a newly trusted server passes through
        // enroll_device before its connection is stored.
        pairing = Connection(found.endpoint, std::move(*token.value), found.ca_pem, true);
    }

    // Encoded only to measure it, before the server is contacted: a connection too large for the
    // store must not get as far as enrollment. The text contains the token, so it is wiped before
    // the size is acted on.
    auto serialised = connection_format::encode_connection(pairing);
    if (!serialised) return fail(kDeviceConnectionInvalid);
    const bool too_large = serialised->size() > connection_format::kMaxStoredJson;
    platform::wipe(*serialised);
    if (too_large) return fail(kDeviceConnectionTooLarge);

    auto built = connection_http(pairing);
    if (!built) return fail(built.error);
    const ConnectorClient& client = *built;
    if (auto error = check_lan_server(client)) return fail(*error);

    if (move) {
        // The health check proves only that a connector answers. This request carries the token,
        // so the stored address is replaced only after the new one has accepted it.
        const http::Result access = client.send(device_access_request(pairing));
        if (auto error = finish_lan_move(access, *previous, pairing)) return fail(*error);
    } else {
        // Also runs for an enrolled connection reused at its old endpoint, with its existing
        // token. A reused connection that is not enrolled goes straight to the store.
        if (pairing.enrolled_device) {
            if (auto error = enroll_device(pairing, client)) return fail(*error);
        }
        if (auto error = store_paired(pairing, id)) return fail(*error);
    }
    return answer(pairing.endpoint, kLabelLanConnect, false);
}

}  // namespace

// The flags mirror verify_lan_selection. The same CA at a new address counts as trusted only for
// an enrolled device; another CA at the stored address sets both requiresTrust and
// certificateChanged, and only then is the fingerprint filled in for the user to confirm.
Candidate lan_candidate(std::string id, std::string_view label, const std::optional<Connection>& stored,
                        const lan_discovery::LanCandidate& found) {
    const bool trusted = stored && stored->ca_pem == found.ca_pem &&
                         (stored->endpoint == found.endpoint || stored->enrolled_device);
    const bool changed = stored && stored->endpoint == found.endpoint && stored->ca_pem != found.ca_pem;
    Candidate c;
    c.id = std::move(id);
    c.name = std::string(label);
    c.address = found.endpoint;
    c.local = false;
    c.requiresTrust = !trusted;
    c.certificateChanged = changed;
    if (changed) c.certificateFingerprint = ca_fingerprint(found.ca_pem);
    return c;
}

// With nothing stored, the user's confirmation alone decides. At the stored endpoint the same CA
// reuses the connection without asking, while a different CA needs the confirmation and the
// matching fingerprint together.
TrustDecision verify_lan_selection(const std::optional<Connection>& stored, const lan_discovery::LanCandidate& found,
                                   bool trust_confirmed, const std::optional<std::string>& replace_certificate) {
    auto trust_or_ask = [&]() -> TrustDecision {
        if (trust_confirmed) return TrustNewCertificate{};
        return std::string(kTrustNeeded);
    };
    if (!stored) return trust_or_ask();
    const bool same_endpoint = stored->endpoint == found.endpoint;
    const bool same_ca = stored->ca_pem == found.ca_pem;
    if (same_endpoint && same_ca)
        return Connection(found.endpoint, stored->token, stored->ca_pem, stored->enrolled_device);
    if (same_endpoint) {
        // Only the exact fingerprint the user was shown accepts a new CA here.
        if (trust_confirmed && replace_certificate && *replace_certificate == ca_fingerprint(found.ca_pem))
            return TrustNewCertificate{};
        return std::string(kCertificateChanged);
    }
    // At another endpoint the token goes along only if the CA is the same and the device is
    // enrolled. Otherwise the server is treated like an unknown one and the trust question
    // applies.
    if (same_ca && stored->enrolled_device) return Connection(found.endpoint, stored->token, stored->ca_pem, true);
    return trust_or_ask();
}

http::Request device_access_request(const Connection& c) {
    http::Request r;
    r.method = "POST";
    r.url = "/v1/zanto/chart-status";
    r.timeout_ms = kLanCheckTimeoutMs;
    r.headers.emplace_back("Authorization", bearer(c.token));
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = R"({"groupId":"","sessionId":null})";
    return r;
}

std::optional<std::string> finish_lan_move(const http::Result& access, const Connection& expected,
                                           const Connection& moved) {
    // A request that failed on the way and a status outside 200-299 get different texts. The body
    // of the reply plays no part in the decision.
    if (!access.ok()) return std::string(kDeviceNoReply);
    if (!success_status(access.response.status)) return std::string(kDeviceRefused);
    return save_lan_move(expected, moved);
}

// Works as a compare-and-swap: the permit keeps login and practice switches out, and the stored
// connection must still equal `expected` when the lock is held. CHART_SESSION is taken inside
// STORE_LOCK, so code that needs both must keep this order.
std::optional<std::string> save_lan_move(const Connection& expected, const Connection& moved) {
    auto permit = try_switch_permit();
    if (!permit) return std::string(kSwitchBusy);
    const auto outcome = STORE_LOCK.with([&]() -> std::optional<std::string> {
        // Someone disconnected or paired elsewhere while the check ran.
        auto current = require_connection_locked(kDeviceNoReply);
        if (!current) return current.error;
        if (!(*current == expected)) return std::string(kDeviceNoReply);
        const auto saved = CHART_SESSION.with([&](std::optional<ChartSession>& session) -> std::optional<std::string> {
            // The save comes first, so if it fails the epoch and the session of the old connection
            // stay untouched.
            if (auto error = save_connection(moved)) return error;
            raise_login_epoch();
            session.reset();
            return std::nullopt;
        });
        if (!saved) return std::string(kSessionLocked);
        return *saved;
    });
    if (!outcome) return std::string(kStoreLockedText);
    return *outcome;
}

CommandResult connect_connector(const std::string& id, bool trust_confirmed,
                                const std::optional<std::string>& replace_certificate) {
    // rfind with position 0 tests only the start of the id. Ids with this prefix name a discovery
    // result; anything else is taken as an endpoint, which find_connection validates.
    if (id.rfind("lan:", 0) == 0) return lan_connect(id, trust_confirmed, replace_certificate);
    return address_connect(id);
}

}  // namespace connector
