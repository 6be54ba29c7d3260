// The socket side of discovery: the LAN search over this machine's private
// IPv4 interfaces and the check of one typed address. Both block for at most
// about SEARCH_DEADLINE and own their sockets only for the call.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_discovery/protocol.hpp"

namespace lan_discovery {

inline constexpr std::chrono::milliseconds SEARCH_DEADLINE{2000};
inline constexpr std::chrono::milliseconds SEND_TIMEOUT{200};
inline constexpr std::chrono::milliseconds IDLE_PAUSE{5};
inline constexpr size_t MAX_INTERFACES = 16;
inline constexpr size_t MAX_EVENTS = 256;
inline constexpr size_t MAX_RESULTS = 32;
inline constexpr size_t RECEIVE_BUFFER = MAX_REPLY_SIZE + 1;

inline constexpr std::string_view INVALID_MODE = "Ungültiger LAN-Suchmodus.";
inline constexpr std::string_view INTERFACES_UNREADABLE = "LAN-Interfaces konnten nicht gelesen werden.";
inline constexpr std::string_view NO_INTERFACE = "Kein geeignetes privates LAN-Interface gefunden.";
inline constexpr std::string_view PROBE_NOT_SENT = "LAN-Suchanfrage konnte nicht gesendet werden.";
inline constexpr std::string_view PROBE_NOT_SENT_NO_ERROR =
    "LAN-Suchanfrage konnte nicht gesendet werden. Lokalen Netzwerkzugriff prüfen.";
inline constexpr std::string_view SEARCH_FAILED = "LAN-Suche konnte nicht abgeschlossen werden.";
inline constexpr std::string_view NOT_PRIVATE_ADDRESS =
    "Bitte eine private IPv4-Adresse eingeben, z. B. 192.168.178.65.";
inline constexpr std::string_view CHECK_NOT_STARTED = "Serverprüfung konnte nicht gestartet werden.";
inline constexpr std::string_view ADDRESS_UNREACHABLE = "Serveradresse nicht erreichbar.";

// One entry of the system's interface list, reduced to what selection reads.
struct InterfaceEntry {
    unsigned flags = 0;              // IFF_*
    std::optional<Ipv4> address;     // only when the entry is IPv4
    std::optional<Ipv4> netmask;     // only when IPv4
};

// An interface chosen for probing: its own address and its broadcast
// address, computed from address and mask.
struct ProbeInterface {
    Ipv4 address = 0;
    Ipv4 broadcast = 0;
    bool operator==(const ProbeInterface&) const = default;
};

// The interfaces a LAN search probes, in list order, at most MAX_INTERFACES.
std::vector<ProbeInterface> select_interfaces(const std::vector<InterfaceEntry>& entries);

// Dotted decimal with four octets 0-255 and no leading zeros, after trimming
// white space; nothing for any other text.
std::optional<Ipv4> parse_ipv4(std::string_view text);

// `message` + " Systemfehler: " + the text of `errnum` + ".".
std::string with_system_error(std::string_view message, int errnum);

// Blocking LAN search: verified replies in arrival order, or an error.
Result<std::vector<LanCandidate>> discover(std::string_view mode);

// Blocking check of one typed address: zero or one result, or an error.
Result<std::vector<LanCandidate>> discover_at(std::string_view address, std::string_view mode);

// Reply loop of the typed-address check on a non-blocking socket: the first
// valid reply from `target`:4005, or none by the deadline or after
// MAX_EVENTS other datagrams and errors.
Result<std::optional<LanCandidate>> receive_packets(int fd, Ipv4 target, std::string_view nonce,
                                                    std::string_view mode,
                                                    std::chrono::steady_clock::time_point deadline);

}  // namespace lan_discovery
