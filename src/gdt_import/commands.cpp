#include "gdt_import/commands.hpp"

#include "gdt_import/queue.hpp"

namespace gdt_import {

platform::CommandResult gdt_status_command() { return platform::CommandResult::success(gdt_status()); }

platform::CommandResult gdt_clear_command() {
    Status s = gdt_clear();
    return s ? platform::CommandResult::success(nullptr) : platform::CommandResult::failure(s.error);
}

}  // namespace gdt_import
