/*
 * Links a patient handed over through the GDT queue with the patient context the connector
 * reports, and sets up the program start for that hand-off. The commands read the practice binding
 * before they act and again afterwards, and fail if it changed, because a request takes time in
 * which the user may switch practice. patient_context_with also pins the queue revision and checks
 * station, patient number and mail selection before it relays the reply. The logic takes its
 * surroundings through HandoffDeps; handoff_deps fills in the real ones for the page commands at
 * the end.
 */
#include "connector/patient_context.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "connector/session_commands.hpp"
#include "platform/executable.hpp"
#include "platform/json.hpp"

namespace connector {
namespace {

using gdt_import::Result;
using gdt_import::Status;
using platform::CommandResult;
using nlohmann::json;

// Only a real JSON true counts. A missing key, the number 1 or the string "true" reads as false,
// so a malformed reply never passes as a confirmation.
bool is_true(const json& reply, const char* key) {
    auto it = reply.find(key);
    return it != reply.end() && it->is_boolean() && it->get<bool>();
}

// Returns null for a value that is not an object, so nested lookups can be chained on a reply of
// any shape. The pointer refers into `j` and must not outlive it.
const json* member(const json& j, const char* key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

// Decodes each sequence and checks the code point too, not just the bit patterns. An empty text is
// valid.
bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The lead byte gives the length, and 0 marks a byte that cannot start a sequence. For C3
        // A4, C3 >> 5 is 6, so n is 2; the lead leaves 3, and (3 << 6) | 0x24 gives 0xE4.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (size_t k = 1; k < n; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d >> 6) != 0x2) return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Refuses overlong forms, surrogates and values above 0x10FFFF. C0 80 has the right bit
        // pattern but decodes to 0, which is below 0x80 and therefore not allowed in two bytes.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return true;
}

// Folds only A-Z, independent of the locale; bytes of multi-byte characters must match exactly.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        auto l = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
        if (l(static_cast<unsigned char>(a[i])) != l(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
}

// Whether the reply's workstation is one of those sent.
bool station_was_sent(const json& reply, const std::vector<station::Station>& sent) {
    const json* st = member(reply, "station");
    if (!st || !st->is_object()) return false;
    const json* id = member(*st, "id");
    const json* name = member(*st, "name");
    if (!id || !name) return false;
    for (const auto& s : sent)
        if (*id == json(s.id) && *name == json(s.name)) return true;
    return false;
}

}  // namespace

// Accepts 1 to 128 ASCII letters, digits or underscores. Mail patient ids are held to the same
// rule.
bool valid_group_id(std::string_view s) {
    if (s.empty() || s.size() > 128) return false;
    for (char c : s) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<std::optional<std::string>> gdt_confirmed_number(const json& reply) {
    using R = Result<std::optional<std::string>>;
    // An unavailable context is no error here: it yields success without a number. An available
    // one must name its source, since a number from elsewhere would not confirm the hand-off.
    if (!is_true(reply, "available")) return R::ok(std::nullopt);
    const json* source = member(reply, "source");
    if (!source || *source != json("gdt_patient_number")) return R::fail("gdt_connector_update_required");
    const json* patient = member(reply, "patient");
    const json* number = patient ? member(*patient, "number") : nullptr;
    if (number && number->is_string()) return R::ok(number->get<std::string>());
    // An available reply without a text number also yields nothing, and the caller leaves the
    // judgement to gdt_import::verify.
    return R::ok(std::nullopt);
}

// Applies only to an available context. The patient, the mail selection and its single item must
// all refer to the requested patient, so that a reply about someone else is not used for a mail.
Status check_mail_patient_context(const json& reply, const std::string& mail_patient_id) {
    if (!is_true(reply, "available")) return Status();
    const json* patient = member(reply, "patient");
    const json* id = patient ? member(*patient, "id") : nullptr;
    if (!id || *id != json(mail_patient_id)) return Status::fail("combined_results_changed");
    const json* selection = member(reply, "mailSelection");
    const json* result_id = selection ? member(*selection, "resultId") : nullptr;
    // The prefix is 11 characters long, so "adhoc-mail:" on its own still passes, while a result
    // id of another kind is refused.
    if (!result_id || !result_id->is_string() || result_id->get<std::string>().size() < 11 ||
        result_id->get<std::string>().rfind("adhoc-mail:", 0) != 0)
        return Status::fail("adhoc_mail_connector_update_required");
    const json* items = member(*selection, "items");
    if (!items || !items->is_array() || items->size() != 1) return Status::fail("combined_results_changed");
    const json* item_id = member((*items)[0], "id");
    const json* revision = member((*items)[0], "revision");
    // The JSON library keeps signed and unsigned integers apart, so both are accepted as long as
    // the value is not negative. 0 passes; -1, 1.0 and "1" do not.
    bool revision_ok = revision && (revision->is_number_unsigned() ||
                                    (revision->is_number_integer() && revision->get<int64_t>() >= 0));
    if (!item_id || *item_id != json(mail_patient_id) || !revision_ok) return Status::fail("combined_results_changed");
    return Status();
}

// Having a ticket is not enough: it must carry the revision the caller started from, or the event
// has changed since.
Status require_mail_dispatch_ticket(const gdt_import::Binding& binding, uint64_t rev, gdt_import::Queue& q) {
    auto ticket = gdt_import::dispatch_ticket(binding, q);
    if (!ticket) return Status::fail(ticket.error);
    if (*ticket.value != rev) return Status::fail("gdt_event_changed");
    return Status();
}

CommandResult patient_context_with(const HandoffDeps& deps, const std::string& group_id,
                                   const std::optional<std::string>& mail_patient_id) {
    gdt_import::Queue& q = *deps.queue;
    if (!valid_group_id(group_id)) return CommandResult::failure("Praxisgruppe ungültig.");
    if (mail_patient_id && !valid_group_id(*mail_patient_id))
        return CommandResult::failure("combined_results_input_invalid");

    Binding b = deps.binding(group_id);
    if (!b.ok()) return CommandResult::failure(b.error);
    auto sel = gdt_import::selection(*b, q);
    if (!sel) return CommandResult::failure(sel.error);
    // The number sent and the checks after the reply all rest on this one snapshot of revision and
    // patient.
    const uint64_t rev = sel.value->revision;
    const std::optional<std::string> patient = sel.value->patient;

    station::Stations local = deps.stations();
    if (!local.ok()) return CommandResult::failure(local.error);

    // ordered_json keeps the order of insertion, so the keys are added alphabetically:
    // gdtPatientNumber, groupId, mailPatientId, stations. A new key belongs at its sorted place.
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    if (patient) body["gdtPatientNumber"] = *patient;
    body["groupId"] = group_id;
    if (mail_patient_id) {
        // Checked before the request, so a mail context without a matching ticket is not even
        // asked for, and again after the reply.
        Status ticket = require_mail_dispatch_ticket(*b, rev, q);
        if (!ticket) return CommandResult::failure(ticket.error);
        body["mailPatientId"] = *mail_patient_id;
    }
    body["stations"] = nlohmann::ordered_json::array();
    for (const auto& s : *local) body["stations"].push_back(station::to_json(s));

    GatewayReply reply = deps.post(kPatientContextPath, body);
    if (!reply.value) return CommandResult::failure(reply.error);
    json r = std::move(*reply.value);
    // Only an object can carry the hand-off state back.
    if (!r.is_object()) return CommandResult::failure(std::string(kServerReplyInvalid));

    // The reply answers for the binding and revision read above. If either changed while the
    // request ran, it may describe the previous patient or practice and is dropped.
    Binding again = deps.binding(group_id);
    if (!again.ok() || again.value != b.value) return CommandResult::failure("gdt_binding_changed");
    auto now_rev = gdt_import::revision(q);
    if (!now_rev) return CommandResult::failure(now_rev.error);
    if (*now_rev.value != rev) return CommandResult::failure("gdt_binding_changed");

    const bool available = is_true(r, "available");
    // An unavailable reply needs no station. An available one must name a workstation from the
    // list just sent, or it belongs to another session.
    if (available && !station_was_sent(r, *local)) return CommandResult::failure("station_session_changed");

    // Its keys (active, revision, verified) are in alphabetical order too.
    json gdt_state = json::object();
    // Without a handed-over patient there is nothing to confirm, so `verified` is left out rather
    // than set to false.
    if (!patient) {
        gdt_state["active"] = false;
        gdt_state["revision"] = rev;
    } else {
        auto confirmed = gdt_confirmed_number(r);
        if (!confirmed) return CommandResult::failure(confirmed.error);
        // Called for an unavailable reply too, then without a number; its failure ends the command
        // only when the context is available.
        Status verified = gdt_import::verify(rev, *b, *confirmed.value, q);
        if (available && !verified) return CommandResult::failure(verified.error);
        gdt_state["active"] = true;
        gdt_state["revision"] = rev;
        // An available context whose check failed has already returned, so true here means that
        // the number was verified.
        gdt_state["verified"] = available;
    }

    if (mail_patient_id) {
        // The ticket may have changed during the request, so it is compared with the same revision
        // once more before the mail selection is accepted.
        Status ticket = require_mail_dispatch_ticket(*b, rev, q);
        if (!ticket) return CommandResult::failure(ticket.error);
        Status fits = check_mail_patient_context(r, *mail_patient_id);
        if (!fits) return CommandResult::failure(fits.error);
    }

    // The relayed reply keeps its sorted keys; "gdt" replaces whatever the
    // connector may have put there.
    r["gdt"] = std::move(gdt_state);
    return CommandResult::success(platform::to_ordered(r));
}

CommandResult consume_gdt_import_with(const HandoffDeps& deps, const std::string& group_id, uint64_t revision) {
    if (!valid_group_id(group_id)) return CommandResult::failure("gdt_binding_changed");
    Binding b = deps.binding(group_id);
    if (!b.ok()) return CommandResult::failure(b.error);
    // Handed to consume so that the binding can be read afresh at that point instead of relying on
    // the value from before.
    auto still_bound = [&] {
        Binding now = deps.binding(group_id);
        return now.ok() && now.value == b.value;
    };
    auto consumed = gdt_import::consume(revision, *b, still_bound, *deps.queue);
    if (!consumed) return CommandResult::failure(consumed.error);
    // A practice change noticed only after consume still ends in gdt_binding_changed, so the page
    // does not take the result for the new practice.
    Binding after = deps.binding(group_id);
    if (!after.ok() || after.value != b.value) return CommandResult::failure("gdt_binding_changed");
    nlohmann::ordered_json out;
    out["consumed"] = true;
    out["revision"] = *consumed.value;
    return CommandResult::success(std::move(out));
}

// The AppImage path takes precedence, because the running executable of an AppImage lies in a
// temporary mount that is gone after exit.
std::optional<std::string> launch_program_path(const std::optional<std::string>& appimage) {
    if (appimage && !appimage->empty()) return *appimage;
    std::vector<char> buf(PATH_MAX + 1);
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    // readlink cuts a long path without reporting it. With a PATH_MAX of 4096 it may fill 4096
    // bytes, so a result of exactly 4096 could be cut and is refused; 4095 is accepted.
    if (n <= 0 || static_cast<size_t>(n) >= buf.size() - 1) return std::nullopt;
    return std::string(buf.data(), static_cast<size_t>(n));
}

CommandResult configure_gdt_launch_with(const HandoffDeps& deps) {
    const char* invalid = "gdt_launch_program_invalid";
    std::optional<std::string> program = deps.program_path();
    if (!program || program->empty() || !valid_utf8(*program)) return CommandResult::failure(invalid);
    // realpath also fails for a path that does not exist. The buffer it allocates belongs to the
    // caller, hence the copy and the free.
    char* resolved = realpath(program->c_str(), nullptr);
    if (!resolved) return CommandResult::failure(invalid);
    std::string canonical(resolved);
    std::free(resolved);
    // A program reached through a symbolic link or a relative path is not
    // what Zanto would start later.
    if (!valid_utf8(canonical) || !equal_ascii_nocase(canonical, *program)) return CommandResult::failure(invalid);

    auto group = deps.session_group();
    // The outer optional is empty when the session could not be read, the inner one when nobody is
    // signed in; both give the same answer.
    if (!group || !*group) return CommandResult::failure(std::string(kSessionRequired));
    Binding b = deps.binding(**group);
    if (!b.ok()) return CommandResult::failure(b.error);

    nlohmann::ordered_json body;
    // Sends the path as given; by the check above it can differ from the resolved one only in the
    // case of ASCII letters.
    body["program"] = *program;
    body["launcherVersion"] = 1;
    GatewayReply reply = deps.post(kGdtLaunchPath, body);
    if (!reply.value) return CommandResult::failure(reply.error);

    Binding again = deps.binding(**group);
    if (!again.ok()) return CommandResult::failure(again.error);
    if (again.value != b.value) return CommandResult::failure("gdt_binding_changed");
    // A reply alone is not enough: the connector must state that the launch is configured,
    // otherwise the page would report a setup nobody confirmed.
    if (!reply.value->is_object() || !is_true(*reply.value, "launchConfigured"))
        return CommandResult::failure("gdt_launch_unverified");
    return CommandResult::success(platform::to_ordered(*reply.value));
}

// Connects the hand-off logic to the live session, stations, gateway and the process-wide queue.
// The queue is held by pointer, so copies of the deps share it.
HandoffDeps handoff_deps() {
    HandoffDeps deps;
    deps.binding = [](std::string_view group) { return context_binding(group); };
    deps.stations = [] { return station::local(); };
    deps.post = [](const std::string& path, const nlohmann::ordered_json& body) { return perform_request(path, body); };
    deps.session_group = []() -> std::optional<std::optional<std::string>> {
        return CHART_SESSION.with([](std::optional<ChartSession>& s) -> std::optional<std::string> {
            if (!s) return std::nullopt;
            return s->groupId;
        });
    };
    deps.program_path = [] { return launch_program_path(platform::running_appimage_path()); };
    deps.queue = &gdt_import::QUEUE;
    return deps;
}

CommandResult patient_context(const std::string& group_id, const std::optional<std::string>& mail_patient_id) {
    return patient_context_with(handoff_deps(), group_id, mail_patient_id);
}

CommandResult consume_gdt_import(const std::string& group_id, uint64_t revision) {
    return consume_gdt_import_with(handoff_deps(), group_id, revision);
}

CommandResult configure_gdt_launch() { return configure_gdt_launch_with(handoff_deps()); }

}  // namespace connector
