// The page commands of a normal start: the rows each module offers, joined.
// A new command is a row in its module's command_rows() (the body calls the
// module's function, reads the arguments the row declares through `a`, and
// answers platform::CommandResult without letting an exception out); a new
// module's rows are added to the list below.
#include "app/command_table.hpp"

#include <vector>

#include "avv_download/avv_download.hpp"
#include "connector/commands.hpp"
#include "contracts/contracts.hpp"
#include "gdt_import/commands.hpp"
#include "linux_desktop_app/running_app.hpp"
#include "shell/shell_commands.hpp"
#include "taskbar/commands.hpp"
#include "wallet/checkout.hpp"

namespace app {

using namespace shell;

std::span<const Command> command_table() {
    static const std::vector<Command> table = [] {
        std::vector<Command> all;
        for (CommandRows rows : {shell::command_rows(), linux_desktop_app::command_rows(), taskbar::command_rows(),
                                 connector::command_rows(), gdt_import::command_rows(), wallet::command_rows(),
                                 contracts::command_rows(), avv_download::command_rows()})
            all.insert(all.end(), rows.begin(), rows.end());
        return all;
    }();
    return table;
}

bool dispatch(PageCall& call) { return shell::dispatch(command_table(), call); }

}  // namespace app
