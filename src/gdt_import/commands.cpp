/*
 * Turns the results of the hand-off queue into command replies and lists both commands for the
 * application's table.
 */
#include "gdt_import/commands.hpp"

#include "gdt_import/queue.hpp"

namespace gdt_import {

platform::CommandResult gdt_status_command() { return platform::CommandResult::success(gdt_status()); }

platform::CommandResult gdt_clear_command() {
    // A Status carries no value, so success becomes null and a failure passes on the queue's error
    // code.
    Status s = gdt_clear();
    return s ? platform::CommandResult::success(nullptr) : platform::CommandResult::failure(s.error);
}

namespace {
using namespace shell::rows;

const shell::Command kRows[] = {
    {"gdt_status", G, {}, [](const C&, const A&) { return gdt_status_command(); }},
    {"gdt_clear", G, {}, [](const C&, const A&) { return gdt_clear_command(); }},
};
}  // namespace

shell::CommandRows command_rows() { return kRows; }

}  // namespace gdt_import
