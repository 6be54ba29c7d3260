/*
 * Maps three page command names to the taskbar functions, handing each the calling window and a
 * configuration directory looked up anew on every call; arguments from the page are ignored.
 */
#include "taskbar/commands.hpp"

#include "shell/app.hpp"
#include "taskbar/taskbar.hpp"

namespace taskbar {
namespace {

using namespace shell::rows;

const shell::Command kRows[] = {
    {"taskbar_status", T, {}, [](const C& c, const A&) { return taskbar_status(c.window, shell::config_dir()); }},
    {"taskbar_pin", T, {}, [](const C& c, const A&) { return taskbar_pin(c.window, shell::config_dir()); }},
    {"taskbar_dismiss", T, {}, [](const C& c, const A&) { return taskbar_dismiss(c.window, shell::config_dir()); }},
};

}  // namespace

shell::CommandRows command_rows() { return kRows; }

}  // namespace taskbar
