#pragma once
#include <string>
namespace startup_smoke {
// Start-up self-test; answers the process exit code.
int run(const std::string& nonce);
}  // namespace startup_smoke
