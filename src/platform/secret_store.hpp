// The freedesktop Secret Service through libsecret: one secret per
// (service, account) pair, stored as bytes.
//
// A locked collection is reported as `locked`, never as "no entry": libsecret's
// simple lookup answers NULL for both, so reads search without unlocking and
// look at each item's locked flag. Every call carries a time-out, so an
// unlock prompt or a hung daemon never blocks a worker for good.
//
// All calls go through a Store; tests of callers replace it process-wide with
// an in-memory one (ScopedStore, MemoryStore).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <map>
#include <utility>

namespace platform::secret_store {

enum class Status {
    ok,
    not_found,    // no such entry (reads and deletes)
    locked,       // the entry exists in a locked collection, or a write hit one
    unavailable,  // no Secret Service on the bus, or no bus at all
    failed,       // any other refusal or a time-out
};

struct Key {
    std::string service;
    std::string account;
};

struct ReadResult {
    Status status = Status::failed;
    std::string secret;  // bytes; the caller wipes it after use
};

class Store {
public:
    virtual ~Store() = default;
    virtual ReadResult read(const Key& key) = 0;
    // Replaces the secret in one step; on failure the previous one stays.
    virtual Status write(const Key& key, const std::string& label, const std::string& secret) = 0;
    // Deletes every item of the key; not_found when there was none.
    virtual Status remove(const Key& key) = 0;
};

// The libsecret store on the session bus.
Store& libsecret_store();

// The store in force: libsecret unless a test replaced it.
Store& store();

// Test seam: while alive, store() answers `fake`.
class ScopedStore {
public:
    explicit ScopedStore(std::shared_ptr<Store> fake);
    ~ScopedStore();
    ScopedStore(const ScopedStore&) = delete;
    ScopedStore& operator=(const ScopedStore&) = delete;

private:
    std::shared_ptr<Store> previous_;
};

// An in-memory store for tests; `next` forces the status of the next calls.
class MemoryStore final : public Store {
public:
    ReadResult read(const Key& key) override;
    Status write(const Key& key, const std::string& label, const std::string& secret) override;
    Status remove(const Key& key) override;

    void set(const Key& key, std::string secret);
    // The status every following read / write / remove answers (ok = normal).
    void fail_reads(Status s);
    void fail_writes(Status s);
    void fail_removes(Status s);
    int writes() const;

private:
    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, std::string> items_;
    Status read_status_ = Status::ok;
    Status write_status_ = Status::ok;
    Status remove_status_ = Status::ok;
    int writes_ = 0;
};

}  // namespace platform::secret_store
