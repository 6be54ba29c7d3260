// Pairing with a connector: `connect_connector` turns the candidate the page
// chose into the stored connection. A LAN server is trusted on first use
// (its CA as verified by discovery is pinned once the user confirmed), a
// changed CA at the stored address needs the new CA's fingerprint sent back,
// and an enrolled workstation follows its server to a new LAN address.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "connector/candidate.hpp"
#include "connector/client.hpp"
#include "connector/connection.hpp"
#include "lan_discovery/protocol.hpp"
#include "platform/command.hpp"
#include "platform/http.hpp"

namespace connector {

// Labels of the candidates (`name`).
inline constexpr std::string_view kLabelAddressConnect = "Gespeicherter lokaler Velquaris-Server";
inline constexpr std::string_view kLabelLanConnect = "Velquaris Praxisserver";
inline constexpr std::string_view kLabelThisPc = "Velquaris auf diesem PC";
inline constexpr std::string_view kLabelLanSearch = "Velquaris im Praxisnetz";
inline constexpr std::string_view kLabelTypedAddress = "Velquaris an Ihrer Serveradresse";

inline constexpr long kLanCheckTimeoutMs = 5000;

inline constexpr std::string_view kTrustNeeded = "Bitte diesem Server einmal ausdrücklich vertrauen.";
inline constexpr std::string_view kCertificateChanged =
    "Das Serverzertifikat hat sich geändert. Verbindung gesperrt; bitte durch Ihre IT prüfen lassen.";
inline constexpr std::string_view kDeviceConnectionInvalid = "Geräteverbindung ungültig.";
inline constexpr std::string_view kDeviceConnectionTooLarge = "Serverzertifikat zu groß für den Zugangsspeicher.";
inline constexpr std::string_view kLanNoReply = "Serverzertifikat oder Erreichbarkeit konnte nicht bestätigt werden.";
inline constexpr std::string_view kLanUnreachable = "Kein erreichbarer Velquaris-Server.";

// The page record for a verified discovery result, with its trust fields
// against the stored connection.
Candidate lan_candidate(std::string id, std::string_view label, const std::optional<Connection>& stored,
                        const lan_discovery::LanCandidate& found);

// Trust decision: reuse this connection, trust the candidate's CA, or the
// reason why neither may happen.
struct TrustNewCertificate {};
using TrustDecision = std::variant<Connection, TrustNewCertificate, std::string>;
TrustDecision verify_lan_selection(const std::optional<Connection>& stored, const lan_discovery::LanCandidate& found,
                                   bool trust_confirmed, const std::optional<std::string>& replace_certificate);

// The device-access check of a LAN move: POST /v1/zanto/chart-status with
// the connection's token.
platform::http::Request device_access_request(const Connection& c);

// The end of a LAN move: the reply of the device-access check decides, then
// the move is saved if the stored connection is still `expected`.
std::optional<std::string> finish_lan_move(const platform::http::Result& access, const Connection& expected,
                                           const Connection& moved);
std::optional<std::string> save_lan_move(const Connection& expected, const Connection& moved);

// The page command.
platform::CommandResult connect_connector(const std::string& id, bool trust_confirmed,
                                          const std::optional<std::string>& replace_certificate);

}  // namespace connector
