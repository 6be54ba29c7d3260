/*
 * Sends a request to a connector with a small cap on the reply body and sorts the outcome into no
 * reply, a refusing status, an unusable body or parsed JSON. lan_exchange records what arrived,
 * lan_json judges the body, and lan_request_json chains them with the status check in between.
 */
#include "connector/lan_reply.hpp"

#include "connector/local.hpp"
#include "platform/json.hpp"

namespace connector {

namespace http = platform::http;

LanReply lan_exchange(const ConnectorClient& client, http::Request request) {
    LanReply reply;
    bool started = false;
    request.max_body = kMaxLanReply;
    // The status is known from the first body byte on, so a reply that breaks
    // off or overflows still tells whether the server answered at all.
    request.on_start = [&](long status, std::optional<uint64_t>) {
        started = true;
        reply.status = status;
        return true;
    };
    http::Result result = client.send(std::move(request));
    if (result.ok()) {
        reply.replied = true;
        reply.status = result.response.status;
        reply.body = std::move(result.response.body);
    } else if (started) {
        reply.replied = true;
        if (result.error == http::Error::too_large) reply.too_large = true;
        else reply.broken = true;
    }
    return reply;
}

platform::Result<nlohmann::json> lan_json(const LanReply& reply) {
    // The flags come before the parser, because a body that was cut short must not be read as
    // JSON.
    if (reply.too_large) return platform::Error(kReplyTooLarge);
    if (reply.broken) return platform::Error(kReplyIncomplete);
    auto parsed = platform::parse_strict(reply.body);
    if (!parsed) return platform::Error(kServerReplyInvalid);
    return std::move(*parsed);
}

platform::Result<nlohmann::json> lan_request_json(const ConnectorClient& client, http::Request request,
                                                  std::string_view no_reply, std::string_view refused) {
    const LanReply reply = lan_exchange(client, std::move(request));
    if (!reply.replied) return platform::Error(no_reply);
    // The status is judged before the body: a 403 whose body breaks off gives `refused`, not
    // kReplyIncomplete.
    if (!success_status(reply.status)) return platform::Error(refused);
    return lan_json(reply);
}

}  // namespace connector
