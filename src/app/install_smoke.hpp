#pragma once
#include <string>
namespace app {
// The --linux-desktop-install-smoke mode body; answers the exit code.
int install_smoke(const std::string& nonce);
}  // namespace app
