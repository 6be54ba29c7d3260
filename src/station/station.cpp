/*
 * Finds the one station record that belongs to the active server of the user's Zanto client.
 * local() reads the configuration and then the station list below $HOME/.zanto, checking type,
 * size, readability and UTF-8 of both before it parses either. active_server() turns the
 * configuration text into a host, which local() compares with the server of each parsed record.
 * The first failing step ends the call with its German text, so the order of the checks decides
 * what the user sees.
 */
#include "station/station.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/url.hpp"

namespace station {
namespace {

constexpr std::string_view kNoHome = "Zanto-Benutzerverzeichnis nicht verfügbar.";
constexpr std::string_view kConfigMissing =
    "Aktive Zanto-Serverkonfiguration fehlt. Zanto auf diesem Arbeitsplatz einmal starten.";
constexpr std::string_view kConfigBad = "Zanto-Serverkonfiguration ungültig oder zu groß.";
constexpr std::string_view kConfigUnreadable = "Zanto-Serverkonfiguration nicht lesbar.";
constexpr std::string_view kStationsMissing =
    "Zanto-Stationsdatei fehlt. Zanto auf diesem Arbeitsplatz einmal starten.";
constexpr std::string_view kStationsBad = "Stationsdatei ungültig oder zu groß.";
constexpr std::string_view kStationsUnreadable = "Zanto-Stationsdatei nicht lesbar.";
constexpr std::string_view kServerInvalid =
    "Aktive Zanto-Serverkonfiguration ungültig. Zanto öffnen und die Serververbindung prüfen.";
constexpr std::string_view kNoStationForServer =
    "Keine Station für den aktiven Zanto-Server gefunden. Zanto auf diesem Arbeitsplatz starten und die "
    "Serverzuordnung prüfen.";
constexpr std::string_view kAmbiguous =
    "Stationszuordnung für den aktiven Zanto-Server ist mehrdeutig. Bitte die Stationskonfiguration in Zanto "
    "prüfen.";

// The limits are inclusive byte counts: a configuration of exactly 1048576 bytes passes, and one
// byte more is refused.
constexpr size_t kConfigLimit = 1048576;
constexpr size_t kStationsLimit = 65536;
constexpr size_t kServerUrlLimit = 8192;

// local() maps TooLarge to the same text as a failed size check, and Unreadable to a separate one.
enum class ReadOutcome { Ok, TooLarge, Unreadable };

// Reads a regular file already checked to be at most `limit` bytes. A file
// that has grown since the check counts as too large rather than being read
// past the limit.
ReadOutcome read_limited(const std::string& path, size_t limit, std::string& out) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return ReadOutcome::Unreadable;
    out.clear();
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the call before any byte arrived, so nothing is lost by reading
            // again.
            if (errno == EINTR) continue;
            ::close(fd);
            return ReadOutcome::Unreadable;
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
        // Checked after each block, so out grows past the limit by at most one 16384-byte buffer
        // before reading stops.
        if (out.size() > limit) {
            ::close(fd);
            return ReadOutcome::TooLarge;
        }
    }
    ::close(fd);
    return ReadOutcome::Ok;
}

bool unicode_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Expects decoded code points. Applied to raw UTF-8 bytes it would also hit continuation bytes,
// which can lie in 0x80 to 0x9F.
bool control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view strip_bom(std::string_view text) {
    while (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    return text;
}

// The configuration's serverUrl, refusing a configuration that names it twice
// (which of two values Zanto itself uses is not knowable).
std::optional<std::string> server_url_of(std::string_view text) {
    int server_url_keys = 0;
    auto parsed = nlohmann::json::parse(
        text.begin(), text.end(),
        [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& value) {
            // Depth 1 is the top-level object, so a serverUrl inside a nested object is not
            // counted. The count has to be taken during the parse, because the finished object
            // holds only one value per key.
            if (event == nlohmann::json::parse_event_t::key && depth == 1 && value == "serverUrl") ++server_url_keys;
            return true;
        },
        /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object() || server_url_keys > 1) return std::nullopt;
    auto it = parsed.find("serverUrl");
    if (it == parsed.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

nlohmann::ordered_json to_json(const Station& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["id"] = s.id;
    j["name"] = s.name;
    j["server"] = s.server;
    return j;
}

std::string to_compact_json(const std::vector<Station>& stations) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& s : stations) a.push_back(to_json(s));
    return a.dump();
}

ActiveServer active_server(std::string_view config_text) {
    // A failure has an empty host and a text in error; a success is the reverse. local() tells
    // them apart by error alone.
    const ActiveServer invalid{{}, std::string(kServerInvalid)};
    if (config_text.size() > kConfigLimit) return invalid;
    auto url_text = server_url_of(strip_bom(config_text));
    if (!url_text || url_text->empty() || url_text->size() > kServerUrlLimit) return invalid;
    auto points = platform::utf8_decode(*url_text);
    if (!points) return invalid;
    // URL parsers may drop or convert such characters, for example read a backslash as a slash,
    // and then the text checks below would judge a different host than the parsed URL names.
    for (char32_t c : *points)
        if (c == '\\' || unicode_white_space(c) || control(c)) return invalid;
    std::string_view u = *url_text;
    size_t after_scheme;
    if (u.substr(0, 7) == "http://") after_scheme = 7;
    else if (u.substr(0, 8) == "https://") after_scheme = 8;
    else return invalid;
    // The authority (the third "/"-separated piece) must carry no user part.
    std::string_view authority = u.substr(after_scheme);
    authority = authority.substr(0, authority.find('/'));
    if (authority.find('@') != std::string_view::npos) return invalid;
    auto url = platform::parse_url(u);
    if (!url || (url->scheme != "http" && url->scheme != "https") || !url->username.empty() ||
        !url->password.empty() || url->query || url->fragment || url->host.empty())
        return invalid;
    return {url->host, {}};
}

Stations local() {
    const char* home_env = std::getenv("HOME");
    // Both files are located from HOME, so a relative value would make them depend on the current
    // directory.
    if (!home_env || home_env[0] != '/') return platform::Error{std::string(kNoHome)};
    const std::string dir = std::string(home_env) + "/.zanto/";

    // The configuration: appconfig.json, or app/appconfig.json only when the
    // first does not exist at all.
    std::string config_path = dir + "appconfig.json";
    struct stat st {};
    if (::stat(config_path.c_str(), &st) != 0) {
        if (errno != ENOENT) return platform::Error{std::string(kConfigMissing)};
        config_path = dir + "app/appconfig.json";
        if (::stat(config_path.c_str(), &st) != 0) return platform::Error{std::string(kConfigMissing)};
    }
    // st describes whichever of the two paths was found. Testing for a regular file before opening
    // matters because open() on a FIFO would wait for a writer.
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kConfigLimit) return platform::Error{std::string(kConfigBad)};
    std::string config;
    switch (read_limited(config_path, kConfigLimit, config)) {
        case ReadOutcome::TooLarge: return platform::Error{std::string(kConfigBad)};
        case ReadOutcome::Unreadable: return platform::Error{std::string(kConfigUnreadable)};
        case ReadOutcome::Ok: break;
    }
    // Only validity counts here; the decoded text is dropped and later steps use the bytes.
    if (!platform::utf8_decode(config)) return platform::Error{std::string(kConfigUnreadable)};

    const std::string stations_path = dir + "app/stationen.xml";
    if (::stat(stations_path.c_str(), &st) != 0) return platform::Error{std::string(kStationsMissing)};
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kStationsLimit)
        return platform::Error{std::string(kStationsBad)};
    std::string stations_text;
    switch (read_limited(stations_path, kStationsLimit, stations_text)) {
        case ReadOutcome::TooLarge: return platform::Error{std::string(kStationsBad)};
        case ReadOutcome::Unreadable: return platform::Error{std::string(kStationsUnreadable)};
        case ReadOutcome::Ok: break;
    }
    if (!platform::utf8_decode(stations_text)) return platform::Error{std::string(kStationsUnreadable)};

    // Runs after both files were read, so a missing station file is reported ahead of an invalid
    // server URL.
    ActiveServer server = active_server(config);
    if (!server.error.empty()) return platform::Error{server.error};

    Stations all = parse_station_records(stations_text);
    if (!all.ok()) return all;

    // A record with an empty server cannot match, because active_server() never succeeds with an
    // empty host.
    std::vector<Station> matching;
    for (auto& s : *all)
        if (platform::ascii_iequals(s.server, server.host)) matching.push_back(std::move(s));
    if (matching.empty()) return platform::Error{std::string(kNoStationForServer)};
    // Several matches are an error rather than a choice of the first, since the caller relies on
    // getting exactly one element.
    if (matching.size() > 1) return platform::Error{std::string(kAmbiguous)};
    return matching;
}

}  // namespace station
