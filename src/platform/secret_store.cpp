#include "platform/app_id.hpp"
#include "platform/secret_store.hpp"

// The D-Bus path calls (secret-paths.h) read an entry without an item proxy
// per match, and let the search and the secret share one round trip.
#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace platform::secret_store {
namespace {

// A hung daemon or an unlock prompt must not hold a worker for good.
constexpr std::chrono::seconds kCallTimeout{10};

const SecretSchema* schema() {
    // DONT_MATCH_NAME: entries seeded with `secret-tool store service … account …`
    // (no schema attribute) are found as well.
    static const SecretSchema s = {
        KELVO_APP_ID ".Secret",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

// One long-lived timer for every call: starting a thread per call cost more
// than the D-Bus round trips it guards. Calls run one at a time (under
// g_call_mutex), so a single armed deadline suffices. Never destroyed: the
// timer thread may still wait on it while the process exits.
class Watchdog {
public:
    static Watchdog& instance() {
        static Watchdog* w = new Watchdog;
        return *w;
    }

    // Cancels `c` unless disarm() comes within `limit`.
    void arm(GCancellable* c, std::chrono::milliseconds limit) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            armed_ = G_CANCELLABLE(g_object_ref(c));
            ++generation_;
            due_ = std::chrono::steady_clock::now() + limit;
            if (!started_) {
                started_ = true;
                std::thread([this] { run(); }).detach();
            }
        }
        cv_.notify_one();
    }

    void disarm() {
        GCancellable* c = nullptr;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            std::swap(c, armed_);
            ++generation_;
        }
        if (c) g_object_unref(c);
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            cv_.wait(lock, [this] { return armed_ != nullptr; });
            const uint64_t watched = generation_;
            // Ends early when the call ends or the next one is armed.
            if (cv_.wait_until(lock, due_, [&] { return generation_ != watched; })) continue;
            g_cancellable_cancel(armed_);
            g_object_unref(armed_);
            armed_ = nullptr;
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    GCancellable* armed_ = nullptr;
    uint64_t generation_ = 0;  // changes with every arm and disarm
    std::chrono::steady_clock::time_point due_;
    bool started_ = false;
};

// Cancels its GCancellable when the time-out passes before destruction.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
        Watchdog::instance().arm(cancellable_, limit);
    }
    ~Deadline() {
        Watchdog::instance().disarm();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    GCancellable* get() const { return cancellable_; }

private:
    GCancellable* cancellable_;
};

Status classify(const GError* e) {
    if (!e) return Status::failed;
    if (e->domain == G_DBUS_ERROR) {
        switch (e->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_FILE_NOT_FOUND:
                return Status::unavailable;
            default:
                return Status::failed;
        }
    }
    if (e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) return Status::locked;
    return Status::failed;
}

// Every libsecret call runs under this mutex: calls are rare and short, and
// one at a time keeps their time-outs independent of each other.
std::mutex g_call_mutex;

// The Secret Service of the session bus, with an open transfer session (the
// secret crosses the bus encrypted). Caller holds g_call_mutex and unrefs.
SecretService* service_for_call(GCancellable* cancellable, Status* status) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
    if (!bus) {
        g_clear_error(&error);
        *status = Status::unavailable;
        return nullptr;
    }
    // GLib ends the process when its shared bus connection closes; a lost
    // session bus must only make the secret store unavailable.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, cancellable, &error);
    if (!service) {
        *status = classify(error);
        if (*status == Status::failed && error && error->domain == G_IO_ERROR) *status = Status::unavailable;
        g_clear_error(&error);
        return nullptr;
    }
    return service;
}

GHashTable* attributes_of(const Key& key) {
    GHashTable* attrs = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attrs, const_cast<char*>("service"), const_cast<char*>(key.service.c_str()));
    g_hash_table_insert(attrs, const_cast<char*>("account"), const_cast<char*>(key.account.c_str()));
    return attrs;
}

// Searches without unlocking; the secrets of unlocked items are loaded.
GList* search(SecretService* service, const Key& key, bool load_secrets, GCancellable* c, Status* status) {
    GHashTable* attrs = attributes_of(key);
    GError* error = nullptr;
    int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
    GList* items = secret_service_search_sync(service, schema(), attrs, static_cast<SecretSearchFlags>(flags),
                                              c, &error);
    g_hash_table_unref(attrs);
    if (error) {
        *status = classify(error);
        g_clear_error(&error);
        return nullptr;
    }
    *status = Status::ok;
    return items;
}

// The D-Bus path of the item each key was last read from, under
// g_call_mutex. Only a hint for the next read (a path names an item, it holds
// nothing of its secret): it lets that read ask for the secret in the same
// round trip as the search, and the secret counts only when the fresh search
// names that very item as the entry.
std::map<std::pair<std::string, std::string>, std::string> g_last_path;

// The search and, when a hint is given, the secret at the hinted path: both
// messages go out before either answer is awaited, so the two cost one round
// trip to the daemon, which answers them in the order sent.
struct Exchange {
    int outstanding = 0;
    gchar** unlocked = nullptr;
    gchar** locked = nullptr;
    GError* error = nullptr;
    SecretValue* hinted = nullptr;  // the hinted item's secret, when it could be read

    ~Exchange() {
        g_strfreev(unlocked);
        g_strfreev(locked);
        g_clear_error(&error);
        if (hinted) secret_value_unref(hinted);
    }
};

void on_searched(GObject* source, GAsyncResult* result, gpointer data) {
    auto* x = static_cast<Exchange*>(data);
    secret_service_search_for_dbus_paths_finish(SECRET_SERVICE(source), result, &x->unlocked, &x->locked, &x->error);
    --x->outstanding;
}

void on_hinted(GObject* source, GAsyncResult* result, gpointer data) {
    auto* x = static_cast<Exchange*>(data);
    GError* error = nullptr;  // a gone or locked item: the search tells which
    x->hinted = secret_service_get_secret_for_dbus_path_finish(SECRET_SERVICE(source), result, &error);
    g_clear_error(&error);
    --x->outstanding;
}

void search_with_hint(SecretService* service, GHashTable* attrs, const std::string* hint, GCancellable* c,
                      Exchange& x) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    x.outstanding = hint ? 2 : 1;
    secret_service_search_for_dbus_paths(service, schema(), attrs, c, on_searched, &x);
    if (hint) secret_service_get_secret_for_dbus_path(service, hint->c_str(), c, on_hinted, &x);
    // The deadline's cancellation ends both calls, so this loop ends too.
    while (x.outstanding > 0) g_main_context_iteration(context, TRUE);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

// One SearchItems call answers the unlocked and the locked paths; nothing is
// unlocked and no prompt is shown. Of several unlocked items (e.g. one per
// collection) the most recently changed one is the entry; only then are item
// proxies made, to read their Modified time. The secret is taken from the
// hinted read when the search chose that item, else read now.
ReadResult read_entry(SecretService* service, const Key& key, GCancellable* c) {
    ReadResult result;
    const auto slot = std::make_pair(key.service, key.account);
    auto last = g_last_path.find(slot);
    const std::string* hint = last == g_last_path.end() ? nullptr : &last->second;
    GHashTable* attrs = attributes_of(key);
    Exchange x;
    search_with_hint(service, attrs, hint, c, x);
    g_hash_table_unref(attrs);
    if (x.error) {
        result.status = classify(x.error);
        return result;
    }
    const bool any_locked = x.locked && x.locked[0];
    const gchar* chosen = x.unlocked ? x.unlocked[0] : nullptr;
    GError* error = nullptr;
    if (chosen && x.unlocked[1]) {
        guint64 newest = 0;
        chosen = nullptr;
        for (gchar** path = x.unlocked; *path && !error; ++path) {
            SecretItem* item = secret_item_new_for_dbus_path_sync(service, *path, SECRET_ITEM_NONE, c, &error);
            if (!item) break;
            // An item locked since the search no longer counts.
            if (!secret_item_get_locked(item) && (!chosen || secret_item_get_modified(item) > newest)) {
                newest = secret_item_get_modified(item);
                chosen = *path;
            }
            g_object_unref(item);
        }
    }
    SecretValue* value = nullptr;
    if (!error && chosen) {
        if (x.hinted && hint && *hint == chosen) std::swap(value, x.hinted);
        else value = secret_service_get_secret_for_dbus_path_sync(service, chosen, c, &error);
    }
    if (chosen && value) g_last_path[slot] = chosen;
    else g_last_path.erase(slot);
    if (error) {
        result.status = classify(error);
        g_clear_error(&error);
    } else if (!chosen) {
        result.status = any_locked || (x.unlocked && x.unlocked[0]) ? Status::locked : Status::not_found;
    } else if (value) {
        gsize size = 0;
        const gchar* data = secret_value_get(value, &size);
        result.secret.assign(data, size);
        secret_value_unref(value);
        result.status = Status::ok;
    } else {
        result.status = Status::failed;
    }
    return result;
}

class LibsecretStore final : public Store {
public:
    ReadResult read(const Key& key) override {
        std::lock_guard<std::mutex> lock(g_call_mutex);
        Deadline deadline(kCallTimeout);
        ReadResult result;
        SecretService* service = service_for_call(deadline.get(), &result.status);
        if (!service) return result;
        result = read_entry(service, key, deadline.get());
        g_object_unref(service);
        return result;
    }

    Status write(const Key& key, const std::string& label, const std::string& secret) override {
        std::lock_guard<std::mutex> lock(g_call_mutex);
        Deadline deadline(kCallTimeout);
        Status status = Status::failed;
        SecretService* service = service_for_call(deadline.get(), &status);
        if (!service) return status;
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        GHashTable* attrs = attributes_of(key);
        GError* error = nullptr;
        // One CreateItem with replace: the daemon swaps the secret in one step,
        // so a refused write leaves the previous secret in place.
        gboolean ok = secret_service_store_sync(service, schema(), attrs, SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                value, deadline.get(), &error);
        g_hash_table_unref(attrs);
        secret_value_unref(value);
        g_object_unref(service);
        if (ok) return Status::ok;
        status = classify(error);
        g_clear_error(&error);
        return status;
    }

    Status remove(const Key& key) override {
        std::lock_guard<std::mutex> lock(g_call_mutex);
        Deadline deadline(kCallTimeout);
        Status status = Status::failed;
        SecretService* service = service_for_call(deadline.get(), &status);
        if (!service) return status;
        GList* items = search(service, key, false, deadline.get(), &status);
        g_object_unref(service);
        if (status != Status::ok) return status;
        if (!items) return Status::not_found;
        for (GList* l = items; l && status == Status::ok; l = l->next) {
            auto* item = static_cast<SecretItem*>(l->data);
            if (secret_item_get_locked(item)) {
                status = Status::locked;
                break;
            }
            GError* error = nullptr;
            if (!secret_item_delete_sync(item, deadline.get(), &error)) {
                status = classify(error);
                g_clear_error(&error);
            }
        }
        g_list_free_full(items, g_object_unref);
        return status;
    }
};

std::mutex g_store_mutex;
std::shared_ptr<Store> g_override;

}  // namespace

Store& libsecret_store() {
    static LibsecretStore store;
    return store;
}

Store& store() {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    if (g_override) return *g_override;
    return libsecret_store();
}

ScopedStore::ScopedStore(std::shared_ptr<Store> fake) {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    previous_ = std::move(g_override);
    g_override = std::move(fake);
}

ScopedStore::~ScopedStore() {
    std::lock_guard<std::mutex> lock(g_store_mutex);
    g_override = std::move(previous_);
}

ReadResult MemoryStore::read(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_status_ != Status::ok) return {read_status_, {}};
    auto it = items_.find({key.service, key.account});
    if (it == items_.end()) return {Status::not_found, {}};
    return {Status::ok, it->second};
}

Status MemoryStore::write(const Key& key, const std::string&, const std::string& secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++writes_;
    if (write_status_ != Status::ok) return write_status_;
    items_[{key.service, key.account}] = secret;
    return Status::ok;
}

Status MemoryStore::remove(const Key& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (remove_status_ != Status::ok) return remove_status_;
    return items_.erase({key.service, key.account}) ? Status::ok : Status::not_found;
}

void MemoryStore::set(const Key& key, std::string secret) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_[{key.service, key.account}] = std::move(secret);
}

void MemoryStore::fail_reads(Status s) {
    std::lock_guard<std::mutex> lock(mutex_);
    read_status_ = s;
}
void MemoryStore::fail_writes(Status s) {
    std::lock_guard<std::mutex> lock(mutex_);
    write_status_ = s;
}
void MemoryStore::fail_removes(Status s) {
    std::lock_guard<std::mutex> lock(mutex_);
    remove_status_ = s;
}
int MemoryStore::writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
}

}  // namespace platform::secret_store
