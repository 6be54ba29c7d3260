// The running application as the hand-off sees it: the shell's event
// emitter and the window "main".
#pragma once

#include <memory>

#include "gdt_import/intake.hpp"

namespace gdt_import {

// Emits "kelvo-gdt" through the shell and raises the window "main"; both
// may be called from the reader thread (the shell brings them to the GUI).
std::shared_ptr<Host> shell_host();

}  // namespace gdt_import
