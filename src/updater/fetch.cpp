/*
 * Runs one FetchRequest through platform::http and folds the outcome into a FetchResult. perform
 * copies the request's limits and headers, then installs callbacks that share its local variables
 * by reference: the start callback judges status and announced length, and the sink callback
 * passes that length on with each chunk. After the call, a refusal recorded by the start callback
 * takes precedence over the transport's own error. system_fetch hands perform out as the Fetch
 * value.
 */
#include "updater/fetch.hpp"

#include "platform/http.hpp"

namespace updater {
namespace {

namespace http = platform::http;

FetchError map_error(http::Error e) {
    switch (e) {
        case http::Error::none: return FetchError::none;
        case http::Error::invalid_request: return FetchError::refused;
        case http::Error::timeout: return FetchError::timeout;
        case http::Error::connect: return FetchError::connect;
        case http::Error::tls: return FetchError::tls;
        case http::Error::too_large: return FetchError::too_large;
        case http::Error::aborted: return FetchError::aborted;
        case http::Error::transport: return FetchError::transport;
    }
    // Without a default label, a compiler with switch warnings can report a new enumerator; a
    // value outside the list ends up here.
    return FetchError::transport;
}

FetchResult perform(const FetchRequest& request) {
    http::Request r;
    r.url = request.url;
    if (!request.accept.empty()) r.headers.emplace_back("Accept", request.accept);
    if (!request.user_agent.empty()) r.headers.emplace_back("User-Agent", request.user_agent);
    r.timeout_ms = request.timeout_ms;
    r.connect_timeout_ms = request.connect_timeout_ms;
    r.max_body = static_cast<size_t>(request.max_body);

    // The status and the announced size are known before the first body
    // byte: an answer outside 200-299 or one announced above the cap is cut
    // off there, so its body never reaches the sink.
    long refused_status = 0;
    bool announced_too_large = false;
    std::optional<uint64_t> total;
    r.on_start = [&](long status, std::optional<uint64_t> length) {
        if (status < 200 || status > 299) {
            refused_status = status;
            return false;
        }
        // A length equal to the cap passes: with 1048576 allowed, 1048577 is the first refused.
        // Without an announced length only r.max_body limits the body.
        if (length && *length > request.max_body) {
            announced_too_large = true;
            return false;
        }
        total = length;
        return true;
    };
    if (request.sink)
        r.sink = [&](const char* data, size_t size) { return request.sink(std::string_view(data, size), total); };

    http::Result reply = http::perform({http::Trust::system, {}}, r);
    FetchResult result;
    // A refused status is an answer, not an error: a 404 returns status 404 with error none, so
    // ok() is true and callers must check the status too.
    if (refused_status) {
        result.status = refused_status;
    } else if (announced_too_large) {
        result.error = FetchError::too_large;
    } else if (!reply.ok()) {
        result.error = map_error(reply.error);
    } else {
        result.status = reply.response.status;
        if (result.status >= 200 && result.status <= 299) result.body = std::move(reply.response.body);
    }
    return result;
}

}  // namespace

Fetch system_fetch() { return perform; }

}  // namespace updater
