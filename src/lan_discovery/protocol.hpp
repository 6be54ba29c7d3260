// The discovery exchange with a practice connector: the probe this client
// broadcasts on UDP 4005 and the rules by which one reply becomes a verified
// `LanCandidate`. Pure functions: no sockets, no state between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace lan_discovery {

inline constexpr std::string_view PROTOCOL = "kelvo-discovery-v2";
inline constexpr std::string_view PROBE_KIND = "probe";
inline constexpr std::string_view REPLY_KIND = "candidate";
inline constexpr std::string_view MODE_PRODUCTION = "production";
inline constexpr std::string_view MODE_SANDBOX = "sandbox";
inline constexpr uint16_t DISCOVERY_PORT = 4005;
inline constexpr uint16_t CONNECTOR_PORT = 4004;
inline constexpr size_t PROBE_SIZE = 3072;
inline constexpr size_t MAX_REPLY_SIZE = 3072;
inline constexpr size_t MAX_CA_PEM = 2400;

inline constexpr std::string_view RANDOM_UNAVAILABLE = "Sichere LAN-Suchkennung nicht verfügbar.";
inline constexpr std::string_view INVALID_PARAMETERS = "Ungültige LAN-Suchparameter.";

// A value or a German error message.
using platform::Result;

// A verified discovery reply.
struct LanCandidate {
    std::string endpoint;   // "https://" + source IPv4 + ":4004"
    std::string server_id;  // 32 lower-case hex digits, from the CA's DER
    std::string ca_pem;     // the announced CA exactly as received

    bool operator==(const LanCandidate&) const = default;
};

// IPv4 addresses are handled in host byte order.
using Ipv4 = uint32_t;

// 10/8, 172.16/12 and 192.168/16; nothing else (not loopback, not link-local).
bool is_private_ipv4(Ipv4 address);
std::string ipv4_text(Ipv4 address);

// 32 lower-case hex digits from 16 bytes of /dev/urandom.
Result<std::string> random_hex();
// The same from another device; lets tests exercise the failure paths.
Result<std::string> random_hex_from(const char* device);

// Exactly 32 bytes of 0-9 and a-f.
bool hex32(std::string_view text);

bool valid_mode(std::string_view mode);

// The probe datagram, padded with spaces to exactly PROBE_SIZE bytes.
Result<std::string> request(std::string_view nonce, std::string_view mode);

// First 32 hex digits of SHA-256 over the DER of a single PEM certificate,
// or nothing when the text is not exactly one well-formed certificate block.
std::optional<std::string> ca_server_id(std::string_view pem);

// The outer DER shape of an X.509 certificate: SEQUENCE { SEQUENCE,
// SEQUENCE, BIT STRING } with minimal-form lengths and nothing left over.
bool certificate_envelope(std::string_view der);

// One received datagram from `source` checked against the probe that was
// sent; nothing when any rule fails (the caller drops the datagram).
std::optional<LanCandidate> parse_candidate(std::string_view datagram, std::string_view nonce,
                                            std::string_view mode, Ipv4 source);

}  // namespace lan_discovery
