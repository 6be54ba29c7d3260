// Starting a program that outlives this process.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts argv[0] with the arguments argv and the environment envp (nullptr:
// this process's own) in a session of its own, with its standard streams on
// /dev/null, and does not wait for it: it outlives this process and its
// terminal. No shell is involved: every argument reaches the program as it
// is. A name without "/" is looked up on this process's PATH. The child is
// reaped when it ends (a small thread waits for it alone), so none is left
// as a zombie however long this process runs. False when it could not be
// started (also when the program was not found or is not executable).
bool spawn_detached(const std::vector<std::string>& argv, char* const* envp = nullptr);

}  // namespace platform
