// The request gateway: every connector request of the pages and of the
// native session and hand-off commands. It checks the request against the
// stored connection and the Zanto session, adds the bearer token and (for
// user-scoped paths) the session header, sends it over the pinned client,
// discards a reply that arrives after the session moved, and maps error
// replies. It keeps no state; no lock is held while the request is out.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "connector/connection.hpp"
#include "platform/command.hpp"
#include "platform/result.hpp"

namespace connector {

// The connector's reply (any JSON value), or one error text.
using GatewayReply = platform::Result<nlohmann::json>;

inline constexpr size_t kMaxRequestBody = 256000;
// Replies are bounded well above the largest a page asks for (a recall list
// of 50,000 rows is about 30 MB; an AVV document arrives as up to 32 MiB of
// base64) and below what one worker can hold several times over while the
// reply is parsed and converted.
inline constexpr size_t kMaxReplyBody = 64 * 1024 * 1024;

// Sends `path` as GET (no data) or as POST with `data` as compact JSON.
// Fixed native paths call this directly; pages go through connector_request.
GatewayReply perform_request(std::string_view path, const std::optional<nlohmann::ordered_json>& data);
// The same on a connection the caller has just read from the store (a login
// checks the stored one again when the reply arrives), without reading it again.
GatewayReply perform_request_on(const Connection& connection, std::string_view path,
                                const std::optional<nlohmann::ordered_json>& data);

// The page command: the allowlist first (a read when `data` is absent or
// null), then perform_request.
platform::CommandResult connector_request(const std::string& path, const std::optional<nlohmann::ordered_json>& data);

}  // namespace connector
