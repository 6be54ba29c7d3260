// The context binding: one text that changes whenever the user, the practice,
// the connection or the workstation changes. GDT hand-offs, price quotes and
// dispatch tickets carry it and are released only while it still matches.
// It is a SHA-256 over secrets (token, session id), so it stays in native
// memory: never sent to the connector, never shown to a page.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "connector/session.hpp"
#include "station/station.hpp"
#include "platform/result.hpp"

namespace connector {

// A JSON string literal in which only '"', '\\' and characters below U+0020
// are escaped (b f n r t by name, others as \u00xx); everything else,
// including "/" and non-ASCII, is written as it is.
std::string binding_json_string(std::string_view s);

// The lower-case hexadecimal SHA-256 of
// [epoch,"endpoint","token",["groupId","token","sessionId"],"<stations as compact JSON>"].
std::string binding_digest(uint64_t epoch, std::string_view endpoint, std::string_view token,
                           const ChartSession& session, const std::vector<station::Station>& stations);

// The binding (64 hex digits), or an error text.
using Binding = platform::Result<std::string>;

using StationReader = std::function<station::Stations()>;

// The binding for `group` from the given readers (the stored connection and
// this workstation's station), in the order: connection, session, station,
// epoch.
Binding context_binding_with(std::string_view group, const StoredIdentityReader& stored,
                             const StationReader& stations);

// The binding of the current session's group: nullopt when no session exists.
// A poisoned session lock gives "gdt_state_unavailable".
std::optional<Binding> current_context_binding_with(const StoredIdentityReader& stored,
                                                    const StationReader& stations);

}  // namespace connector
