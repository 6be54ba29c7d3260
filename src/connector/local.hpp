// The connector on this machine: its CA and service token files, and the
// server check that proves an address is a live connector that accepts one
// of the tokens this workstation knows.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include <vector>

#include "connector/connection.hpp"
#include "platform/result.hpp"

namespace connector {

inline constexpr long kProbeTimeoutMs = 750;

// The time-out of the server check's requests: kProbeTimeoutMs, unless a
// test on a busy machine stretches it for a scope.
long probe_timeout_ms();
class ScopedProbeTimeoutForTest {
public:
    explicit ScopedProbeTimeoutForTest(long ms);
    ~ScopedProbeTimeoutForTest();
    ScopedProbeTimeoutForTest(const ScopedProbeTimeoutForTest&) = delete;
    ScopedProbeTimeoutForTest& operator=(const ScopedProbeTimeoutForTest&) = delete;

private:
    long previous_;
};
inline constexpr size_t kMaxLocalCa = 16000;  // a CA file must be smaller

inline constexpr std::string_view kNeedsRegistration = "Dieser Server benötigt noch die sichere Netzwerkregistrierung.";
inline constexpr std::string_view kHttpsConfigured =
    "HTTPS ist eingerichtet. Unverschlüsselte Verbindung wird nicht mehr verwendet.";
inline constexpr std::string_view kTrustFileMissing = "Server-Vertrauensdatei fehlt.";
inline constexpr std::string_view kServerUnreachable = "Server nicht erreichbar.";
inline constexpr std::string_view kNotOurServer = "Kein Velquaris-Server.";
inline constexpr std::string_view kNoLocalAccess =
    "Server gefunden, aber keine lokale Zugangsberechtigung verfügbar. Gerätefreigabe ist erforderlich.";

// The CA text of a connector on this machine, or nothing.
std::optional<std::string> local_ca();

// Candidate tokens for `endpoint`, sorted by bytes, without duplicates: the
// service tokens of the local connector files and the stored connection's
// token. Over plain HTTP (the plain local endpoint) the stored token is
// offered only when it belongs to that same plain endpoint: a token of a
// connector elsewhere never travels unencrypted. Takes STORE_LOCK for the
// read of the stored connection.
std::vector<std::string> local_tokens(std::string_view endpoint);

// True for a /health body {"service":"kelvo-connector","ok":true,...}.
bool describes_connector(const nlohmann::json& health);

// Proves that `endpoint` is a live connector and finds a token it accepts;
// never writes the stored connection. A Connection (enrolled_device false)
// or a German error text.
platform::Result<Connection> find_connection(std::string_view endpoint);

}  // namespace connector
