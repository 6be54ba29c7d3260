/*
 * Ties the two SMS requests to the current hand-off. guard_sms_request runs before a request
 * leaves and returns a ticket with the binding and revision; accept_sms_quote takes that ticket
 * with the quote's reply and remembers the quote id, which a later send must present.
 */
#include "gdt_import/handoff_guard.hpp"

namespace gdt_import {

bool is_guarded_sms_path(const std::string& path) { return path == kSmsQuotePath || path == kSmsSendPath; }

Result<DispatchTicket> guard_sms_request(const std::string& path, nlohmann::ordered_json& body,
                                         const Binding& binding, Queue& q) {
    using R = Result<DispatchTicket>;
    Result<Selection> sel = selection(binding, q);
    if (!sel) return R::fail(sel.error);
    Result<uint64_t> ticket = dispatch_ticket(binding, q);
    if (!ticket) return R::fail(ticket.error);
    // Selection and ticket come from separate queue calls, so a hand-off may arrive in between:
    // revision 7 followed by 8 stops the request.
    if (*ticket.value != sel.value->revision) return R::fail("gdt_event_changed");

    if (path == kSmsSendPath) {
        auto it = body.is_object() ? body.find("quoteId") : body.end();
        if (it == body.end() || !it->is_string()) return R::fail("gdt_patient_unverified");
        Status ready = quote_ready(binding, it->get<std::string>(), q);
        if (!ready) return R::fail(ready.error);
    } else {
        if (!body.is_object()) return R::fail("sms_input_invalid");
        // Erased first, so a number set by the page does not survive when no patient is pending.
        body.erase("gdtPatientNumber");
        if (sel.value->patient) body["gdtPatientNumber"] = *sel.value->patient;
    }
    return R::ok({binding, sel.value->revision});
}

Status accept_sms_quote(const DispatchTicket& ticket, const CurrentBinding& now, const nlohmann::json& reply,
                        Queue& q) {
    if (!now.error.empty()) return Status::fail(now.error);
    if (!now.binding || *now.binding != ticket.binding) return Status::fail("gdt_binding_changed");
    auto it = reply.is_object() ? reply.find("quoteId") : reply.end();
    if (it == reply.end() || !it->is_string()) return Status::fail("gdt_patient_unverified");
    return remember_quote(it->get<std::string>(), ticket.binding, ticket.revision, q);
}

}  // namespace gdt_import
