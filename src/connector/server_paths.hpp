// Where a connector installation on this machine leaves its CA certificate
// and its service configuration: below the folder named by ProgramData.
#pragma once

#include <string>
#include <vector>

namespace server_paths {

// Candidates in the order tried; empty without ProgramData.
std::vector<std::string> certificate_paths();
std::vector<std::string> configuration_paths();

}  // namespace server_paths
