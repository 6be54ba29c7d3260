/*
 * Reports the stored connection to the page in Candidate form, after trying to replace a plain
 * local one with its HTTPS counterpart.
 */
#include "connector/status.hpp"

#include "connector/candidate.hpp"
#include "connector/local.hpp"
#include "connector/store.hpp"

namespace connector {

platform::CommandResult connector_status() {
    auto current = stored();
    if (!current) return platform::CommandResult::failure(current.error);
    auto& maybe = *current;
    if (!maybe) return platform::CommandResult::success(nullptr);
    Connection connection = std::move(*maybe);

    if (connection.endpoint == kPlainLocalEndpoint) {
        // No lock is held while the check waits for the network.
        auto found = find_connection(kLocalHttpsEndpoint);
        // The tokens must match; otherwise nothing is saved and the plain connection is reported
        // as it stands.
        if (found && found->token == connection.token) {
            auto saved = STORE_LOCK.with([&]() { return save_connection(*found); });
            // Two layers of result: an empty outer one means the lock was not obtained, while a
            // text in the inner one is the error of save_connection.
            if (!saved) return platform::CommandResult::failure(std::string(kStoreLockedText));
            if (*saved) return platform::CommandResult::failure(**saved);
            connection = std::move(*found);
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
