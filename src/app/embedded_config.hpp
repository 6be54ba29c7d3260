// Configuration texts compiled into the executable (generated at build time).
#pragma once

#include <string_view>

namespace embedded {
std::string_view app_json();
std::string_view package_json();
std::string_view permissions_json();
}  // namespace embedded
