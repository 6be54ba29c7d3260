/*
 * Sends requests to one connector and chooses how its TLS is trusted. connection_http() validates
 * a connection and passes it to checked_connection_http(), which builds the ConnectorClient; get()
 * and post_json() then fill a request and hand it to send(). That is the single place where the
 * endpoint is added and the secrets are wiped.
 */
#include "connector/client.hpp"

#include "connector/store.hpp"
#include "platform/crypto.hpp"

namespace connector {

namespace http = platform::http;

std::string bearer(std::string_view token) {
    std::string value;
    value.reserve(7 + token.size());
    value.append("Bearer ").append(token);
    return value;
}

http::Result ConnectorClient::send(http::Request&& request) const {
    // The destructor wipes on every way out, including an exception. It holds a reference, so it
    // clears the caller's own request, not a copy.
    struct WipeSecrets {
        http::Request& r;
        ~WipeSecrets() {
            for (auto& header : r.headers) platform::wipe(header.second);
            platform::wipe(r.body);
        }
    } wipe{request};
    request.url.insert(0, endpoint_);
    return client_.send(request);
}

http::Result ConnectorClient::get(std::string_view path, long timeout_ms, const http::Headers& headers) const {
    http::Request r;
    r.method = "GET";
    r.url = std::string(path);
    r.timeout_ms = timeout_ms;
    r.headers = headers;
    return send(std::move(r));
}

http::Result ConnectorClient::post_json(std::string_view path, std::string_view token, std::string body,
                                        long timeout_ms, const http::Headers& extra) const {
    http::Request r;
    r.method = "POST";
    r.url = std::string(path);
    r.timeout_ms = timeout_ms;
    r.body = std::move(body);
    // Reserving for all headers keeps the vector from growing after the token is in it, which
    // could leave a copy in the released storage.
    r.headers.reserve(2 + extra.size());
    r.headers.emplace_back("Authorization", bearer(token));
    r.headers.emplace_back("Content-Type", "application/json");
    r.headers.insert(r.headers.end(), extra.begin(), extra.end());
    return send(std::move(r));
}

platform::Result<ConnectorClient> connection_http(const Connection& c) {
    if (!valid_connection(c)) return platform::Error(kClientConnectionInvalid);
    return checked_connection_http(c);
}

// Precondition: valid_connection() has accepted c. Nothing here examines the content of ca_pem,
// only whether it is empty.
platform::Result<ConnectorClient> checked_connection_http(const Connection& c) {
    http::TlsConfig tls;
    if (c.ca_pem.empty()) {
        // By the connection rule only the plain local endpoint has no CA.
        if (c.endpoint != kPlainLocalEndpoint) return platform::Error(kClientUnavailable);
        tls.trust = http::Trust::plain_local;
    } else {
        // valid_connection has decoded every certificate already; each
        // decode costs about as much as the rest of a request's preparation.
        tls.trust = http::Trust::pinned;
        tls.ca_pem = c.ca_pem;
    }
    return ConnectorClient(c.endpoint, std::move(tls));
}

// Collects the lines between the first BEGIN and END markers, decodes them and hashes the result.
// Text before the marker is skipped, later certificates are ignored, and without an END line the
// rest of the text is taken as the body.
std::string ca_fingerprint(std::string_view pem) {
    constexpr std::string_view begin = "-----BEGIN CERTIFICATE";  // first 22 characters of the marker
    std::string body;
    bool in_body = false, done = false;
    size_t pos = 0;
    // A text ending in a newline brings pos to exactly pem.size(), where substr is still valid and
    // gives an empty line; the npos test then ends the loop.
    while (pos <= pem.size() && !done) {
        size_t nl = pem.find('\n', pos);
        std::string_view line = pem.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!in_body) {
            if (line.substr(0, begin.size()) == begin) in_body = true;
        } else if (line.substr(0, 8) == "-----END") {
            done = true;
        } else {
            body.append(line);
        }
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    auto is_space = [](char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\f' || ch == '\v'; };
    size_t a = 0, b = body.size();
    while (a < b && is_space(body[a])) ++a;
    while (b > a && is_space(body[b - 1])) --b;
    auto der = platform::base64_decode(std::string_view(body).substr(a, b - a));
    platform::Bytes digest = (der && !der->empty())
                                 ? platform::sha256(std::string_view(reinterpret_cast<const char*>(der->data()), der->size()))
                                 : platform::sha256(pem);
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < digest.size(); ++i) {
        // A space precedes every second byte except the first: AB CD 01 02 becomes "ABCD 0102".
        // The 32 bytes give 64 digits and 15 spaces, 79 characters.
        if (i > 0 && i % 2 == 0) out.push_back(' ');
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

}  // namespace connector
