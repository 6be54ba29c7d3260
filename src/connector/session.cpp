/*
 * Keeps the signed-in session, the login epoch and the practice-switch permit as process-wide
 * state, and decides whether a connector reply may still become the session. A caller raises the
 * epoch before its request and hands that value to store_chart_session_with afterwards, which
 * installs the session only if the epoch and the stored connection are still the same. Forgetting
 * a session raises the epoch before clearing, so a reply that arrives later is refused. Readers
 * get copies made under the session lock.
 */
#include "connector/session.hpp"

#include "platform/crypto.hpp"
#include "platform/json.hpp"

namespace connector {

std::atomic<uint64_t> LOGIN_EPOCH{0};
platform::Guarded<std::optional<ChartSession>> CHART_SESSION;

namespace {
// True while one live SwitchPermit holds the permit; set in try_switch_permit and reset by that
// permit's destructor.
std::atomic<bool> SWITCH_PERMIT_TAKEN{false};

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
}  // namespace

ChartSession::ChartSession(std::string group, std::string tok, std::string sid)
    : groupId(std::move(group)), token(std::move(tok)), sessionId(std::move(sid)) {}

ChartSession::~ChartSession() {
    platform::wipe(token);
    platform::wipe(sessionId);
}

ConnectionIdentity::~ConnectionIdentity() { platform::wipe(token); }

uint64_t login_epoch() { return LOGIN_EPOCH.load(std::memory_order_seq_cst); }

uint64_t raise_login_epoch() { return LOGIN_EPOCH.fetch_add(1, std::memory_order_seq_cst) + 1; }

SwitchPermit::~SwitchPermit() {
    // Moving a permit clears held_ in the source, so destroying the moved-from temporary on the
    // way out of try_switch_permit doesn't release the flag early.
    if (held_) SWITCH_PERMIT_TAKEN.store(false, std::memory_order_seq_cst);
}

std::optional<SwitchPermit> try_switch_permit() {
    bool expected = false;
    // Test and set are one atomic step: of two callers arriving together, one turns false into
    // true and the other gets nullopt at once.
    if (!SWITCH_PERMIT_TAKEN.compare_exchange_strong(expected, true, std::memory_order_seq_cst)) return std::nullopt;
    return SwitchPermit();
}

std::optional<std::string> clear_chart_session() {
    if (!CHART_SESSION.with([](std::optional<ChartSession>& s) { s.reset(); })) return std::string(kSessionLocked);
    return std::nullopt;
}

std::optional<std::string> forget_chart_session() {
    raise_login_epoch();
    return clear_chart_session();
}

std::optional<std::optional<ChartSession>> chart_session_snapshot() {
    return CHART_SESSION.with([](std::optional<ChartSession>& s) { return s; });
}

std::optional<std::optional<std::string>> session_id_for(std::string_view token,
                                                         std::optional<std::string_view> group) {
    // The inner nullopt covers no session, another token and another group alike; the lock's own
    // failure appears only as the outer nullopt.
    return CHART_SESSION.with([&](std::optional<ChartSession>& s) -> std::optional<std::string> {
        if (!s || s->token != token) return std::nullopt;
        if (group && s->groupId != *group) return std::nullopt;
        return s->sessionId;
    });
}

bool session_unchanged(uint64_t epoch, std::string_view token, std::string_view session_id,
                       std::optional<std::string_view> group) {
    auto same = CHART_SESSION.with([&](std::optional<ChartSession>& s) {
        // The epoch is compared as well, so a reply is refused after a new login or switch has
        // begun, even while the old session is still in place.
        if (login_epoch() != epoch || !s) return false;
        if (s->token != token || s->sessionId != session_id) return false;
        return !group || s->groupId == *group;
    });
    return same.value_or(false);
}

bool valid_scope_id(std::string_view id, bool allow_hyphen) {
    if (id.empty() || id.size() > 128) return false;
    for (char c : id) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                  (allow_hyphen && c == '-');
        if (!ok) return false;
    }
    return true;
}

bool valid_session_id(std::string_view id) {
    if (id.size() != 64) return false;
    for (char c : id)
        if (!is_hex(c)) return false;
    return true;
}

// Checks the reply's shape first, then the stored connection, then the epoch; until all three
// pass, the existing session stays untouched.
platform::CommandResult store_chart_session_with(nlohmann::json reply, const ConnectionIdentity& sent_with,
                                                 uint64_t expected_epoch, std::string_view expected_group,
                                                 const StoredIdentityReader& reread) {
    // Whatever happens below, the session id in the reply is wiped before
    // the reply's memory goes back to the allocator.
    struct WipeSessionId {
        nlohmann::json& reply;
        ~WipeSessionId() {
            if (reply.is_object()) {
                auto it = reply.find("sessionId");
                if (it != reply.end() && it->is_string()) platform::wipe(it->get_ref<std::string&>());
            }
        }
    } wipe_guard{reply};

    const auto fail = [](std::string_view text) { return platform::CommandResult::failure(std::string(text)); };
    if (!reply.is_object()) return fail(kSessionInvalid);

    auto sid = reply.find("sessionId");
    if (sid == reply.end() || !sid->is_string() || !valid_session_id(sid->get_ref<const std::string&>()))
        return fail(kSessionInvalid);

    auto actor = reply.find("actor");
    if (actor == reply.end() || !actor->is_object()) return fail(kSessionInvalid);
    auto group = actor->find("groupId");
    if (group == actor->end() || !group->is_string()) return fail(kSessionInvalid);
    const std::string& group_id = group->get_ref<const std::string&>();
    if (!valid_scope_id(group_id)) return fail(kSessionInvalid);
    // A reply for another practice than the one requested is refused, even if its session id is
    // well formed.
    if (!expected_group.empty() && group_id != expected_group) return fail(kSessionInvalid);

    auto auth = reply.find("authenticated");
    if (auth == reply.end() || !auth->is_boolean() || !auth->get<bool>()) return fail(kSessionInvalid);

    // The connection must still be the one the request went out with.
    StoredIdentity now = reread();
    if (auto* error = std::get_if<std::string>(&now)) return platform::CommandResult::failure(*error);
    if (std::holds_alternative<std::monostate>(now)) return fail(kConnectionGone);
    const auto& current = std::get<ConnectionIdentity>(now);
    if (current.endpoint != sent_with.endpoint || current.token != sent_with.token) return fail(kConnectionChanged);

    enum class Outcome { Stored, Aborted };
    auto outcome = CHART_SESSION.with([&](std::optional<ChartSession>& s) {
        // Checked under the same lock as the store. With expected epoch 7, a logout that raised it
        // to 8 beforehand gives Aborted; one that raises it just afterwards still has its clear to
        // run, which removes the session stored here.
        if (login_epoch() != expected_epoch) return Outcome::Aborted;
        s.emplace(group_id, sent_with.token, sid->get<std::string>());
        return Outcome::Stored;
    });
    if (!outcome) return fail(kSessionLocked);
    if (*outcome == Outcome::Aborted) return fail(kLoginAborted);

    // Erasing alone would free the string with the id still in its memory, so it is overwritten
    // first.
    platform::wipe(sid->get_ref<std::string&>());
    reply.erase("sessionId");
    return platform::CommandResult::success(platform::to_ordered(reply));
}

}  // namespace connector
