/*
 * Builds the discovery probe and decides which replies count as a server. request packs a nonce
 * and a mode into a JSON text of fixed size. parse_candidate accepts a datagram only if it repeats
 * that nonce and mode and its serverId equals the id that ca_server_id derives from the
 * certificate in it. That derivation takes one strict PEM form and leaves the outer DER structure
 * to certificate_envelope. Rejected datagrams give an empty result without a reason, while
 * random_hex and request return an error text.
 */
#include "lan_discovery/protocol.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace lan_discovery {
namespace {

constexpr std::string_view BEGIN_MARKER = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view END_MARKER = "-----END CERTIFICATE-----";

bool pem_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string_view trim_pem_space(std::string_view s) {
    while (!s.empty() && pem_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && pem_space(s.back())) s.remove_suffix(1);
    return s;
}

bool base64_body_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=' || c == '\n' || c == '\r';
}

// One DER tag-length header at `pos`; on success `pos` is moved to the
// content and `length` holds its size, which is known to fit in `der`.
bool der_header(std::string_view der, size_t& pos, uint8_t want_tag, size_t& length) {
    // pos must not be beyond the end of der, or the unsigned subtraction wraps. The bytes 30 82 03
    // 10 give count 2 and value 784, and pos moves on by 4.
    if (der.size() - pos < 2) return false;
    if (static_cast<uint8_t>(der[pos]) != want_tag) return false;
    const auto first = static_cast<uint8_t>(der[pos + 1]);
    pos += 2;
    uint64_t value = 0;
    if (first < 0x80) {
        value = first;
    } else {
        const size_t count = first & 0x7f;
        if (count < 1 || count > 8 || der.size() - pos < count) return false;  // 0x80: indefinite form
        if (static_cast<uint8_t>(der[pos]) == 0) return false;                 // leading zero byte
        for (size_t i = 0; i < count; ++i) value = (value << 8) | static_cast<uint8_t>(der[pos + i]);
        if (value < 0x80) return false;  // long form where the short one fits
        pos += count;
    }
    // This bound lets callers add length to pos without passing the end of der.
    if (value > der.size() - pos) return false;
    length = static_cast<size_t>(value);
    return true;
}

bool is_integer(const nlohmann::json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

}  // namespace

bool is_private_ipv4(Ipv4 a) {
    const unsigned first = a >> 24, second = (a >> 16) & 0xff;
    return first == 10 || (first == 172 && second >= 16 && second <= 31) || (first == 192 && second == 168);
}

std::string ipv4_text(Ipv4 a) {
    return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
           "." + std::to_string(a & 0xff);
}

Result<std::string> random_hex() { return random_hex_from("/dev/urandom"); }

Result<std::string> random_hex_from(const char* device) {
    const int fd = ::open(device, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Result<std::string>::fail(RANDOM_UNAVAILABLE);
    uint8_t bytes[16];
    size_t got = 0;
    while (got < sizeof bytes) {
        // A read may deliver fewer bytes than asked for, so the loop collects all 16. End of file
        // or an error leaves got short, and the call fails below.
        const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    if (got != sizeof bytes) return Result<std::string>::fail(RANDOM_UNAVAILABLE);
    return Result<std::string>::ok(platform::hex_lower(bytes, sizeof bytes));
}

// Capital letters are refused, so ids and nonces can be compared as plain text.
bool hex32(std::string_view text) {
    if (text.size() != 32) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

bool valid_mode(std::string_view mode) { return mode == MODE_PRODUCTION || mode == MODE_SANDBOX; }

Result<std::string> request(std::string_view nonce, std::string_view mode) {
    if (!hex32(nonce) || !valid_mode(mode)) return Result<std::string>::fail(INVALID_PARAMETERS);
    nlohmann::ordered_json probe = {{"protocol", PROTOCOL}, {"kind", PROBE_KIND}, {"nonce", nonce},
                                    {"mode", mode},         {"padding", ""}};
    // Each padding space adds one byte to the JSON text, so the second dump is exactly PROBE_SIZE
    // bytes long. PROBE_SIZE must not be smaller than bare, as the subtraction is unsigned.
    const size_t bare = probe.dump().size();
    probe["padding"] = std::string(PROBE_SIZE - bare, ' ');
    return Result<std::string>::ok(probe.dump());
}

std::optional<std::string> ca_server_id(std::string_view pem) {
    if (pem.size() > MAX_CA_PEM) return std::nullopt;
    for (char c : pem)
        if (static_cast<uint8_t>(c) >= 0x80) return std::nullopt;
    const std::string_view text = trim_pem_space(pem);
    // The length test stops the markers from sharing dashes: "-----BEGIN CERTIFICATE-----END
    // CERTIFICATE-----" has 47 characters and passes both other tests, but the markers need 52,
    // and the length passed to substr below would wrap.
    if (text.size() < BEGIN_MARKER.size() + END_MARKER.size() || !text.starts_with(BEGIN_MARKER) ||
        !text.ends_with(END_MARKER))
        return std::nullopt;
    const std::string_view body = trim_pem_space(
        text.substr(BEGIN_MARKER.size(), text.size() - BEGIN_MARKER.size() - END_MARKER.size()));
    if (body.empty()) return std::nullopt;
    std::string joined;
    joined.reserve(body.size());
    for (char c : body) {
        // A second certificate in the text fails here because of the dashes in its markers, as do
        // spaces and tabs inside the body.
        if (!base64_body_byte(c)) return std::nullopt;
        if (c != '\n' && c != '\r') joined.push_back(c);
    }
    const auto der = platform::base64_decode(joined);
    if (!der || der->empty()) return std::nullopt;
    const std::string_view der_view(reinterpret_cast<const char*>(der->data()), der->size());
    // Only the canonical encoding of these bytes is accepted (padding and
    // trailing bits included), so one certificate has one accepted text body.
    if (platform::base64_encode(der_view) != joined) return std::nullopt;
    if (!certificate_envelope(der_view)) return std::nullopt;
    // The id is the first half of the digest, 32 hex digits for 16 bytes, which is the length
    // hex32 asks for.
    return platform::sha256_hex(der_view).substr(0, 32);
}

bool certificate_envelope(std::string_view der) {
    size_t pos = 0, outer = 0;
    if (!der_header(der, pos, 0x30, outer)) return false;
    // The outer sequence has to end exactly where the input ends, so extra bytes after the
    // certificate are refused.
    if (pos + outer != der.size() || outer < 2) return false;
    size_t len = 0;
    // to-be-signed part
    if (!der_header(der, pos, 0x30, len) || len == 0) return false;
    pos += len;
    if (der.size() - pos < 2) return false;
    // signature algorithm
    if (!der_header(der, pos, 0x30, len) || len == 0) return false;
    pos += len;
    if (der.size() - pos < 2) return false;
    // signature value: a BIT STRING without unused bits that closes the certificate
    if (!der_header(der, pos, 0x03, len) || len < 2) return false;
    // The first content byte of a BIT STRING is its number of unused bits; the signature itself
    // starts after it.
    if (static_cast<uint8_t>(der[pos]) != 0) return false;
    return pos + len == der.size();
}

std::optional<LanCandidate> parse_candidate(std::string_view datagram, std::string_view nonce, std::string_view mode,
                                            Ipv4 source) {
    if (datagram.size() > MAX_REPLY_SIZE || !hex32(nonce) || !valid_mode(mode) || !is_private_ipv4(source))
        return std::nullopt;
    const auto parsed = platform::parse_strict(datagram);
    if (!parsed || !parsed->is_object() || parsed->size() != 7) return std::nullopt;
    const nlohmann::json& reply = *parsed;
    // Presence and type are checked before the values are read, because get_ref throws on another
    // type and a lookup with [] on a const object needs an existing key.
    for (const char* key : {"protocol", "kind", "nonce", "mode", "serverId", "caPem"}) {
        const auto it = reply.find(key);
        if (it == reply.end() || !it->is_string()) return std::nullopt;
    }
    const auto port = reply.find("port");
    if (port == reply.end() || !is_integer(*port)) return std::nullopt;
    // The seven keys are present exactly once (strict parse, size 7): no other key can be there.
    if (reply["protocol"].get_ref<const std::string&>() != PROTOCOL ||
        reply["kind"].get_ref<const std::string&>() != REPLY_KIND ||
        reply["nonce"].get_ref<const std::string&>() != nonce || reply["mode"].get_ref<const std::string&>() != mode)
        return std::nullopt;
    // Comparing in 64 bits keeps a number such as CONNECTOR_PORT + 65536 from being cut down to
    // the right port.
    if (!port->is_number_unsigned() || port->get<uint64_t>() != CONNECTOR_PORT) return std::nullopt;
    const auto& server_id = reply["serverId"].get_ref<const std::string&>();
    if (!hex32(server_id)) return std::nullopt;
    const auto& ca_pem = reply["caPem"].get_ref<const std::string&>();
    const auto computed = ca_server_id(ca_pem);
    // This ties the id to the certificate: a reply cannot pair one server's id with another
    // certificate.
    if (!computed || *computed != server_id) return std::nullopt;
    // The address comes from the datagram's sender, since the reply has no field for it.
    return LanCandidate{"https://" + ipv4_text(source) + ":" + std::to_string(CONNECTOR_PORT), server_id, ca_pem};
}

}  // namespace lan_discovery
