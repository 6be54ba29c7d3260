// The process-wide record of the patient hand-off: at most one current GDT
// event with its state, the context binding it counts under, its
// verification and consumption, a revision counter, and the SMS quotes the
// gateway remembered for it. A newer hand-off or a clear raises the revision
// and so invalidates everything made for an older one.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "gdt_import/result.hpp"
#include "gdt_import/trigger_file.hpp"
#include "platform/guarded.hpp"

namespace gdt_import {

// A context binding: 64 lower-case hexadecimal digits.
using Binding = std::string;

inline constexpr size_t kMaxQuotes = 64;
inline constexpr size_t kMaxQuoteId = 128;
// An event opened without a signed-in user is bound by the first selection
// within this time (exactly 300 s still counts).
inline constexpr std::chrono::seconds kUnboundLifetime{300};

struct QuoteEntry {
    std::string quote_id;
    Binding binding;
    uint64_t revision = 0;
};

struct Event {
    std::optional<std::string> patient;  // absent while loading
    std::optional<std::string> reason;   // present while the event is not usable
    std::optional<Binding> binding;      // absent: bound by the first selection
    std::chrono::steady_clock::time_point started;
    std::unique_ptr<TriggerFile> file;  // from a successful read until consumed
    bool verified = false;
    bool consumed = false;
};

struct QueueState {
    std::deque<QuoteEntry> quotes;  // oldest first
    std::optional<Event> event;
    uint64_t revision = 0;
};

// The binding of the signed-in session at one moment.
struct CurrentBinding {
    std::optional<Binding> binding;  // absent: nobody signed in
    std::string error;               // non-empty: it could not be computed
};

class Queue {
public:
    using Clock = std::chrono::steady_clock::time_point (*)();
    platform::Guarded<QueueState> state;
    std::atomic<Clock> clock{&std::chrono::steady_clock::now};
};

// The queue of this process.
extern Queue QUEUE;

// {active, reason, revision}; on an unusable lock {true, "gdt_state_unavailable", 0}.
nlohmann::ordered_json gdt_status(Queue& q = QUEUE);
// Revision + 1, event and remembered quotes dropped.
Status gdt_clear(Queue& q = QUEUE);
Result<uint64_t> revision(Queue& q = QUEUE);

struct Selection {
    uint64_t revision = 0;
    std::optional<std::string> patient;  // the pending patient, if any
};
// The pending patient for a binding; binds an unbound event, rejects (and
// spoils) an event of another binding.
Result<Selection> selection(const Binding& binding, Queue& q = QUEUE);

// Records whether the connector confirmed the event's patient.
Status verify(uint64_t rev, const Binding& binding, const std::optional<std::string>& confirmed, Queue& q = QUEUE);

// The page takes a verified hand-off over; the trigger file is removed on
// the first call. `still_bound` runs under the queue lock. Answers the revision.
Result<uint64_t> consume(uint64_t rev, const Binding& binding, const std::function<bool()>& still_bound,
                         Queue& q = QUEUE);

// The revision under which a dispatch may proceed for the binding.
Result<uint64_t> dispatch_ticket(const Binding& binding, Queue& q = QUEUE);
// Whether a send may use a quote.
Status quote_ready(const Binding& binding, const std::string& quote_id, Queue& q = QUEUE);
// Remembers a quote that the connector issued (the 64 newest are kept).
Status remember_quote(const std::string& quote_id, const Binding& binding, uint64_t rev, Queue& q = QUEUE);

// Trigger intake: opens a new event (revision + 1, quotes dropped) for a
// trigger whose path was valid or not. Answers the new revision, or nothing
// when the lock is unusable (then nothing was stored).
std::optional<uint64_t> open_event(const CurrentBinding& at_trigger, bool path_valid, Queue& q = QUEUE);

enum class Completion {
    stored,    // the outcome was stored (or there was no event to store it in)
    stale,     // a newer trigger or a clear came in: dropped, nobody told
    unusable,  // the lock is unusable: nothing stored
};
// Stores the reader's outcome for the event of revision `rev`.
Completion complete_event(uint64_t rev, Result<TriggerRead> outcome, Queue& q = QUEUE);

}  // namespace gdt_import
