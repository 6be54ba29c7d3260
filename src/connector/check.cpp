#include "connector/check.hpp"

namespace connector {

// The stored connection and its client are not part of this build yet: the
// check reports honestly that nothing could be checked.
nlohmann::json check_saved_connection() {
    return nlohmann::json{{"ok", false}, {"error", "connector_unavailable"}};
}

}  // namespace connector
