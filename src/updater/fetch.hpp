// The updater's HTTP seam: one GET through platform::http with the system's
// trust store, HTTPS only, no proxy whatever the environment says, no
// redirect followed (a 3xx comes back as its status), never verbose.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

enum class FetchError {
    none,
    refused,    // not an HTTPS URL: nothing was sent
    connect,    // refused, unreachable, name not resolved
    timeout,
    tls,
    too_large,  // announced or received body above the cap
    aborted,    // the sink declined a chunk
    transport,  // anything else on the wire
};

struct FetchRequest {
    std::string url;
    std::string accept;      // Accept header; none when empty
    std::string user_agent;
    long timeout_ms = 30000;  // the whole request
    long connect_timeout_ms = 0;  // establishing the connection; 0: none of its own
    uint64_t max_body = 1 << 20;
    // When set, the body of a 2xx answer is handed over chunk by chunk with
    // the announced size (none without Content-Length) instead of being
    // collected; answering false aborts the transfer.
    std::function<bool(std::string_view chunk, std::optional<uint64_t> total)> sink;
};

struct FetchResult {
    FetchError error = FetchError::none;
    long status = 0;   // when error is none
    std::string body;  // a 2xx body when no sink took it
    bool ok() const { return error == FetchError::none; }
};

using Fetch = std::function<FetchResult(const FetchRequest&)>;

// No server of the origin answered: the connection was refused, never came
// up in time, or its TLS handshake failed (a broken or intercepted
// certificate at one origin says nothing about the other). Only then is the
// legacy origin worth asking; an answer that arrived stays final.
inline bool origin_unreachable(FetchError error) {
    return error == FetchError::connect || error == FetchError::timeout || error == FetchError::tls;
}

// The shipped fetch: platform::http in its system-trust mode.
Fetch system_fetch();

}  // namespace updater
