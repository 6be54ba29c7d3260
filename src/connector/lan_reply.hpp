// Replies of a LAN connector during pairing: the health check, the device
// enrollment and the device-access check read at most 8192 bytes of body,
// so a connector that was only just trusted cannot flood the workstation.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "connector/client.hpp"
#include "platform/http.hpp"

namespace connector {

inline constexpr size_t kMaxLanReply = 8192;

inline constexpr std::string_view kReplyTooLarge = "Serverantwort zu groß.";
inline constexpr std::string_view kReplyIncomplete = "Serverantwort nicht vollständig.";

// One request whose reply body is read only up to kMaxLanReply bytes.
struct LanReply {
    bool replied = false;    // the status line arrived
    long status = 0;         // when replied
    std::string body;        // complete only when neither flag below is set
    bool too_large = false;  // more than kMaxLanReply bytes of body
    bool broken = false;     // the body stream ended early
};
LanReply lan_exchange(const ConnectorClient& client, platform::http::Request request);

// The body of a reply as JSON, or "Serverantwort zu groß." / "Serverantwort
// nicht vollständig." / "Serverantwort ungültig.".
platform::Result<nlohmann::json> lan_json(const LanReply& reply);

// Sends the request and reads its reply as JSON: `no_reply` when no status
// arrived, `refused` for a status outside 200-299, else lan_json's answer.
platform::Result<nlohmann::json> lan_request_json(const ConnectorClient& client,
                                                           platform::http::Request request,
                                                           std::string_view no_reply, std::string_view refused);

}  // namespace connector
