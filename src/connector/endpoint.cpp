// The endpoint rule: the plain local address, or an HTTPS address on port
// 4004 whose host is localhost or a private or loopback IPv4 address.
//
// Addresses are read with the WHATWG URL rules where they matter for the
// decision (scheme case, host case, IPv4 forms, leading zeros of the port),
// but the forms that URL parsers silently rewrite are refused outright
// (white space, backslashes, percent escapes, "@", dot segments): the text
// is later used verbatim as the base of every request, so what is checked
// must be exactly what is sent.
#include <algorithm>
#include <cctype>

#include "connector/store.hpp"
#include "lan_discovery/protocol.hpp"
#include "platform/http.hpp"
#include "platform/url.hpp"

namespace connector {

bool valid_endpoint(std::string_view text) {
    if (text == kPlainLocalEndpoint) return true;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f || c == '\\' || c == '%' || c == '@' || c == '[' || c == ']') return false;
    constexpr std::string_view scheme = "https://";
    if (text.size() <= scheme.size() || platform::ascii_lower(text.substr(0, scheme.size())) != scheme) return false;
    std::string_view authority = text.substr(scheme.size());
    // Anything after the authority (path, query, fragment, a final "/")
    // makes the path other than "/" or the text end with "/".
    if (authority.find_first_of("/?#") != std::string_view::npos) return false;
    size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return false;
    std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 + 10) return false;
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return false;
    std::string_view digits = port.substr(std::min(port.find_first_not_of('0'), port.size()));
    if (digits != "4004") return false;
    std::string host = platform::ascii_lower(authority.substr(0, colon));
    if (host.empty()) return false;
    if (host == "localhost") return true;
    // A host whose last label is numeric must be an IPv4 address.
    auto address = platform::ipv4_address(host);
    return address && (lan_discovery::is_private_ipv4(*address) || (*address >> 24) == 127);
}

bool valid_token(std::string_view token) {
    return token.size() == 64 && std::all_of(token.begin(), token.end(), [](unsigned char c) {
               return std::isdigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

bool valid_connection(const Connection& c) {
    if (!valid_endpoint(c.endpoint) || !valid_token(c.token)) return false;
    if (c.endpoint.rfind("http:", 0) == 0) return c.ca_pem.empty();
    if (c.endpoint.rfind("https:", 0) != 0) return false;
    return c.ca_pem.size() <= 15999 && platform::http::pem_certificates_valid(c.ca_pem);
}

}  // namespace connector
