/*
 * Converts the installation marker between JSON and Marker, and decides what a missing marker
 * means. read_marker() has three outcomes: a marker, an empty optional for "not installed", or an
 * error when files are present that no marker accounts for. parse_marker() and marker_json() must
 * change together, because the parser refuses a missing or additional key and checks the schema
 * version, id and hash format.
 */
#include "linux_desktop/marker.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/json.hpp"

namespace linux_desktop {

namespace {

bool exists_following(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Hashes are compared as plain strings elsewhere, so only one spelling is accepted; upper-case
// digits would never match.
bool lower_hex64(const std::string& s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Without a marker, the application directory may hold only the lock file:
// anything else is somebody else's (or a crashed run's) and is left alone.
Status only_lock_file(const std::string& dir) {
    DIR* d = opendir(dir.c_str());
    if (!d) return err("directory_unreadable");
    Status result;
    for (;;) {
        // readdir returns null both at the end and on error. Only errno tells them apart, so it is
        // cleared before each call.
        errno = 0;
        dirent* e = readdir(d);
        if (!e) {
            if (errno != 0) result = err("directory_unreadable");
            break;
        }
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        if (name != kLockName) {
            result = err("foreign_directory");
            break;
        }
    }
    closedir(d);
    return result;
}

}  // namespace

Result<Marker> parse_marker(std::string_view bytes) {
    auto parsed = platform::parse_strict_ordered(bytes);
    // Six members here plus the six distinct names below mean exactly these keys, in any order.
    if (!parsed || !parsed->is_object() || parsed->size() != 6) return err("marker_invalid");
    const auto& j = *parsed;
    static const char* keys[] = {"schemaVersion", "id", "version", "imageSha256", "iconSha256", "desktopSha256"};
    for (const char* k : keys)
        if (!j.contains(k)) return err("marker_invalid");
    const auto& sv = j["schemaVersion"];
    if (!sv.is_number_integer()) return err("marker_invalid");
    // The range is checked before the narrowing cast: 257 would become 1 in a uint8_t and pass as
    // the supported schema. Unsigned values are compared as such, because a huge one could turn
    // negative as int64_t.
    if (sv.is_number_unsigned() ? sv.get<uint64_t>() > 255 : (sv.get<int64_t>() < 0 || sv.get<int64_t>() > 255))
        return err("marker_invalid");
    for (const char* k : keys)
        if (std::string_view(k) != "schemaVersion" && !j[k].is_string()) return err("marker_invalid");
    Marker m;
    m.schema_version = static_cast<uint8_t>(sv.get<int64_t>());
    m.id = j["id"].get<std::string>();
    m.version = j["version"].get<std::string>();
    m.image_sha256 = j["imageSha256"].get<std::string>();
    m.icon_sha256 = j["iconSha256"].get<std::string>();
    m.desktop_sha256 = j["desktopSha256"].get<std::string>();
    // status() dereferences the parsed version of a marker without testing it and relies on this
    // check.
    if (auto v = version(m.version); !v) return v.failure();
    if (m.schema_version != 1 || m.id != kAppId || !lower_hex64(m.image_sha256) || !lower_hex64(m.icon_sha256) ||
        !lower_hex64(m.desktop_sha256))
        return err("marker_invalid");
    return m;
}

Result<std::optional<Marker>> read_marker(const InstallPaths& paths) {
    struct stat st;
    if (stat(paths.marker_file.c_str(), &st) != 0) {
        // A target file without a marker was not recorded by an installation. Refusing here keeps
        // install() from overwriting it, since install() calls status() first.
        for (const std::string* p : {&paths.image, &paths.icon, &paths.desktop_entry})
            if (exists_following(*p)) return err("foreign_installation");
        if (exists_following(paths.app_dir)) {
            if (auto s = only_lock_file(paths.app_dir); !s) return s.failure();
        }
        // A success holding an empty optional, so callers test the Result first and then
        // has_value().
        return std::optional<Marker>{};
    }
    if (auto s = regular(paths.marker_file); !s) return s.failure();
    if (stat(paths.marker_file.c_str(), &st) != 0) return err("marker_unreadable");
    if (static_cast<uint64_t>(st.st_size) > kMarkerMaxBytes) return err("marker_invalid");
    bool too_large = false;
    // The limit is applied to the read as well, because the file can grow after its size was
    // taken.
    auto bytes = read_all(paths.marker_file, kMarkerMaxBytes, &too_large);
    if (!bytes) return err("marker_unreadable");
    if (too_large) return err("marker_invalid");  // it grew since its size was checked
    auto m = parse_marker(*bytes);
    if (!m) return m.failure();
    return std::optional<Marker>(*std::move(m));
}

Result<std::string> marker_json(const Marker& m) {
    try {
        // ordered_json keeps insertion order, so equal markers give equal bytes. dump() throws on
        // a string that is not valid UTF-8, which the catch turns into an error value.
        nlohmann::ordered_json j;
        j["schemaVersion"] = m.schema_version;
        j["id"] = m.id;
        j["version"] = m.version;
        j["imageSha256"] = m.image_sha256;
        j["iconSha256"] = m.icon_sha256;
        j["desktopSha256"] = m.desktop_sha256;
        return j.dump(2);
    } catch (const std::exception&) {
        return err("marker_invalid");
    }
}

}  // namespace linux_desktop
