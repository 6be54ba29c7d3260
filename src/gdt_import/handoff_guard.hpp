// The hand-off guard of the request gateway for the two SMS paths: a quote
// carries the handed-over patient (never one the page chose), and a send
// only uses a quote remembered under the same binding and revision.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "gdt_import/queue.hpp"

namespace gdt_import {

inline constexpr const char* kSmsQuotePath = "/v1/zanto/sms/quote";
inline constexpr const char* kSmsSendPath = "/v1/zanto/sms/send";

// True for the paths the guard applies to (exact match, no query).
bool is_guarded_sms_path(const std::string& path);

// What a guarded request was let through under; kept for its reply.
struct DispatchTicket {
    Binding binding;
    uint64_t revision = 0;
};

// Before a guarded request leaves, with the binding of the signed-in
// session's group. For a quote, `body` (must be an object, else
// "sms_input_invalid") gets "gdtPatientNumber" replaced by the pending
// patient or removed; for a send its "quoteId" must be a remembered quote.
// Errors: the queue's codes, "gdt_event_changed", "gdt_patient_unverified".
Result<DispatchTicket> guard_sms_request(const std::string& path, nlohmann::ordered_json& body,
                                         const Binding& binding, Queue& q = QUEUE);

// After a quote reply whose "available" is true: the binding must not have
// moved (`now` is the binding computed after the reply) and the reply's
// "quoteId" is remembered for the send that follows.
Status accept_sms_quote(const DispatchTicket& ticket, const CurrentBinding& now, const nlohmann::json& reply,
                        Queue& q = QUEUE);

}  // namespace gdt_import
