/*
 * Holds the one registry, made on first use and never destroyed.
 */
#include "shell/managed_state.hpp"

namespace shell {
ManagedState& managed() {
    static auto* m = new ManagedState;
    return *m;
}
}  // namespace shell
