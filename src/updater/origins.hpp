// Where updates come from: the two download origins of the product, the feed
// address of an origin and the one shape of package URL this client accepts.
// Pure string work; nothing here touches the network.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace updater {

struct DownloadOrigins {
    std::string primary;  // asked first
    std::string legacy;   // feed fallback and host of every accepted package URL
};

inline constexpr std::string_view kChannel = "stable";
inline constexpr std::string_view kTarget = "linux-x86_64-appimage";

// The pair from the built-in origins document, parsed on the first call.
const DownloadOrigins& download_origins();

// origin + "/updates/stable/latest.json".
std::string feed_url(std::string_view origin);

// "KELVO-" + version + "-ubuntu-x64.AppImage".
std::string package_file_name(std::string_view version);

// True when the package URL is exactly the expected one for the version:
// legacy origin + "/releases/client-live/<v>/KELVO-<v>-ubuntu-x64.AppImage",
// the version being three parts of 1 to 10 ASCII digits, for "linux"/"x86_64".
bool live_update_url(std::string_view version, std::string_view package_url, std::string_view os,
                     std::string_view arch);
// The same rule against a given legacy origin (tests use their own origins).
bool live_update_url(std::string_view legacy_origin, std::string_view version, std::string_view package_url,
                     std::string_view os, std::string_view arch);

// The origin followed by the path of the URL (no query, no fragment);
// nullopt when the URL does not parse.
std::optional<std::string> url_on_origin(std::string_view origin, std::string_view url);

// The URL in the parsed text form that the updater hands on (the URL
// standard's serialisation); nullopt when it does not parse as an absolute
// network URL.
std::optional<std::string> normalized_url(std::string_view url);

}  // namespace updater
