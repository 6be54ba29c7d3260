/*
 * Connects the hand-off to the shell through one stateless adapter, created on the first call and
 * shared afterwards, that forwards both Host calls.
 */
#include "gdt_import/shell_host.hpp"

#include "shell/app.hpp"

namespace gdt_import {
namespace {

class ShellHost : public Host {
public:
    void emit_gdt_event(uint64_t revision) override { shell::emit_event("kelvo-gdt", revision); }
    void raise_main_window() override { shell::raise_main_window(); }
};

}  // namespace

std::shared_ptr<Host> shell_host() {
    static const std::shared_ptr<Host> host = std::make_shared<ShellHost>();
    return host;
}

}  // namespace gdt_import
