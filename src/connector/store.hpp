// The stored connection: one Secret Service entry holding the Connection
// as compact JSON. There is no copy on disk and no cache: every reader reads
// the entry afresh, under STORE_LOCK.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "connector/connection.hpp"
#include "platform/app_id.hpp"
#include "platform/guarded.hpp"
#include "platform/result.hpp"
#include "platform/secret_store.hpp"

namespace connector {

// Whoever touches the entry holds this lock: every read, every write (the
// caller of save_connection) and the delete. It guards no data. Lock order:
// practice-switch permit, GDT queue, STORE_LOCK, pending device tokens,
// Zanto session.
extern platform::Lock STORE_LOCK;

inline constexpr std::string_view kStoreService = platform::kAppId;
inline constexpr std::string_view kStoreAccount = "connector-v1";

// Texts of the stored connection.
inline constexpr std::string_view kStoreLockedText = "Zugangsspeicher gesperrt.";
inline constexpr std::string_view kStoreUnavailable = "System-Zugangsspeicher nicht verfügbar.";
inline constexpr std::string_view kStoredUnreadable = "Gespeicherte Verbindung konnte nicht gelesen werden.";
inline constexpr std::string_view kStoredInvalid = "Gespeicherte Verbindung ungültig.";
inline constexpr std::string_view kConnectionInvalid = "Verbindung ungültig.";
inline constexpr std::string_view kStoredTooLarge = "Server-Vertrauensdatei zu groß für den System-Zugangsspeicher.";
inline constexpr std::string_view kNotSaved = "Verbindung nicht im System-Zugangsspeicher gespeichert.";

// The secret-store entry of the connection.
struct Entry {
    platform::secret_store::Store* store;
    platform::secret_store::Key key;
    platform::secret_store::ReadResult read() const { return store->read(key); }
    platform::secret_store::Status write(const std::string& secret) const;
    platform::secret_store::Status remove() const { return store->remove(key); }
};
// Opens the entry, or "System-Zugangsspeicher nicht verfügbar.".
platform::Result<Entry> entry();

// A failed raw read: its reason ("storage_unavailable", "encoding_invalid",
// or the store's own failure: "locked", "unavailable", "failed").
struct RawFailure {
    std::string connection;  // the reason
};
struct NoEntry {};
// The decoded text of the secret, no entry, or a failure.
using RawRead = std::variant<std::string, NoEntry, RawFailure>;
RawRead connection_raw();

// No connection (nullopt inside), a valid connection, or an error text.
using StoredRead = platform::Result<std::optional<Connection>>;
// Reads without locking.
StoredRead read_stored_connection();
// The same under STORE_LOCK ("Zugangsspeicher gesperrt." when poisoned).
StoredRead stored();

// The stored connection a command needs: the store's error text, or
// `missing` when no connection is stored.
platform::Result<Connection> require_connection(std::string_view missing);
// The same for a caller that already holds STORE_LOCK.
platform::Result<Connection> require_connection_locked(std::string_view missing);

// Writes the connection; the caller holds STORE_LOCK. nullopt: saved.
std::optional<std::string> save_connection(const Connection& c);

bool valid_endpoint(std::string_view endpoint);
bool valid_connection(const Connection& c);

}  // namespace connector
