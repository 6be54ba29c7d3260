#pragma once
#include <string>
namespace lib {
// The --linux-desktop-install-smoke mode body; answers the exit code.
int install_smoke(const std::string& nonce);
}  // namespace lib
