// The page commands of a normal start: the rows each module offers, joined.
// A new command is a row in its module's command_rows() (the body calls the
// module's function, reads the arguments the row declares through `a`, and
// answers platform::CommandResult without letting an exception out); a new
// module's rows are added to the list below.
#include "app/command_table.hpp"

#include <vector>

#include "connector/commands.hpp"
#include "gdt_import/commands.hpp"
#include "linux_desktop_app/running_app.hpp"
#include "shell/shell_commands.hpp"
#include "taskbar/commands.hpp"

namespace app {
namespace {

using namespace shell;
using C = CallContext;
using A = Args;
using R = platform::CommandResult;
constexpr Runs G = Runs::gui;
constexpr Runs T = Runs::task;

// Commands the pages know that this build does not offer.
const Command kUnavailable[] = {
    {"open_stripe_checkout", G, {str("url")}, [](const C&, const A&) -> R { return not_wired("open_stripe_checkout"); }},
    {"save_avv_pdf", T, {str("base64"), str("sha256")}, [](const C&, const A&) -> R { return not_wired("save_avv_pdf"); }},
    {"save_contract_pdf", T, {str("url"), str("sha256")}, [](const C&, const A&) -> R { return not_wired("save_contract_pdf"); }},
    {"open_contract_document", G, {str("url")}, [](const C&, const A&) -> R { return not_wired("open_contract_document"); }},
};

}  // namespace

std::span<const Command> command_table() {
    static const std::vector<Command> table = [] {
        std::vector<Command> all;
        for (CommandRows rows : {shell::command_rows(), linux_desktop_app::command_rows(), taskbar::command_rows(),
                                 connector::command_rows(), gdt_import::command_rows(), CommandRows(kUnavailable)})
            all.insert(all.end(), rows.begin(), rows.end());
        return all;
    }();
    return table;
}

bool dispatch(PageCall& call) { return shell::dispatch(command_table(), call); }

}  // namespace app
