// The 256x256 desktop icon compiled into the executable.
#pragma once

#include <string_view>

namespace embedded {
std::string_view desktop_icon_png();
}  // namespace embedded
