#include "gdt_import/intake.hpp"

namespace gdt_import {

// Until a Zanto session can exist in this build, nobody is ever signed in:
// every hand-off opens unbound and is bound by its first selection.
CurrentBinding current_binding() { return {}; }

}  // namespace gdt_import
