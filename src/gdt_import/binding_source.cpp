#include "connector/session_commands.hpp"
#include "gdt_import/intake.hpp"

namespace gdt_import {

// A hand-off counts for the user, practice, connection and workstation that
// were current when it arrived: the binding of the signed-in session's group.
CurrentBinding current_binding() {
    std::optional<connector::Binding> current = connector::current_context_binding();
    if (!current) return {};
    if (!current->ok()) return {std::nullopt, current->error};
    return {current->value, {}};
}

}  // namespace gdt_import
