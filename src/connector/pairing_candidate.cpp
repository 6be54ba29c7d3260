/*
 * Builds the record that describes a connector to the page and writes it as JSON in a fixed key
 * order.
 */
#include "connector/pairing_candidate.hpp"

namespace connector {

nlohmann::ordered_json to_json(const Candidate& c) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = c.id;
    j["name"] = c.name;
    j["address"] = c.address;
    j["local"] = c.local;
    j["requiresTrust"] = c.requires_trust;
    j["certificateChanged"] = c.certificate_changed;
    // The key is present even without a fingerprint; its value is then null, so the page sees the
    // same set of keys each time.
    j["certificateFingerprint"] =
        c.certificate_fingerprint ? nlohmann::ordered_json(*c.certificate_fingerprint) : nlohmann::ordered_json();
    return j;
}

Candidate plain_candidate(std::string_view endpoint, std::string_view label, bool local) {
    return Candidate{std::string(endpoint), std::string(label), std::string(endpoint), local, false, false, std::nullopt};
}

}  // namespace connector
