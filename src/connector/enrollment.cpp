/*
 * Makes device tokens, keeps them per candidate in a guarded in-memory list, and registers a
 * device with its connector. token_for_candidate hands out the pending token or makes a new one,
 * enroll_device sends it, and remove_pending_tokens drops it from the list. The overloads without
 * a list work on the process-wide one from lan_pending_tokens.
 */
#include "connector/enrollment.hpp"

#include <algorithm>

#include "connector/lan_reply.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace connector {

using lan_discovery::Result;

PendingToken::PendingToken(std::string id, std::string tok, lan_discovery::Clock::time_point at)
    : candidate_id(std::move(id)), token(std::move(tok)), created(at) {}

PendingToken::~PendingToken() { platform::wipe(token); }

platform::Guarded<PendingTokens>& lan_pending_tokens() {
    static platform::Guarded<PendingTokens> list;
    return list;
}

// Each half is a separate random identifier. When the second cannot be made, the first is wiped,
// as are both halves once they are joined.
Result<std::string> make_device_token() {
    auto first = lan_discovery::random_hex();
    if (!first) return Result<std::string>::fail(first.error);
    auto second = lan_discovery::random_hex();
    if (!second) {
        platform::wipe(*first.value);
        return Result<std::string>::fail(second.error);
    }
    std::string token = *first.value + *second.value;
    platform::wipe(*first.value);
    platform::wipe(*second.value);
    return Result<std::string>::ok(std::move(token));
}

std::string device_id(std::string_view token) { return platform::sha256_hex(token).substr(0, 32); }

Result<std::string> token_for_candidate(std::string_view candidate_id) {
    return token_for_candidate(lan_pending_tokens(), candidate_id);
}

// Expiry, lookup and insertion run under one lock, so two simultaneous calls for the same
// candidate get the same token instead of two devices.
Result<std::string> token_for_candidate(platform::Guarded<PendingTokens>& list, std::string_view candidate_id) {
    const auto at = lan_discovery::now();
    auto outcome = list.with([&](PendingTokens& entries) -> Result<std::string> {
        // An entry of 299 whole seconds stays and one of 300 goes. Expiry runs first so that old
        // entries neither match nor count towards the limit.
        std::erase_if(entries, [&](const PendingToken& e) {
            return lan_discovery::whole_seconds(e.created, at) >= PENDING_TOKEN_LIFETIME_SECONDS;
        });
        for (const auto& e : entries)
            if (e.candidate_id == candidate_id) return Result<std::string>::ok(e.token);
        // Checked after the lookup, so a candidate that already has a token is still served when
        // the list is full.
        if (entries.size() >= MAX_PENDING_TOKENS) return Result<std::string>::fail(kTooManyPending);
        auto made = make_device_token();
        if (!made) return made;
        entries.emplace_back(std::string(candidate_id), *made.value, at);
        return made;
    });
    // Two layers: an empty outcome means the lock was not usable, while a filled one carries the
    // result of the lambda, which may itself be an error.
    if (!outcome) return Result<std::string>::fail(kPendingLocked);
    return std::move(*outcome);
}

std::string remove_pending_tokens(std::string_view candidate_id) {
    return remove_pending_tokens(lan_pending_tokens(), candidate_id);
}

std::string remove_pending_tokens(platform::Guarded<PendingTokens>& list, std::string_view candidate_id) {
    const bool done = list.with([&](PendingTokens& entries) {
                              std::erase_if(entries,
                                            [&](const PendingToken& e) { return e.candidate_id == candidate_id; });
                          })
                          .has_value();
    return done ? std::string() : std::string(kPendingLocked);
}

std::optional<std::string> enroll_device(const Connection& c, const ConnectorClient& client) {
    const std::string id = device_id(c.token);
    platform::http::Request request;
    request.method = "POST";
    request.url = "/v1/devices/enroll";
    request.timeout_ms = kEnrollTimeoutMs;
    request.headers.emplace_back("Content-Type", "application/json");
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["deviceId"] = id;
    body["token"] = c.token;
    // The body carries the token; the client wipes it once sent.
    request.body = platform::dump_secret(body);
    platform::wipe(body["token"].get_ref<std::string&>());
    auto parsed = lan_request_json(client, std::move(request), kDeviceNoReply, kDeviceRefused);
    if (!parsed) return parsed.error;
    // A bare acceptance is not enough: the reply must also repeat the id derived from this token,
    // so an answer about another device counts as not confirmed.
    const auto& j = *parsed;
    const bool accepted = j.is_object() && j.contains("accepted") && j["accepted"].is_boolean() && j["accepted"].get<bool>() &&
                          j.contains("deviceId") && j["deviceId"].is_string() &&
                          j["deviceId"].get_ref<const std::string&>() == id;
    if (!accepted) return std::string(kDeviceNotConfirmed);
    return std::nullopt;
}

}  // namespace connector
