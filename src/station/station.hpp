// The Zanto workstation record of this computer. Zanto keeps, in the home of
// the user who runs it, its client configuration (with the URL of the active
// Zanto server) and a list of stations, each assigned to a server. The
// connector needs the one station that runs here for the active server.
// Nothing is cached: every call reads both files again. Nothing is written.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace station {

struct Station {
    std::string id;      // objectId: 1 to 128 of A-Z a-z 0-9 _
    std::string name;    // 1 to 128 bytes
    std::string server;  // at most 253 bytes, no control bytes; empty when absent

    bool operator==(const Station&) const = default;
};

// {"id", "name", "server"} in this order.
nlohmann::ordered_json to_json(const Station& s);
// Compact JSON text of a list of stations (as hashed into the context binding).
std::string to_compact_json(const std::vector<Station>& stations);

// A list of stations, or the German text that tells the user what to do.
using Stations = platform::Result<std::vector<Station>>;

// The station of this workstation for the active Zanto server: exactly one
// element, or an error text.
Stations local();

// The host of the active Zanto server from the client configuration text,
// or an error text (in `error`).
struct ActiveServer {
    std::string host;
    std::string error;
};
ActiveServer active_server(std::string_view config_text);

// All distinct station records of the station file's text, or an error text.
Stations parse_station_records(std::string_view text);

}  // namespace station
