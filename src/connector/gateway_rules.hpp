// Per-path rules of the request gateway, beside the allowlist of what a page
// may reach: what the gateway does for a path besides sending it (one row
// per path or family in gateway_rules.cpp), which paths need a signed-in
// Zanto user, and how long a request may take.
#pragma once

#include <optional>
#include <string_view>

namespace connector {

// What the gateway does for one request besides sending it with the token.
struct PathRule {
    // Waits for no login or practice switch while it runs (wallet management
    // writes): refused as busy when a switch holds the permit.
    bool switch_permit = false;
    // The SMS hand-off: the quote carries the handed-over patient, a send
    // only a quote remembered under the same binding and revision.
    bool gdt_binding = false;
    // A write with an SMTP password travels only over HTTPS or to this machine.
    bool smtp_secret = false;
    // A body naming `mailPatientId` reads error replies as the mail family.
    bool mail_patient_context = false;
    // Not empty: a reply that is lost or unreadable answers this code, since
    // the write may have happened (the page reconciles it; nothing resends).
    std::string_view outcome_unknown;
};

// The rule for a request: the rows whose path matches, for a write (`write`
// true) or a read.
PathRule path_rule(std::string_view path, bool write);

// False only for the paths a practice may use before any Zanto user signs in
// (practice profile, user list, status, logout, login); the query is ignored.
bool requires_user(std::string_view path);

// The Zanto status, logout and login requests deal with the session itself
// (status and logout name it in their body, login makes a new one), so they
// never carry the session header, not even from an enrolled device.
bool withholds_session_header(std::string_view path);

// 300 s for the batch paths of patient selection, recall SMS and recall
// e-mail, 90 s for the combined search; nothing for other paths.
std::optional<long> patient_selection_timeout(std::string_view path);

// The time-out of a request in milliseconds (30 s unless the path has its own).
long request_timeout_ms(std::string_view path);

}  // namespace connector
