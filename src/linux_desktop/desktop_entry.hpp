// The desktop entry and the icon that register the installed AppImage with
// the desktop. The entry's bytes are hashed into the marker.
#pragma once

#include <string>
#include <string_view>

#include "linux_desktop/paths.hpp"
#include "linux_desktop/result.hpp"

namespace linux_desktop {

inline constexpr const char* kDisplayName = "Velquaris";
// Earlier versions wrote their entry with this name; their markers record it.
inline constexpr const char* kLegacyDisplayName = "KELVO";

Result<std::string> desktop_entry_named(const InstallPaths& paths, std::string_view display_name);
Result<std::string> legacy_desktop_hash(const InstallPaths& paths);

// The path quoted for the Exec key: the argument escapes of the desktop entry
// specification, then the string escapes of its value syntax.
std::string exec_escape(std::string_view path);

// A PNG signature and a 256x256 header: anything else is not our icon.
Status check_icon(std::string_view bytes);

}  // namespace linux_desktop
