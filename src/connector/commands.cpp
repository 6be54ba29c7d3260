/*
 * Binds the names a page can call to the functions that do the work. Each row holds a command
 * name, the arguments it declares and a small handler that reads those arguments by name and
 * forwards them. No logic or state lives here beyond the default for an absent flag.
 */
#include "connector/commands.hpp"

#include "connector/discovery_commands.hpp"
#include "connector/gateway.hpp"
#include "connector/pairing.hpp"
#include "connector/patient_context.hpp"
#include "connector/session_commands.hpp"
#include "connector/status.hpp"

namespace connector {
namespace {

using namespace shell;
using namespace shell::rows;

// The name in an argument declaration and the one its handler reads must stay identical, as they
// are separate string literals that the compiler does not compare. In connect_connector an absent
// trustConfirmed becomes false, so trust is confirmed only when the page says so, while
// replaceCertificate is passed on still optional. The password is declared with secret_str but
// read with a.str like other text.
const Command kRows[] = {
    {"connector_status", T, {}, [](const C&, const A&) { return connector_status(); }},
    {"import_connector", T, {}, [](const C&, const A&) { return import_connector(); }},
    {"connect_connector", T, {str("id"), opt_flag("trustConfirmed"), opt_str("replaceCertificate")}, [](const C&, const A& a) { return connect_connector(a.str("id"), a.opt_flag("trustConfirmed").value_or(false), a.opt_str("replaceCertificate")); }},
    {"discover_connector_at", T, {str("address")}, [](const C&, const A& a) { return discover_connector_at(a.str("address")); }},
    {"discover_connectors", T, {}, [](const C&, const A&) { return discover_connectors(); }},
    {"chart_status", T, {str("groupId"), flag("logout")}, [](const C&, const A& a) { return chart_status(a.str("groupId"), a.flag("logout")); }},
    {"chart_select_site", T, {str("groupId"), str("siteId")}, [](const C&, const A& a) { return chart_select_site(a.str("groupId"), a.str("siteId")); }},
    {"chart_switch", T, {str("groupId")}, [](const C&, const A& a) { return chart_switch(a.str("groupId")); }},
    {"chart_login", T, {str("groupId"), str("username"), secret_str("password")}, [](const C&, const A& a) { return chart_login(a.str("groupId"), a.str("username"), a.str("password")); }},
    {"connector_request", T, {str("path"), any("data")}, [](const C&, const A& a) { return connector_request(a.str("path"), a.any("data")); }},
    {"disconnect_connector", G, {}, [](const C&, const A&) { return disconnect_connector(); }},
    {"patient_context", T, {str("groupId"), opt_str("mailPatientId")}, [](const C&, const A& a) { return patient_context(a.str("groupId"), a.opt_str("mailPatientId")); }},
    {"configure_gdt_launch", T, {}, [](const C&, const A&) { return configure_gdt_launch(); }},
    {"consume_gdt_import", G, {str("groupId"), u64("revision")}, [](const C&, const A& a) { return consume_gdt_import(a.str("groupId"), a.u64("revision")); }},
};

}  // namespace

// kRows has static storage, so it outlives whatever the caller builds from it.
shell::CommandRows command_rows() { return kRows; }

}  // namespace connector
