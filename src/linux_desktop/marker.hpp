// install.json: what the engine installed, so nothing it did not write is
// ever taken over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "linux_desktop/paths.hpp"
#include "linux_desktop/result.hpp"

namespace linux_desktop {

inline constexpr size_t kMarkerMaxBytes = 16384;

struct Marker {
    uint8_t schema_version = 1;
    std::string id = kAppId;
    std::string version;
    std::string image_sha256;
    std::string icon_sha256;
    std::string desktop_sha256;
};

// No marker (nothing installed), the marker, or an error. Writes nothing.
Result<std::optional<Marker>> read_marker(const InstallPaths& paths);

// Parses and checks marker bytes (steps after reading the file).
Result<Marker> parse_marker(std::string_view bytes);

// The file form: two-space indentation, keys in declared order, no final
// line feed.
Result<std::string> marker_json(const Marker& marker);

}  // namespace linux_desktop
