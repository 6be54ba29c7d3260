/*
 * Holds the one current hand-off and decides which caller may act on it. An event is opened by
 * open_event, filled by complete_event, handed out by selection, confirmed by verify and taken
 * over by consume. Each step runs as one closure under the lock of q.state, so no other thread can
 * come between its checks and its changes. The revision ties the steps together: an answer that
 * carries an older one is refused or dropped. Dispatches and quotes depend on the same event
 * through settled.
 */
#include "gdt_import/queue.hpp"

#include <algorithm>

namespace gdt_import {

Queue QUEUE;

namespace {

const char* const kUnavailable = "gdt_state_unavailable";

// With no event there is nothing to wait for, so the answer is true and work without a hand-off
// proceeds. Consumption is not asked for here, only binding, verification and the absence of a
// reason.
bool settled(const QueueState& s, const Binding& b) {
    if (!s.event) return true;
    const Event& e = *s.event;
    return e.binding && *e.binding == b && e.verified && !e.reason;
}

// Two results are nested: the outer one says whether the lock was usable, the inner one is the
// closure's own answer. Both kinds of failure reach the caller as one plain error code.
template <typename T, typename Fn>
Result<T> locked(Queue& q, Fn&& fn) {
    auto r = q.state.with(std::forward<Fn>(fn));
    if (!r) return Result<T>::fail(kUnavailable);
    return std::move(*r);
}

template <typename Fn>
Status locked_status(Queue& q, Fn&& fn) {
    auto r = q.state.with(std::forward<Fn>(fn));
    if (!r) return Status::fail(kUnavailable);
    return std::move(*r);
}

}  // namespace

nlohmann::ordered_json gdt_status(Queue& q) {
    auto r = q.state.with([](QueueState& s) {
        nlohmann::ordered_json j;
        j["active"] = s.event.has_value();
        j["reason"] = (s.event && s.event->reason) ? nlohmann::ordered_json(*s.event->reason) : nullptr;
        j["revision"] = s.revision;
        return j;
    });
    if (r) return *r;
    // An unusable lock is reported as an active event with a reason, so the page doesn't take it
    // for "no hand-off".
    nlohmann::ordered_json j;
    j["active"] = true;
    j["reason"] = kUnavailable;
    j["revision"] = 0;
    return j;
}

Status gdt_clear(Queue& q) {
    // Dropping the event closes its trigger file but leaves it on disk. A reader still at work
    // finds the raised revision and gets Completion::stale.
    return locked_status(q, [](QueueState& s) {
        ++s.revision;
        s.event.reset();
        s.quotes.clear();
        return Status();
    });
}

Result<uint64_t> revision(Queue& q) {
    return locked<uint64_t>(q, [](QueueState& s) { return Result<uint64_t>::ok(s.revision); });
}

Result<Selection> selection(const Binding& binding, Queue& q) {
    auto now = q.clock.load()();
    return locked<Selection>(q, [&](QueueState& s) {
        using R = Result<Selection>;
        if (!s.event) return R::ok({s.revision, std::nullopt});
        Event& e = *s.event;
        // Checked before binding, so an unbound event stays unbound while it is loading or
        // spoiled.
        if (e.reason) return R::fail(*e.reason);
        if (!e.binding) {
            // The time runs from open_event, not from the end of the read: opened at 1000 s, a
            // selection at 1300 s still binds, one at 1301 s expires the event.
            if (now - e.started > kUnboundLifetime) {
                e.reason = "gdt_file_expired";
                return R::fail(*e.reason);
            }
            e.binding = binding;
        } else if (*e.binding != binding) {
            // The reason is stored, so the next selection is refused too, even under the event's
            // own binding.
            e.verified = false;
            e.reason = "gdt_binding_changed";
            return R::fail(*e.reason);
        }
        if (!e.patient) return R::fail("gdt_import_loading");
        return R::ok({s.revision, e.patient});
    });
}

Status verify(uint64_t rev, const Binding& binding, const std::optional<std::string>& confirmed, Queue& q) {
    return locked_status(q, [&](QueueState& s) {
        if (!s.event || s.revision != rev) return Status::fail("gdt_event_changed");
        Event& e = *s.event;
        if (!e.binding || *e.binding != binding || e.reason) return Status::fail("gdt_binding_changed");
        if (confirmed && e.patient && *confirmed == *e.patient) {
            e.verified = true;
            return Status();
        }
        // A mismatch, or no confirmed number, also withdraws an earlier confirmation. No reason is
        // set, so verify can be tried again.
        e.verified = false;
        return Status::fail("gdt_patient_mismatch");
    });
}

Result<uint64_t> consume(uint64_t rev, const Binding& binding, const std::function<bool()>& still_bound, Queue& q) {
    return locked<uint64_t>(q, [&](QueueState& s) {
        using R = Result<uint64_t>;
        if (!s.event || s.revision != rev) return R::fail("gdt_event_changed");
        Event& e = *s.event;
        if (!e.binding || *e.binding != binding) return R::fail("gdt_binding_changed");
        if (!e.patient || e.reason || !e.verified) return R::fail("gdt_patient_unverified");
        // Asked before the consumed shortcut, so a repeated call is refused as well once the
        // session has changed.
        if (!still_bound()) return R::fail("gdt_binding_changed");
        if (e.consumed) return R::ok(rev);
        if (!e.file) return R::fail("gdt_patient_unverified");
        // If the removal fails, file and consumed stay as they were and the page can call again.
        Status cleaned = cleanup(*e.file);
        if (!cleaned) return R::fail(cleaned.error);
        e.consumed = true;
        e.file.reset();
        return R::ok(rev);
    });
}

Result<uint64_t> dispatch_ticket(const Binding& binding, Queue& q) {
    return locked<uint64_t>(q, [&](QueueState& s) {
        if (!settled(s, binding)) return Result<uint64_t>::fail("gdt_patient_unverified");
        return Result<uint64_t>::ok(s.revision);
    });
}

Status quote_ready(const Binding& binding, const std::string& quote_id, Queue& q) {
    return locked_status(q, [&](QueueState& s) {
        if (!settled(s, binding)) return Status::fail("gdt_patient_unverified");
        bool found = std::any_of(s.quotes.begin(), s.quotes.end(), [&](const QuoteEntry& e) {
            return e.quote_id == quote_id && e.binding == binding && e.revision == s.revision;
        });
        return found ? Status() : Status::fail("gdt_event_changed");
    });
}

Status remember_quote(const std::string& quote_id, const Binding& binding, uint64_t rev, Queue& q) {
    return locked_status(q, [&](QueueState& s) {
        if (quote_id.empty() || quote_id.size() > kMaxQuoteId || rev != s.revision)
            return Status::fail("gdt_event_changed");
        if (!settled(s, binding)) return Status::fail("gdt_patient_unverified");
        while (s.quotes.size() >= kMaxQuotes) s.quotes.pop_front();
        // Room was made before this, so the deque never exceeds kMaxQuotes; a repeated id gets an
        // entry of its own.
        s.quotes.push_back({quote_id, binding, rev});
        return Status();
    });
}

std::optional<uint64_t> open_event(const CurrentBinding& at_trigger, bool path_valid, Queue& q) {
    auto now = q.clock.load()();
    return q.state.with([&](QueueState& s) {
        ++s.revision;
        s.quotes.clear();
        Event e;
        if (!at_trigger.error.empty())
            e.reason = "gdt_binding_changed";
        else
            e.reason = path_valid ? "gdt_import_loading" : "gdt_file_invalid";
        // Stays absent when nobody is signed in; the first selection after loading then binds the
        // event.
        if (at_trigger.error.empty()) e.binding = at_trigger.binding;
        e.started = now;
        s.event = std::move(e);
        return s.revision;
    });
}

Completion complete_event(uint64_t rev, Result<TriggerRead> outcome, Queue& q) {
    auto r = q.state.with([&](QueueState& s) {
        // The dropped outcome closes its trigger file on return, without removing it.
        if (s.revision != rev) return Completion::stale;
        if (!s.event) return Completion::stored;
        Event& e = *s.event;
        if (!outcome) {
            e.reason = outcome.error;
            return Completion::stored;
        }
        e.patient = std::move(outcome.value->patient);
        e.file = std::move(outcome.value->file);
        // Clearing the loading reason is what lets selection answer; dispatches still wait for
        // verify.
        e.reason.reset();
        return Completion::stored;
    });
    return r ? *r : Completion::unusable;
}

}  // namespace gdt_import
