// GDT hand-over self-test: two processes in an identity of their own prove
// that a second start reaches the running one and brings its minimised
// window to the front, as a GDT hand-off needs.
#pragma once
#include <string>

#include "shell/app_context.hpp"

namespace gdt_smoke {
// Runs the test's application (first process) or hands over (second);
// answers the process exit code: 0 pass, 1 fail, 3 no hand-over within 25 s.
int run(const std::string& nonce, shell::AppContext ctx);
// The application identifier of the test: "de.kelvo.qa.gdt." + nonce.
std::string identifier_for(const std::string& nonce);
}  // namespace gdt_smoke
