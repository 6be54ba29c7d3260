// Per-path rules of the request gateway: which paths need a signed-in Zanto
// user, and how long a request may take.
#pragma once

#include <optional>
#include <string_view>

namespace connector {

// False only for the paths a practice may use before any Zanto user signs in
// (practice profile, user list, status, logout, login); the query is ignored.
bool requires_user(std::string_view path);

// 300 s for the batch paths of patient selection, recall SMS and recall
// e-mail, 90 s for the combined search; nothing for other paths.
std::optional<long> patient_selection_timeout(std::string_view path);

// The time-out of a request in milliseconds (30 s unless the path has its own).
long request_timeout_ms(std::string_view path);

}  // namespace connector
