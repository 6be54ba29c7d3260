// HTTP on libcurl: one easy handle per request, never a proxy, never a
// followed redirect, a time-out on every request and never verbose (bearer
// tokens travel in headers and must not reach any log).
//
// Three trust modes:
//  - pinned: the first certificate of the given CA PEM is the only trust
//    anchor (later blocks are ignored; the platform store is switched off
//    explicitly: Debian's libcurl would read it otherwise);
//  - system: the platform trust store, HTTPS only (self-update downloads);
//  - plain_local: plain HTTP, allowed only for the connector on this machine
//    at http://127.0.0.1:4004.
//
// Every request goes through a Transport; tests replace it process-wide with
// a fake (ScopedTransport) to exercise callers without a network.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::http {

enum class Trust { pinned, system, plain_local };

// The only address prefix a plain_local client may reach.
inline constexpr std::string_view kPlainLocalOrigin = "http://127.0.0.1:4004";

struct TlsConfig {
    Trust trust = Trust::pinned;
    std::string ca_pem;  // pinned only
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method = "GET";  // GET or POST
    std::string url;
    Headers headers;             // e.g. {"Authorization", "Bearer …"}
    std::string body;            // sent for POST
    long timeout_ms = 30000;     // whole request: connect until body read
    // Time allowed to establish the connection (TCP and TLS); 0 leaves only
    // the whole-request time-out. A silent network then costs this much,
    // not the whole time-out.
    long connect_timeout_ms = 0;
    // Larger bodies end the request with Error::too_large: an announced
    // length at once, a body without one as soon as it passes the cap (what
    // arrived is never kept beyond it).
    size_t max_body = 4 * 1024 * 1024;
    // When set, the body is handed over in pieces instead of being collected;
    // answering false aborts the transfer (Error::aborted).
    std::function<bool(const char* data, size_t size)> sink;
    // When set, called once before the first body byte with the status and
    // the announced length (none without Content-Length); answering false
    // aborts the transfer (Error::aborted) before any body is taken.
    std::function<bool(long status, std::optional<uint64_t> length)> on_start;
};

enum class Error {
    none,
    invalid_request,  // URL or method not allowed for this trust mode
    timeout,
    connect,          // refused, unreachable, name not resolved
    tls,              // handshake, certificate or pin failure
    too_large,
    aborted,          // the sink declined
    transport,        // anything else on the wire
};

struct Response {
    long status = 0;
    Headers headers;       // names lower case
    std::string body;      // empty when a sink took it
    std::optional<std::string> header(std::string_view name) const;
};

struct Result {
    Error error = Error::none;
    std::string detail;    // libcurl's text, never containing request data
    Response response;
    bool ok() const { return error == Error::none; }
};

class Transport {
public:
    virtual ~Transport() = default;
    virtual Result perform(const TlsConfig& tls, const Request& request) = 0;
};

// The libcurl transport.
Transport& curl_transport();

// The transport in force: the libcurl one unless a test replaced it.
Result perform(const TlsConfig& tls, const Request& request);

// Test seam: while alive, every perform() goes to `fake`.
class ScopedTransport {
public:
    explicit ScopedTransport(std::shared_ptr<Transport> fake);
    ~ScopedTransport();
    ScopedTransport(const ScopedTransport&) = delete;
    ScopedTransport& operator=(const ScopedTransport&) = delete;

private:
    std::shared_ptr<Transport> previous_;
};

// A client bound to one trust configuration.
class Client {
public:
    explicit Client(TlsConfig tls) : tls_(std::move(tls)) {}
    Result send(const Request& request) const { return perform(tls_, request); }
    const TlsConfig& tls() const { return tls_; }

private:
    TlsConfig tls_;
};

// True when the text holds at least one PEM certificate and every
// certificate block in it parses (OpenSSL's PEM loader).
bool pem_certificates_valid(std::string_view pem);

// The checks every transport applies before a request leaves: method, scheme
// for the trust mode, the plain-local prefix. Empty when allowed.
std::optional<std::string> request_refusal(const TlsConfig& tls, const Request& request);

}  // namespace platform::http
