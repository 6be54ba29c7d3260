// Check of the saved connection (the --check-saved-connection mode).
#pragma once

#include <nlohmann/json.hpp>

namespace connector {
// Runs the check and answers its report (a generic map; `ok` is a boolean).
nlohmann::json check_saved_connection();
}  // namespace connector
