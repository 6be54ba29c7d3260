// Starting a program that outlives this process.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Starts argv[0] with the arguments argv and the environment envp (nullptr:
// this process's own) in a session of its own, with its standard streams on
// /dev/null, and does not wait for it: it outlives this process and its
// terminal. False when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv, char* const* envp = nullptr);

}  // namespace platform
