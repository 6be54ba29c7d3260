#pragma once
#include <string>
namespace gdt_smoke {
// GDT hand-over self-test; answers the process exit code.
int run(const std::string& nonce);
}  // namespace gdt_smoke
