// The page commands of a normal start: one line per command.
//
// To wire a body, edit only that command's line: replace `not_wired(n)` with
// a call of your module's function, reading the arguments through `a` by the
// keys declared on the same line (they are decoded and type-checked before
// the body runs), and `c.window` for the calling window's label. Include your
// module's header above. Example:
//   {"connector_status", T, {}, [](const C& c, const A& a) { return connector::connector_status(); }},
// Bodies answer platform::CommandResult and let no exception out. Task
// bodies (T) run on the worker pool; GUI bodies (G) on the GUI thread.
#include "avv_download/avv_download.hpp"
#include "connector/gateway.hpp"
#include "contracts/contracts.hpp"
#include "connector/pairing.hpp"
#include "connector/patient_context.hpp"
#include "connector/session_commands.hpp"
#include "connector/status.hpp"
#include "gdt_import/commands.hpp"
#include "lan_discovery/commands.hpp"
#include "lib/shell_commands.hpp"
#include "linux_desktop_app/running_app.hpp"
#include "shell/app.hpp"
#include "taskbar/taskbar.hpp"
#include "wallet/checkout.hpp"
#include "shell/dispatcher.hpp"

namespace shell {
namespace {

using C = CallContext;
using A = Args;
using R = platform::CommandResult;
// A body marked G runs inside dispatch, and its answer is given before dispatch returns. The
// window handles no other event meanwhile, so this mark suits short work and work that has to
// happen on the GUI thread.
constexpr Runs G = Runs::gui;
// A body marked T gets the call moved into a worker task, and the page's promise stays open until
// the body ends. It can run at the same time as GUI code and other tasks, so state it shares with
// them needs its own lock, and GUI work has to be handed to the GUI thread.
constexpr Runs T = Runs::task;

// The keys in a row and the keys its body reads must agree, in spelling and in kind: str, flag and
// u64 read without a null test and rely on decode_error having checked the declared key. Optional
// ones can be absent: connect_connector with only {"id":"a"} runs with trustConfirmed false and no
// replaceCertificate, and connector_request without "data" gets an empty optional. A password
// belongs in secret_str, which has it overwritten after the body. Names must be unique, since the
// first match wins. The lambdas capture nothing, because Body is a plain function pointer.
const Command kCommands[] = {
    {"queue_sms", G, {str("recipient"), str("message")}, [](const C&, const A&) { return lib::queue_sms(); }},
    {"desktop_status", G, {}, [](const C&, const A&) { return lib::desktop_status(); }},
    {"set_desktop_mode", G, {flag("dashboard")}, [](const C&, const A& a) { return lib::set_desktop_mode(a.flag("dashboard")); }},
    {"fhir_deep_link_status", G, {}, [](const C&, const A&) { return lib::fhir_deep_link_disabled(); }},
    {"fhir_read_context", T, {}, [](const C&, const A&) { return lib::fhir_deep_link_disabled(); }},
    {"linux_desktop_status", G, {}, [](const C& c, const A&) { return linux_desktop_app::linux_desktop_status(linux_desktop_app::running_app(), c.window); }},
    {"linux_desktop_continue", G, {}, [](const C& c, const A&) { return linux_desktop_app::linux_desktop_continue(linux_desktop_app::running_app(), c.window); }},
    {"linux_desktop_install", T, {}, [](const C& c, const A&) { return linux_desktop_app::linux_desktop_install(linux_desktop_app::running_app(), c.window); }},
    {"taskbar_status", T, {}, [](const C& c, const A&) { return taskbar::taskbar_status(c.window, config_dir()); }},
    {"taskbar_pin", T, {}, [](const C& c, const A&) { return taskbar::taskbar_pin(c.window, config_dir()); }},
    {"taskbar_dismiss", T, {}, [](const C& c, const A&) { return taskbar::taskbar_dismiss(c.window, config_dir()); }},
    {"open_stripe_checkout", G, {str("url")}, [](const C&, const A& a) { return wallet::open_stripe_checkout(a.str("url")); }},
    {"connector_status", T, {}, [](const C&, const A&) { return connector::connector_status(); }},
    {"import_connector", T, {}, [](const C&, const A&) { return connector::import_connector(); }},
    {"connect_connector", T, {str("id"), opt_flag("trustConfirmed"), opt_str("replaceCertificate")}, [](const C&, const A& a) { return connector::connect_connector(a.str("id"), a.opt_flag("trustConfirmed").value_or(false), a.opt_str("replaceCertificate")); }},
    {"discover_connector_at", T, {str("address")}, [](const C&, const A& a) { return lan_discovery::discover_connector_at(a.str("address")); }},
    {"discover_connectors", T, {}, [](const C&, const A&) { return lan_discovery::discover_connectors(); }},
    {"chart_status", T, {str("groupId"), flag("logout")}, [](const C&, const A& a) { return connector::chart_status(a.str("groupId"), a.flag("logout")); }},
    {"chart_select_site", T, {str("groupId"), str("siteId")}, [](const C&, const A& a) { return connector::chart_select_site(a.str("groupId"), a.str("siteId")); }},
    {"chart_switch", T, {str("groupId")}, [](const C&, const A& a) { return connector::chart_switch(a.str("groupId")); }},
    {"chart_login", T, {str("groupId"), str("username"), secret_str("password")}, [](const C&, const A& a) { return connector::chart_login(a.str("groupId"), a.str("username"), a.str("password")); }},
    {"connector_request", T, {str("path"), any("data")}, [](const C&, const A& a) { return connector::connector_request(a.str("path"), a.any("data")); }},
    {"disconnect_connector", G, {}, [](const C&, const A&) { return connector::disconnect_connector(); }},
    {"patient_context", T, {str("groupId"), opt_str("mailPatientId")}, [](const C&, const A& a) { return connector::patient_context(a.str("groupId"), a.opt_str("mailPatientId")); }},
    {"configure_gdt_launch", T, {}, [](const C&, const A&) { return connector::configure_gdt_launch(); }},
    {"gdt_status", G, {}, [](const C&, const A&) { return gdt_import::gdt_status_command(); }},
    {"gdt_clear", G, {}, [](const C&, const A&) { return gdt_import::gdt_clear_command(); }},
    {"consume_gdt_import", G, {str("groupId"), u64("revision")}, [](const C&, const A& a) { return connector::consume_gdt_import(a.str("groupId"), a.u64("revision")); }},
    {"save_avv_pdf", T, {str("base64"), str("sha256")}, [](const C&, const A& a) { return avv_download::save_avv_pdf(a.str("base64"), a.str("sha256")); }},
    {"save_contract_pdf", T, {str("url"), str("sha256")}, [](const C&, const A& a) { return contracts::save_contract_pdf(a.str("url"), a.str("sha256")); }},
    {"open_contract_document", G, {str("url")}, [](const C&, const A& a) { return contracts::open_contract_document(a.str("url")); }},
};

}  // namespace

// The span takes its length from the array, so a new row needs no count to be updated. It points
// at static storage, which matters because a running task keeps a pointer to its row after
// dispatch has returned; a table built on the stack would not do.
std::span<const Command> command_table() { return kCommands; }

}  // namespace shell
