// The native Zanto user session, the login epoch and the practice-switch
// permit. The session id lives only here and in requests to the connector;
// no page ever sees it.
//
// Lock order where locks nest: practice-switch permit, GDT queue,
// STORE_LOCK, pending device tokens, CHART_SESSION. CHART_SESSION is held
// only for short copies, never across a network wait.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/command.hpp"
#include "platform/guarded.hpp"

namespace connector {

// One signed-in Zanto user: the practice (user group), the copy of the
// connection token the session was obtained with, and the connector's
// session id. Both secrets are wiped when a copy goes away.
struct ChartSession {
    std::string groupId;
    std::string token;
    std::string sessionId;

    ChartSession() = default;
    ChartSession(std::string group, std::string tok, std::string sid);
    ChartSession(const ChartSession&) = default;
    ChartSession(ChartSession&&) noexcept = default;
    ChartSession& operator=(const ChartSession&) = default;
    ChartSession& operator=(ChartSession&&) noexcept = default;
    ~ChartSession();

    bool operator==(const ChartSession& o) const {
        return groupId == o.groupId && token == o.token && sessionId == o.sessionId;
    }
};

// Raised by 1 on connect, LAN move, disconnect, logout and at the start of
// every login, switch and site selection; never goes back. A session change
// counts only if the value it captured is still current.
extern std::atomic<uint64_t> LOGIN_EPOCH;
uint64_t login_epoch();
// Raises the epoch and answers the raised value.
uint64_t raise_login_epoch();

extern platform::Guarded<std::optional<ChartSession>> CHART_SESSION;

// Texts of this module.
inline constexpr std::string_view kSessionLocked = "Zanto-Sitzung gesperrt.";
inline constexpr std::string_view kSessionInvalid = "Zanto-Sitzung ungültig.";
inline constexpr std::string_view kConnectionGone = "Verbindung geändert.";
inline constexpr std::string_view kConnectionChanged = "Verbindung geändert. Erneut anmelden.";
inline constexpr std::string_view kLoginAborted = "Anmeldung wurde abgebrochen. Erneut anmelden.";
inline constexpr std::string_view kSwitchBusy = "practice_switch_busy";
inline constexpr std::string_view kForgetFailed = "Verbindung konnte nicht vergessen werden.";

// The one permit that keeps session changes (login, switch, site selection,
// LAN move) and wallet management writes from running at once. It is only
// ever tried, never waited for: a taken permit means "practice_switch_busy".
class SwitchPermit {
public:
    SwitchPermit(SwitchPermit&& o) noexcept : held_(o.held_) { o.held_ = false; }
    SwitchPermit& operator=(SwitchPermit&&) = delete;
    SwitchPermit(const SwitchPermit&) = delete;
    ~SwitchPermit();

private:
    friend std::optional<SwitchPermit> try_switch_permit();
    SwitchPermit() : held_(true) {}
    bool held_;
};
std::optional<SwitchPermit> try_switch_permit();

// Clears the session. Error: "Zanto-Sitzung gesperrt.".
std::optional<std::string> clear_chart_session();

// What connect, LAN move, logout and disconnect do before anything else can
// fail: raise the epoch first (so whoever reads the session after the clear
// also sees the new epoch), then clear the session.
// Error: "Zanto-Sitzung gesperrt." (the epoch is raised all the same).
std::optional<std::string> forget_chart_session();

// A copy of the session, or nothing. Error (poisoned lock): nullopt outer.
std::optional<std::optional<ChartSession>> chart_session_snapshot();

// The session id to attach for a connection token: the session's id when a
// session exists whose token equals `token` (and, when `group` is given,
// whose group equals it). Outer nullopt: the lock is poisoned.
std::optional<std::optional<std::string>> session_id_for(std::string_view token,
                                                         std::optional<std::string_view> group = std::nullopt);

// True when the session still is exactly (token, sessionId) and the epoch is
// still `epoch`: a reply obtained with that session may be used. Checked
// under the session lock; false when the lock is poisoned.
bool session_unchanged(uint64_t epoch, std::string_view token, std::string_view session_id,
                       std::optional<std::string_view> group = std::nullopt);

// The parts of the stored connection that a session is tied to.
struct ConnectionIdentity {
    std::string endpoint;
    std::string token;
    ~ConnectionIdentity();
};
// A fresh read of the stored connection: none, the identity, or the store's
// own error text.
using StoredIdentity = std::variant<std::monostate, ConnectionIdentity, std::string>;
using StoredIdentityReader = std::function<StoredIdentity()>;

// Installs the session of a login, switch or site-selection reply when it is
// valid and nothing moved while the request ran. `sent_with` is the stored
// connection the request went out with, `expected_epoch` the epoch the caller
// raised when it started, `expected_group` the requested group (empty: any
// valid group, only a login passes that). `reread` reads the stored connection
// again. Answers the reply without `sessionId`, or the error text. The caller
// holds the switch permit.
platform::CommandResult store_chart_session_with(nlohmann::json reply, const ConnectionIdentity& sent_with,
                                                 uint64_t expected_epoch, std::string_view expected_group,
                                                 const StoredIdentityReader& reread);

// 1 to 128 characters of A-Z, a-z, 0-9 and "_" (plus "-" when allowed).
bool valid_scope_id(std::string_view id, bool allow_hyphen = false);
// Exactly 64 hexadecimal digits, either case.
bool valid_session_id(std::string_view id);

}  // namespace connector
