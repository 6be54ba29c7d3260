// Device enrollment: a workstation that trusts a LAN connector for the first
// time makes its own bearer token and registers it with the connector. Until
// a connect stores it, the token made for a candidate is kept in memory for
// five minutes, so that repeated attempts (for instance while the connector
// waits for someone to approve the device) present the same device.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/client.hpp"
#include "connector/connection.hpp"
#include "lan_discovery/clock.hpp"
#include "lan_discovery/protocol.hpp"
#include "platform/guarded.hpp"

namespace connector {

inline constexpr long long PENDING_TOKEN_LIFETIME_SECONDS = 300;
inline constexpr size_t MAX_PENDING_TOKENS = 32;
inline constexpr long kEnrollTimeoutMs = 8000;

inline constexpr std::string_view kPendingLocked = "Geräteverbindung gesperrt.";
inline constexpr std::string_view kTooManyPending = "Zu viele offene Geräteverbindungen. Bitte kurz warten.";
inline constexpr std::string_view kDeviceNoReply = "Geräteverbindung nicht bestätigt. Bitte erneut suchen.";
inline constexpr std::string_view kDeviceRefused =
    "Geräteverbindung abgelehnt. Connectorstatus und Geräteanzahl prüfen.";
inline constexpr std::string_view kDeviceNotConfirmed = "Geräteverbindung nicht bestätigt.";

// One token made for a LAN candidate ("lan:" + server id + ":" + endpoint).
struct PendingToken {
    std::string candidate_id;
    std::string token;
    lan_discovery::Clock::time_point created;

    PendingToken(std::string id, std::string tok, lan_discovery::Clock::time_point at);
    PendingToken(const PendingToken&) = delete;
    PendingToken& operator=(const PendingToken&) = delete;
    PendingToken(PendingToken&&) noexcept = default;
    PendingToken& operator=(PendingToken&&) noexcept = default;
    ~PendingToken();  // the token is a credential: wiped, never just freed
};
using PendingTokens = std::vector<PendingToken>;

// LAN_PENDING_TOKENS: in memory only, starts empty, at most 32 entries.
platform::Guarded<PendingTokens>& lan_pending_tokens();

// The device token for a candidate: the pending one when it is younger than
// 300 s, otherwise a new one (refused while 32 others are pending).
lan_discovery::Result<std::string> token_for_candidate(std::string_view candidate_id);
lan_discovery::Result<std::string> token_for_candidate(platform::Guarded<PendingTokens>& list,
                                                       std::string_view candidate_id);

// Removes every entry of the candidate, whatever its age. Answers the
// error text when the list lock is poisoned, else an empty string.
std::string remove_pending_tokens(std::string_view candidate_id);
std::string remove_pending_tokens(platform::Guarded<PendingTokens>& list, std::string_view candidate_id);

// 64 lower-case hex digits from two discovery random identifiers.
lan_discovery::Result<std::string> make_device_token();

// First 32 lower-case hex digits of SHA-256 over the token's characters.
std::string device_id(std::string_view token);

// Registers the connection's token with its connector (POST
// /v1/devices/enroll, no credential, through the client pinned to the
// candidate's CA). nullopt when the connector accepted exactly this device.
std::optional<std::string> enroll_device(const Connection& c, const ConnectorClient& client);

}  // namespace connector
