// The HTTP client for one connection: plain HTTP only to the connector on
// this machine, otherwise HTTPS with the connection's own CA as the only
// trust anchor. A new client for every operation; nothing is cached.
#pragma once

#include <string>
#include <string_view>

#include "connector/connection.hpp"
#include "platform/http.hpp"
#include "platform/result.hpp"

namespace connector {

inline constexpr long kDefaultTimeoutMs = 30000;

inline constexpr std::string_view kClientConnectionInvalid = "Serveradresse oder Vertrauensdatei ungültig.";
inline constexpr std::string_view kClientCertificateInvalid = "Serverzertifikat ungültig.";
inline constexpr std::string_view kClientUnavailable = "Sichere Verbindung nicht verfügbar.";

class ConnectorClient {
public:
    ConnectorClient(std::string endpoint, platform::http::TlsConfig tls)
        : endpoint_(std::move(endpoint)), client_(std::move(tls)) {}

    const std::string& endpoint() const { return endpoint_; }

    // GET endpoint + path.
    platform::http::Result get(std::string_view path, long timeout_ms = kDefaultTimeoutMs,
                               const platform::http::Headers& headers = {}) const;
    // POST endpoint + path with a JSON body and the bearer token.
    platform::http::Result post_json(std::string_view path, std::string_view token, std::string body,
                                     long timeout_ms = kDefaultTimeoutMs,
                                     const platform::http::Headers& extra = {}) const;
    // Any request; `request.url` is the path, the endpoint is put in front.
    // The request is handed over, not copied: its header values (the bearer
    // token, the session id) and its body (a device token, a password) are
    // wiped before this returns, whatever the outcome.
    platform::http::Result send(platform::http::Request&& request) const;

private:
    std::string endpoint_;
    platform::http::Client client_;
};

// The client for a connection, or one of the texts above.
platform::Result<ConnectorClient> connection_http(const Connection& c);
// The same for a connection valid_connection() has passed already (as every
// one stored() answers): its certificates are not decoded a second time.
platform::Result<ConnectorClient> checked_connection_http(const Connection& c);

// SHA-256 of the first certificate's DER (of the whole text when it holds
// none that decodes) as 16 groups of four upper-case hex digits.
std::string ca_fingerprint(std::string_view pem);

// "Bearer " and the token, in one buffer sized for it (no outgrown copy is
// left behind). Header lists take it by emplace_back: a braced list would
// copy it and free the list's copy unwiped.
std::string bearer(std::string_view token);

// True for a status of 200 to 299.
inline bool success_status(long s) { return s >= 200 && s <= 299; }

}  // namespace connector
