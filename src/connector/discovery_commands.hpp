// The page commands of discovery (the connector's, on the LAN search): a search of this machine and the practice
// LAN, and the check of one typed address. Both answer `Candidate` records
// and remember every verified LAN result for `connect_connector`.
#pragma once

#include <string>
#include <string_view>

#include "platform/command.hpp"

namespace connector {

inline constexpr std::string_view SEARCH_UNAVAILABLE = "Netzwerksuche nicht verfügbar.";
inline constexpr std::string_view CHECK_UNAVAILABLE = "Serverprüfung nicht verfügbar.";

platform::CommandResult discover_connectors();
platform::CommandResult discover_connector_at(const std::string& address);

}  // namespace connector
