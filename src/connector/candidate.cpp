/*
 * Turns a connector record into JSON for the page and tests an address for the names of the local
 * machine.
 */
#include "connector/candidate.hpp"

namespace connector {

nlohmann::ordered_json to_json(const Candidate& c) {
    nlohmann::ordered_json j;
    j["id"] = c.id;
    j["name"] = c.name;
    j["address"] = c.address;
    j["local"] = c.local;
    j["requiresTrust"] = c.requiresTrust;
    j["certificateChanged"] = c.certificateChanged;
    // The key is written even without a fingerprint. Both branches are wrapped because the
    // conditional operator needs one common type.
    j["certificateFingerprint"] = c.certificateFingerprint ? nlohmann::ordered_json(*c.certificateFingerprint)
                                                            : nlohmann::ordered_json(nullptr);
    return j;
}

bool names_this_machine(const std::string& address) {
    return address.find("127.0.0.1") != std::string::npos || address.find("localhost") != std::string::npos;
}

}  // namespace connector
