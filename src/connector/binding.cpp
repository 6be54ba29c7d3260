/*
 * Builds a digest over the login epoch, the stored connection, the chart session and the local
 * stations, so that a change in one of them gives a different text. current_context_binding_with()
 * takes the group from the session and hands it to context_binding_with(), which gathers the
 * inputs, stops at the first that fails and passes them to binding_digest(). The session is shared
 * state behind CHART_SESSION and is copied out under its lock, so the digest is computed without
 * holding it.
 */
#include "connector/binding.hpp"

#include "connector/connection.hpp"
#include "platform/crypto.hpp"

namespace connector {
namespace {
constexpr std::string_view kNotConnected = "Bitte zuerst den Server verbinden.";
constexpr std::string_view kGdtStateUnavailable = "gdt_state_unavailable";

// The most a string literal of `s` can take (every byte as \u00xx).
size_t json_string_bound(std::string_view s) { return 6 * s.size() + 2; }

// Appends to the caller's buffer instead of returning a string, so that a secret passes through no
// temporary that would be freed unwiped.
void append_json_string(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        // Without the cast, a UTF-8 byte of 0x80 or above would be negative where char is signed,
        // pass the test for control characters and index hex out of range.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 15]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

}  // namespace

std::string binding_json_string(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    append_json_string(out, s);
    return out;
}

std::string binding_digest(uint64_t epoch, std::string_view endpoint, std::string_view token,
                           const ChartSession& session, const std::vector<station::Station>& stations) {
    std::string records = "[";
    for (size_t i = 0; i < stations.size(); ++i) {
        if (i) records += ",";
        // Key order and the absence of spaces are part of the hashed text, so changing either
        // changes every digest. The order of the stations counts as well.
        records += "{\"id\":" + binding_json_string(stations[i].id) +
                   ",\"name\":" + binding_json_string(stations[i].name) +
                   ",\"server\":" + binding_json_string(stations[i].server) + "}";
    }
    records += "]";
    // The text holds the token and the session id: written into one buffer
    // sized for the longest it can get, so no outgrown copy and no
    // temporary piece is freed unwiped.
    std::string text;
    // The 32 covers what the string bounds leave out: up to 20 digits of the epoch and 10 brackets
    // and commas.
    text.reserve(32 + json_string_bound(endpoint) + json_string_bound(token) + json_string_bound(session.groupId) +
                 json_string_bound(session.token) + json_string_bound(session.sessionId) +
                 json_string_bound(records));
    text.append("[").append(std::to_string(epoch)).append(",");
    append_json_string(text, endpoint);
    text.append(",");
    append_json_string(text, token);
    text.append(",[");
    append_json_string(text, session.groupId);
    text.append(",");
    append_json_string(text, session.token);
    text.append(",");
    append_json_string(text, session.sessionId);
    text.append("],");
    // The station list goes in as a string literal, not as a nested array, so its quotes are
    // escaped a second time. With epoch 3 and no stations the text ends in "[]" with its quotes,
    // after starting with [3,
    append_json_string(text, records);
    text.append("]");
    std::string digest = platform::sha256_hex(text);
    platform::wipe(text);  // holds the token and the session id
    return digest;
}

Binding context_binding_with(std::string_view group, const StoredIdentityReader& stored,
                             const StationReader& stations) {
    StoredIdentity read = stored();
    if (auto* error = std::get_if<std::string>(&read)) return platform::Error{*error};
    if (std::holds_alternative<std::monostate>(read)) return platform::Error{std::string(kNotConnected)};
    const auto& connection = std::get<ConnectionIdentity>(read);

    auto session = CHART_SESSION.with([&](std::optional<ChartSession>& s) -> std::optional<ChartSession> {
        // A session for another group, or one made with a different connection token, counts as no
        // login, and the caller gets kSignIn.
        if (!s || s->groupId != group || s->token != connection.token) return std::nullopt;
        return *s;
    });
    // The outer level tells whether the lock could be used, the inner one whether a matching
    // session was found; hence the double dereference below.
    if (!session) return platform::Error{std::string(kSessionLocked)};
    if (!*session) return platform::Error{std::string(kSignIn)};

    station::Stations local = stations();
    if (!local.ok()) return platform::Error{local.error};

    // The epoch is read last, right before the text is built.
    uint64_t epoch = login_epoch();
    return binding_digest(epoch, connection.endpoint, connection.token, **session, *local);
}

std::optional<Binding> current_context_binding_with(const StoredIdentityReader& stored,
                                                    const StationReader& stations) {
    auto group = CHART_SESSION.with([](std::optional<ChartSession>& s) -> std::optional<std::string> {
        if (!s) return std::nullopt;
        return s->groupId;
    });
    if (!group) return Binding::fail(std::string(kGdtStateUnavailable));
    if (!*group) return std::nullopt;
    // The lock is released between the two reads. If the session changes to another group in that
    // gap, context_binding_with() finds a mismatch and answers kSignIn.
    return context_binding_with(**group, stored, stations);
}

}  // namespace connector
