// `Candidate`: how connector commands describe a connector to the page (the
// stored one, one found by discovery, or one just paired). The page passes
// `id` back to `connect_connector`; it never sees a token or a CA.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace connector {

// Labels (`name`) by where the candidate comes from.
inline constexpr std::string_view LABEL_STORED = "Gespeicherter Velquaris-Server";
inline constexpr std::string_view LABEL_ADDRESS_CONNECT = "Gespeicherter lokaler Velquaris-Server";
inline constexpr std::string_view LABEL_LAN_CONNECT = "Velquaris Praxisserver";
inline constexpr std::string_view LABEL_THIS_PC = "Velquaris auf diesem PC";
inline constexpr std::string_view LABEL_LAN_SEARCH = "Velquaris im Praxisnetz";
inline constexpr std::string_view LABEL_TYPED_ADDRESS = "Velquaris an Ihrer Serveradresse";

struct Candidate {
    std::string id;
    std::string name;
    std::string address;
    bool local = false;
    bool requires_trust = false;
    bool certificate_changed = false;
    std::optional<std::string> certificate_fingerprint;  // only when certificate_changed
};

// The page record: keys `id`, `name`, `address`, `local`, `requiresTrust`,
// `certificateChanged`, `certificateFingerprint`, in this order.
nlohmann::ordered_json to_json(const Candidate& candidate);

// A candidate that needs no trust decision: the address is also its id.
Candidate plain_candidate(std::string_view endpoint, std::string_view label, bool local);

}  // namespace connector
