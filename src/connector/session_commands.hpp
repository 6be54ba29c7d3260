// The commands that create, check, switch and end the Zanto session, and the
// session-related reads of the stored connection. No reply that reaches a
// page carries the session id; the login password lives only for its request.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "connector/binding.hpp"
#include "connector/connection.hpp"
#include "connector/session.hpp"
#include "gdt_import/queue.hpp"
#include "platform/command.hpp"

namespace connector {

// The stored connection as the session sees it (fresh read under STORE_LOCK).
StoredIdentity stored_identity();

// Installs the session of a login, switch or site-selection reply (see
// store_chart_session_with), re-reading the stored connection.
platform::CommandResult store_chart_session(nlohmann::json reply, const Connection& sent_with, uint64_t expected_epoch,
                                            std::string_view expected_group);

// Forgets the session and deletes the stored connection. The epoch is raised
// and the session cleared before anything else can fail.
platform::CommandResult disconnect_connector();

// The binding for a group / for the current session, from the stored
// connection and this workstation's station.
Binding context_binding(std::string_view group);
std::optional<Binding> current_context_binding();
// The same as the hand-off takes it: unbound without a session.
gdt_import::CurrentBinding gdt_binding();

platform::CommandResult chart_status(const std::string& group_id, bool logout);
platform::CommandResult chart_switch(const std::string& group_id);
platform::CommandResult chart_select_site(const std::string& group_id, const std::string& site_id);
// `password` is wiped before the command returns.
platform::CommandResult chart_login(const std::string& group_id, const std::string& username, std::string password);

}  // namespace connector
