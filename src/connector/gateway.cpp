#include "connector/gateway.hpp"

#include "connector/allowlist.hpp"
#include "connector/binding.hpp"
#include "connector/client.hpp"
#include "connector/errors.hpp"
#include "connector/gateway_rules.hpp"
#include "connector/lan_reply.hpp"
#include "connector/session.hpp"
#include "connector/session_commands.hpp"
#include "connector/store.hpp"
#include "gdt_import/handoff_guard.hpp"
#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"

namespace connector {
namespace {

constexpr std::string_view kTooLarge = "Anfrage zu groß.";
constexpr std::string_view kNoConnection = "Bitte zuerst einen Velquaris-Server verbinden.";
constexpr std::string_view kAddressInvalid = "Serveradresse ungültig.";
constexpr std::string_view kSmtpLocalOnly =
    "SMTP-Passwort bitte direkt am Server über die lokale Verbindung hinterlegen.";
constexpr std::string_view kUnreachable = "Gespeicherter Server nicht erreichbar. Server und Verbindung prüfen.";
constexpr std::string_view kSessionHeader = "X-KELVO-User-Session";

// Strings that held a secret are overwritten before their memory is freed.
struct Wiped {
    std::string value;
    ~Wiped() { platform::wipe(value); }
};

// The SMTP password may only travel encrypted, or to the connector on this
// machine. nullopt: allowed.
std::optional<std::string_view> smtp_password_refusal(const nlohmann::ordered_json* data, const std::string& endpoint) {
    if (!data || !data->is_object()) return std::nullopt;
    auto it = data->find("password");
    if (it == data->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    auto url = platform::parse_url(endpoint);
    if (!url) return kAddressInvalid;
    if (url->scheme == "https") return std::nullopt;
    if (url->host == "127.0.0.1" || url->host == "[::1]" || url->host == "::1") return std::nullopt;
    return kSmtpLocalOnly;
}

// A lost or unreadable reply: the path's outcome code where a write may have
// happened, else `otherwise`.
GatewayReply lost(const PathRule& rule, std::string_view otherwise) {
    return GatewayReply::fail(rule.outcome_unknown.empty() ? otherwise : rule.outcome_unknown);
}

// The request; `given` is a connection the caller has just read, else the
// stored one is read here (after the body checks, so their answers come first).
GatewayReply perform(std::string_view path, const std::optional<nlohmann::ordered_json>& data,
                     const Connection* given) {
    const bool has_data = data.has_value();
    const PathRule rule = path_rule(path, has_data);
    const bool mail_patient_context =
        rule.mail_patient_context && data->is_object() && data->contains("mailPatientId");

    // 1. Wallet management writes are serialised with session changes.
    std::optional<SwitchPermit> permit;
    if (rule.switch_permit) {
        auto taken = try_switch_permit();
        if (!taken) return GatewayReply::fail(kSwitchBusy);
        permit.emplace(std::move(*taken));
    }

    // 2. The body, limited before anything else is read.
    // The page's value is used as it is; only the SMS quote gets a changed copy.
    const nlohmann::ordered_json* body = data ? &*data : nullptr;
    std::optional<nlohmann::ordered_json> guarded_body;
    Wiped body_text;
    if (body) {
        try {
            body_text.value = platform::dump_secret(*body);
        } catch (const nlohmann::json::exception&) {
            return GatewayReply::fail(kRequestRefused);  // not UTF-8: cannot be sent as JSON
        }
        if (body_text.value.size() > kMaxRequestBody) return GatewayReply::fail(kTooLarge);
    }

    // 3. The stored connection.
    std::optional<Connection> read;
    if (!given) {
        auto required = require_connection(kNoConnection);
        if (!required) return GatewayReply::fail(required.error);
        read = std::move(required.value);
    }
    const Connection& connection = given ? *given : *read;

    // 4. SMTP password only over HTTPS or to this machine.
    if (rule.smtp_secret)
        if (auto refusal = smtp_password_refusal(body, connection.endpoint)) return GatewayReply::fail(*refusal);

    // 5. The SMS hand-off: the quote carries the handed-over patient, a send
    // only a quote remembered under the same binding and revision.
    std::optional<gdt_import::DispatchTicket> ticket;
    if (rule.gdt_binding) {
        auto group = CHART_SESSION.with([](std::optional<ChartSession>& s) -> std::optional<std::string> {
            if (!s) return std::nullopt;
            return s->groupId;
        });
        if (!group || !*group) return GatewayReply::fail(kSessionRequired);
        Binding binding = context_binding(**group);
        if (!binding.ok()) return GatewayReply::fail(binding.error);
        guarded_body = body ? *body : nlohmann::ordered_json();
        auto guard = gdt_import::guard_sms_request(std::string(path), *guarded_body, *binding);
        if (!guard) return GatewayReply::fail(guard.error);
        ticket = *guard.value;
        platform::wipe(body_text.value);
        body_text.value = platform::dump_secret(*guarded_body);
    }

    // 6. User-scoped paths need the session of this connection.
    std::optional<Wiped> session_id;
    if (requires_user(path)) {
        auto sid = session_id_for(connection.token);
        if (!sid) return GatewayReply::fail(kSessionLocked);
        if (!*sid) return GatewayReply::fail(kSignIn);
        session_id = Wiped{std::move(**sid)};
    }

    // 7. The pinned client of the stored connection (stored() checked it).
    auto made = checked_connection_http(connection);
    if (!made) return made.failure();
    const auto& client = *made;

    // 8.-9. The request, with the session where the connector accepts one.
    platform::http::Request request;
    request.method = has_data ? "POST" : "GET";
    request.url = std::string(path);
    if (!session_id && !withholds_session_header(path) &&
        (connection.enrolled_device || path == "/v1/zanto/practice")) {
        auto sid = session_id_for(connection.token);
        if (!sid) return GatewayReply::fail(kSessionLocked);
        if (*sid) session_id = Wiped{std::move(**sid)};
    }

    // 10. The epoch the reply is checked against.
    const uint64_t epoch = login_epoch();
    if (session_id) request.headers.emplace_back(std::string(kSessionHeader), session_id->value);

    // 11.-12. Time-out, token, send.
    request.timeout_ms = request_timeout_ms(path);
    request.max_body = kMaxReplyBody;
    request.headers.emplace_back("Authorization", bearer(connection.token));
    if (has_data) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = std::move(body_text.value);
    }
    // The client wipes the request's headers and body once sent.
    platform::http::Result result = client.send(std::move(request));

    // 13. No reply at all, or one past the bound: a write's outcome stays
    // open either way, since what the connector answered was not read.
    if (!result.ok()) {
        if (!rule.outcome_unknown.empty()) return GatewayReply::fail(rule.outcome_unknown);
        if (result.error == platform::http::Error::too_large) return GatewayReply::fail(kReplyTooLarge);
        return GatewayReply::fail(kUnreachable);
    }

    const long status = result.response.status;
    if (!success_status(status)) {
        // 15. Error replies.
        auto code = reply_code(result.response.body);
        return GatewayReply::fail(
            map_error_reply(path, mail_patient_context, static_cast<uint16_t>(status), code));
    }

    // 14. A successful reply.
    auto reply = platform::parse_strict(result.response.body);
    if (!reply) return lost(rule, kServerReplyInvalid);
    if (session_id && !session_unchanged(epoch, connection.token, session_id->value))
        return GatewayReply::fail(kSessionRequired);
    if (ticket && path == gdt_import::kSmsQuotePath && reply->is_object()) {
        auto available = reply->find("available");
        if (available != reply->end() && available->is_boolean() && available->get<bool>()) {
            auto accepted = gdt_import::accept_sms_quote(*ticket, gdt_binding(), *reply);
            if (!accepted) return GatewayReply::fail(accepted.error);
        }
    }
    return GatewayReply::ok(std::move(*reply));
}

}  // namespace

GatewayReply perform_request(std::string_view path, const std::optional<nlohmann::ordered_json>& data) {
    return perform(path, data, nullptr);
}

GatewayReply perform_request_on(const Connection& connection, std::string_view path,
                                const std::optional<nlohmann::ordered_json>& data) {
    return perform(path, data, &connection);
}

platform::CommandResult connector_request(const std::string& path, const std::optional<nlohmann::ordered_json>& data) {
    const bool has_data = data && !data->is_null();
    if (!permitted(path, has_data)) return platform::CommandResult::failure(std::string(kRequestRefused));
    GatewayReply reply = perform_request(path, has_data ? data : std::nullopt);
    if (!reply.ok()) return platform::CommandResult::failure(std::move(reply.error));
    return platform::CommandResult::success(platform::to_ordered(*reply.value));
}

}  // namespace connector
