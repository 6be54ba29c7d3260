/*
 * Reads and writes the single secret-store entry that holds the connection. A read passes through
 * three stages: connection_raw fetches and decodes the bytes, read_stored_connection parses and
 * validates them, and stored or the require functions add the lock and the text for a missing
 * connection. Buffers holding the secret are wiped along the way, because the JSON contains the
 * token.
 */
#include "connector/store.hpp"

#include "connector/connection_format.hpp"
#include "platform/crypto.hpp"

namespace connector {

platform::Lock STORE_LOCK;

namespace ss = platform::secret_store;

Connection::~Connection() { platform::wipe(token); }

namespace {
constexpr const char* kEntryLabel = "Velquaris: Verbindung zum Praxisserver";

// connection_raw handles ok and not_found itself, so "failed" covers only the remaining failures.
const char* reason_of(ss::Status s) {
    switch (s) {
        case ss::Status::locked:
            return "locked";
        case ss::Status::unavailable:
            return "unavailable";
        default:
            return "failed";
    }
}
}  // namespace

ss::Status Entry::write(const std::string& secret) const { return store->write(key, kEntryLabel, secret); }

platform::Result<Entry> entry() {
    // The Secret Service is reached per call; whether it is there shows at
    // the first read or write, which map "unavailable" to their own texts.
    return Entry{&ss::store(), {std::string(kStoreService), std::string(kStoreAccount)}};
}

// On success the returned text still holds the token, so the caller has to wipe it.
RawRead connection_raw() {
    auto opened = entry();
    if (!opened) return RawFailure{"storage_unavailable"};
    auto read = opened->read();
    RawRead result = NoEntry{};
    if (read.status == ss::Status::ok) {
        auto text = connection_format::decode_connection_bytes(read.secret);
        if (text) result = std::move(*text);
        else result = RawFailure{"encoding_invalid"};
    } else if (read.status != ss::Status::not_found) {
        result = RawFailure{reason_of(read.status)};
    }
    // Every outcome of the read meets here, so the raw bytes are wiped after a failed decode too.
    platform::wipe(read.secret);
    return result;
}

StoredRead read_stored_connection() {
    RawRead raw = connection_raw();
    if (std::holds_alternative<NoEntry>(raw)) return std::optional<Connection>{};
    if (std::holds_alternative<RawFailure>(raw)) return StoredRead::fail(kStoredUnreadable);
    std::string& text = std::get<std::string>(raw);
    auto parsed = connection_format::parse_connection(text);
    // Wiped before the validity check, so a rejected connection leaves no text behind either.
    platform::wipe(text);
    if (!parsed || !valid_connection(*parsed)) return StoredRead::fail(kStoredInvalid);
    return std::optional<Connection>(std::move(*parsed));
}

StoredRead stored() {
    // The outer result tells whether the lock was obtained, the inner one is the read itself.
    auto r = STORE_LOCK.with([]() { return read_stored_connection(); });
    if (!r) return StoredRead::fail(kStoreLockedText);
    return std::move(*r);
}

namespace {
platform::Result<Connection> required(StoredRead read, std::string_view missing) {
    if (!read) return read.failure();
    if (!*read) return platform::Result<Connection>::fail(missing);
    return std::move(**read);
}
}  // namespace

platform::Result<Connection> require_connection(std::string_view missing) { return required(stored(), missing); }

// Goes to read_stored_connection directly, since stored() would take STORE_LOCK a second time.
platform::Result<Connection> require_connection_locked(std::string_view missing) {
    return required(read_stored_connection(), missing);
}

std::optional<std::string> save_connection(const Connection& c) {
    auto json = connection_format::encode_connection(c);
    if (!json) return std::string(kConnectionInvalid);
    std::optional<std::string> error;
    // Checked before the entry is opened, so an oversized connection is never written and the
    // existing entry stays as it is.
    if (json->size() > connection_format::kMaxStoredJson) {
        error = std::string(kStoredTooLarge);
    } else {
        auto opened = entry();
        if (!opened) {
            error = opened.error;
        } else {
            auto status = opened->write(*json);
            if (status == ss::Status::unavailable) error = std::string(kStoreUnavailable);
            else if (status != ss::Status::ok) error = std::string(kNotSaved);
        }
    }
    platform::wipe(*json);
    return error;
}

}  // namespace connector
