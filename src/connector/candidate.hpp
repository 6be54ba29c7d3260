// The answer record of the connection commands: one connector the page may
// show or connect to.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace connector {

struct Candidate {
    std::string id;
    std::string name;
    std::string address;
    bool local = false;
    bool requiresTrust = false;
    bool certificateChanged = false;
    std::optional<std::string> certificateFingerprint;
};

// Keys in declared order; a missing fingerprint is null.
nlohmann::ordered_json to_json(const Candidate& c);

// True when an address names this machine.
bool names_this_machine(const std::string& address);

}  // namespace connector
