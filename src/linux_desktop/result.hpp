// The engine's results: platform::Result with "linux_desktop_" error codes.
#pragma once

#include <string>

#include "platform/result.hpp"

namespace linux_desktop {

using platform::Error;
using platform::Result;
using platform::Status;

inline Error err(const char* suffix) { return Error{std::string("linux_desktop_") + suffix}; }

}  // namespace linux_desktop
