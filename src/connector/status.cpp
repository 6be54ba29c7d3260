#include "connector/status.hpp"

#include "connector/candidate.hpp"
#include "connector/local.hpp"
#include "connector/store.hpp"

namespace connector {

platform::CommandResult connector_status() {
    auto current = stored();
    if (auto* error = std::get_if<std::string>(&current)) return platform::CommandResult::failure(*error);
    auto& maybe = std::get<std::optional<Connection>>(current);
    if (!maybe) return platform::CommandResult::success(nullptr);
    Connection connection = std::move(*maybe);

    if (connection.endpoint == kPlainLocalEndpoint) {
        // No lock is held while the check waits for the network.
        auto found = find_connection(kLocalHttpsEndpoint);
        if (auto* upgraded = std::get_if<Connection>(&found); upgraded && upgraded->token == connection.token) {
            auto saved = STORE_LOCK.with([&](char&) { return save_connection(*upgraded); });
            if (!saved) return platform::CommandResult::failure(std::string(kStoreLockedText));
            if (*saved) return platform::CommandResult::failure(**saved);
            connection = std::move(*upgraded);
        }
    }

    Candidate c;
    c.id = connection.endpoint;
    c.name = "Gespeicherter Velquaris-Server";
    c.address = connection.endpoint;
    c.local = names_this_machine(connection.endpoint);
    return platform::CommandResult::success(to_json(c));
}

platform::CommandResult import_connector() { return platform::CommandResult::success(nullptr); }

}  // namespace connector
