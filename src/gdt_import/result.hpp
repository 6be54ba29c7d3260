// Outcomes of the hand-off operations: a value or one error code. The codes
// are the plain texts the pages translate; nothing here throws.
#pragma once

#include "platform/result.hpp"

namespace gdt_import {

using platform::Result;
using platform::Status;

}  // namespace gdt_import
