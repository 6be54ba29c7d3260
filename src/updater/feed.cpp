/*
 * Asks one origin for its update manifest and turns the answer into no update, an offer or an
 * error. check_update_origin() sends the request through the configured fetch function and settles
 * transport failures, status 204 and other statuses itself; the rest goes to parse_feed(). There
 * the version and optional fields are validated first, then the version is compared, and only a
 * newer one has its package entry examined.
 */
#include "updater/feed.hpp"

#include "platform/json.hpp"

namespace updater {
namespace {

CheckResult error(std::string detail, FetchError request_error = FetchError::none) {
    CheckResult r;
    r.outcome = CheckOutcome::error;
    r.request_error = request_error;
    r.detail = std::move(detail);
    return r;
}

bool digits(std::string_view s, size_t pos, size_t n) {
    if (pos + n > s.size()) return false;
    for (size_t i = pos; i < pos + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// RFC 3339 date-time: YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM).
bool rfc3339(std::string_view s) {
    // The length test comes before the fixed positions are indexed. 20 is the shortest valid form,
    // "2024-01-31T10:20:30Z".
    if (!digits(s, 0, 4) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2) ||
        (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2) || s[13] != ':' || !digits(s, 14, 2) ||
        s[16] != ':' || !digits(s, 17, 2))
        return false;
    auto num = [&](size_t p) { return (s[p] - '0') * 10 + (s[p + 1] - '0'); };
    // Second 60 is allowed because RFC 3339 permits leap seconds.
    if (num(5) < 1 || num(5) > 12 || num(8) < 1 || num(8) > 31 || num(11) > 23 || num(14) > 59 || num(17) > 60)
        return false;
    size_t p = 19;
    if (p < s.size() && s[p] == '.') {
        size_t q = p + 1;
        while (q < s.size() && s[q] >= '0' && s[q] <= '9') ++q;
        // A dot needs at least one digit after it, so "10:20:30.Z" is refused.
        if (q == p + 1) return false;
        p = q;
    }
    std::string_view zone = s.substr(p);
    if (zone == "Z" || zone == "z") return true;
    // num() indexes the whole string, not zone: p is the sign, so p + 1 is the hour and p + 4 the
    // minute of the offset.
    return zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':' &&
           digits(zone, 4, 2) && num(p + 1) <= 23 && num(p + 4) <= 59;
}

// The result points into obj and is valid only as long as the document lives. A key holding null
// gives a non-null pointer, so callers test the type separately.
const nlohmann::json* member(const nlohmann::json& obj, const char* key) {
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

}  // namespace

std::string user_agent(const platform::SemVer& running) { return "Velquaris-Updater/" + running.core(); }

CheckResult parse_feed(std::string_view body, const platform::SemVer& running, std::string_view target) {
    auto doc = platform::parse_strict(body);
    if (!doc || !doc->is_object()) return error("feed is not a JSON object");
    const nlohmann::json& m = *doc;

    const nlohmann::json* version = member(m, "version");
    if (!version) version = member(m, "name");
    if (!version || !version->is_string()) return error("feed names no version");
    std::string offered = version->get<std::string>();
    auto parsed = platform::parse_semver(offered);
    if (!parsed) return error("feed version is not a semantic version");
    // Both fields may be missing or null; any other type than string rejects the whole feed, even
    // if its version is not newer.
    for (const char* key : {"notes", "pub_date"}) {
        const nlohmann::json* v = member(m, key);
        if (v && !v->is_null() && !v->is_string()) return error(std::string("feed ") + key + " is not a string");
    }
    if (const nlohmann::json* date = member(m, "pub_date"); date && date->is_string() &&
                                                          !rfc3339(date->get<std::string>()))
        return error("feed pub_date is not an RFC 3339 time");

    // Equal and older versions end here, before the packages are looked at, so a feed without a
    // package for this target is an error only when it offers something newer.
    if (platform::compare_semver(*parsed, running) <= 0) {
        CheckResult r;
        r.outcome = CheckOutcome::no_update;
        return r;
    }

    const nlohmann::json* entry = nullptr;
    // Once platforms is present it alone decides: a missing target is an error, with no fallback
    // to a top-level url.
    if (const nlohmann::json* platforms = member(m, "platforms")) {
        if (!platforms->is_object()) return error("feed platforms is not an object");
        entry = member(*platforms, std::string(target).c_str());
        if (!entry) return error("feed lists no package for this target");
    } else if (member(m, "url") || member(m, "signature")) {
        entry = &m;  // the flat form
    } else {
        return error("feed lists no package");
    }
    if (!entry->is_object()) return error("feed package entry is not an object");
    const nlohmann::json* url = member(*entry, "url");
    const nlohmann::json* signature = member(*entry, "signature");
    if (!url || !url->is_string() || !signature || !signature->is_string())
        return error("feed package entry lacks url or signature");
    auto download = normalized_url(url->get<std::string>());
    if (!download) return error("feed package url does not parse");

    CheckResult r;
    r.outcome = CheckOutcome::offer;
    // The manifest is copied whole, since m refers to doc, which is destroyed on return. The
    // version stays as the feed spelled it, not as parsed.
    r.offer = UpdateOffer{offered, *download, signature->get<std::string>(), m};
    return r;
}

CheckResult check_update_origin(const UpdaterConfig& config, std::string_view origin, std::string_view target) {
    if (!config.fetch) return error("no transport");
    FetchRequest request;
    request.url = feed_url(origin);
    request.accept = "application/json";
    request.user_agent = user_agent(config.running_version);
    request.timeout_ms = config.feed_timeout_ms;
    request.connect_timeout_ms = config.connect_timeout_ms;
    request.max_body = config.max_feed_bytes;
    FetchResult reply = config.fetch(request);
    // The transport error is passed on because CheckResult::unreachable() depends on it; errors
    // further down leave request_error at none.
    if (!reply.ok()) return error("feed request failed", reply.error);
    // 204 has no body to parse, so it must be handled before the general 2xx path.
    if (reply.status == 204) {
        CheckResult r;
        r.outcome = CheckOutcome::no_update;
        return r;
    }
    if (reply.status < 200 || reply.status > 299) return error("feed answered status " + std::to_string(reply.status));
    return parse_feed(reply.body, config.running_version, target);
}

}  // namespace updater
