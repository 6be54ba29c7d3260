/*
 * Builds feed addresses and package names from an origin and a version, and decides whether a
 * package URL is acceptable. The expected URL is composed afresh and compared as a whole, so a
 * different host, an added query or another spelling is refused. url_on_origin can then carry a
 * URL's path over to another origin.
 */
#include "updater/origins.hpp"

#include <nlohmann/json.hpp>

#include "platform/url.hpp"

namespace updater {
namespace {

bool version_part_ok(std::string_view part) {
    if (part.empty() || part.size() > 10) return false;
    for (char c : part)
        if (c < '0' || c > '9') return false;
    return true;
}

bool three_numeric_parts(std::string_view v) {
    size_t d1 = v.find('.');
    if (d1 == std::string_view::npos) return false;
    size_t d2 = v.find('.', d1 + 1);
    if (d2 == std::string_view::npos || v.find('.', d2 + 1) != std::string_view::npos) return false;
    return version_part_ok(v.substr(0, d1)) && version_part_ok(v.substr(d1 + 1, d2 - d1 - 1)) &&
           version_part_ok(v.substr(d2 + 1));
}

}  // namespace

const DownloadOrigins& download_origins() {
    // The product's current and former download hosts. A build constant: a
    // document that fails to parse is not a valid build.
    static constexpr std::string_view HOSTS =
        R"({"downloads":["https://download.velquaris.de","https://download.kelvo-praxis.de"]})";
    // Initialised once, even with concurrent first callers. The array order decides the roles:
    // entry 0 is primary, entry 1 legacy.
    static const DownloadOrigins origins = [] {
        auto doc = nlohmann::json::parse(HOSTS);
        const auto& d = doc.at("downloads");
        return DownloadOrigins{d.at(0).get<std::string>(), d.at(1).get<std::string>()};
    }();
    return origins;
}

// The origin must come without a trailing slash, since the path appended here starts with one.
std::string feed_url(std::string_view origin) {
    return std::string(origin) + "/updates/" + std::string(kChannel) + "/latest.json";
}

std::string package_file_name(std::string_view version) {
    return "KELVO-" + std::string(version) + "-ubuntu-x64.AppImage";
}

bool live_update_url(std::string_view legacy_origin, std::string_view version, std::string_view package_url,
                     std::string_view os, std::string_view arch) {
    // The version is pasted into the expected path, so it must be limited to digits and dots
    // first; otherwise a slash in it would appear on both sides and still compare equal.
    if (!three_numeric_parts(version)) return false;
    if (os != "linux" || arch != "x86_64") return false;
    std::string expected = std::string(legacy_origin) + "/releases/client-live/" + std::string(version) + "/" +
                           package_file_name(version);
    return package_url == expected;
}

bool live_update_url(std::string_view version, std::string_view package_url, std::string_view os,
                     std::string_view arch) {
    return live_update_url(download_origins().legacy, version, package_url, os, arch);
}

// The given origin replaces scheme, host and port: a URL ending in "/x/y?q=1" becomes origin +
// "/x/y".
std::optional<std::string> url_on_origin(std::string_view origin, std::string_view url) {
    auto parsed = platform::parse_url(url);
    if (!parsed) return std::nullopt;
    return std::string(origin) + parsed->pathname();
}

std::optional<std::string> normalized_url(std::string_view url) {
    auto parsed = platform::parse_url(url);
    if (!parsed) return std::nullopt;
    return parsed->href();
}

}  // namespace updater
