#pragma once
#include <string>
#include <vector>
namespace app {
// The normal start: assembles the shell and runs it; ends the process.
[[noreturn]] void normal_start(const std::vector<std::string>& argv);
}  // namespace app
