// The update feed of one download origin: the manifest it serves and the
// check that turns it into "no update", an offer, or an error.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/semver.hpp"
#include "updater/fetch.hpp"
#include "updater/origins.hpp"

namespace updater {

// What the updater needs of the application and the platform; fixed per
// process. Time-outs and the size cap are settings so that tests can use
// their own; the shipped values are the defaults.
struct UpdaterConfig {
    platform::SemVer running_version;
    std::string pubkey;  // the configured minisign public key (152 characters of base64)
    bool require_signed_version = true;
    DownloadOrigins origins;
    Fetch fetch;
    long feed_timeout_ms = 30'000;
    // Per origin: an origin behind a firewall that drops packets costs this,
    // not the whole feed time-out, before the next origin is asked.
    long connect_timeout_ms = 5'000;
    long download_timeout_ms = 180'000;
    uint64_t max_package_bytes = 512ull << 20;
    uint64_t max_feed_bytes = 1ull << 20;
};

struct UpdateOffer {
    std::string version;       // as offered
    std::string download_url;  // the target's url, parsed, in text form
    std::string signature;     // the package signature, as the feed carries it
    nlohmann::json raw;        // the whole manifest
};

enum class CheckOutcome { error, no_update, offer };

struct CheckResult {
    CheckOutcome outcome = CheckOutcome::error;
    FetchError request_error = FetchError::none;  // for errors of the request itself
    std::string detail;                           // for diagnosis in tests; never shown
    std::optional<UpdateOffer> offer;

    // The origin never answered: the legacy origin may be asked instead.
    bool unreachable() const { return outcome == CheckOutcome::error && origin_unreachable(request_error); }
};

// Reads a feed body (after a 2xx answer other than 204).
CheckResult parse_feed(std::string_view body, const platform::SemVer& running, std::string_view target);

// Asks one origin's feed whether a newer package exists for the target.
CheckResult check_update_origin(const UpdaterConfig& config, std::string_view origin, std::string_view target);

// The user agent of every updater request.
std::string user_agent(const platform::SemVer& running);

}  // namespace updater
