// Turns a connector error reply (any status outside 200..299) into the one
// error text a command answers: a reply code passed on unchanged, a code or
// German sentence chosen here, or the family's fallback. Which codes pass
// depends on the family of the request's path; the pages translate the codes
// and show the sentences as they are, so both are an interface. Only the
// reply's "error" string is ever read; the body never reaches a page.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace connector {

// The reply code: the top-level "error" of a JSON object body when it is a
// string; nothing for any other body.
std::optional<std::string> reply_code(std::string_view body);

// The error text for a failed request. `mail_patient_context` is true for
// "/v1/zanto/patient-context" sent with a body object holding "mailPatientId".
std::string map_error_reply(std::string_view path, bool mail_patient_context, uint16_t status,
                            const std::optional<std::string>& code);

// Feature rules used by the table (and by nothing else).
std::string outlook_error(uint16_t status, const std::optional<std::string>& code);
std::string wallet_error(uint16_t status, std::string_view code);  // code empty when none
bool email_error_code(std::string_view code);
bool patient_selection_error(std::string_view code);
bool recall_mail_preflight_error(std::string_view path, std::string_view code);

}  // namespace connector
