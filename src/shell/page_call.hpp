// One call of a page through window.KELVOShell.invoke, as the shell hands it
// to a command handler, and the responder through which exactly one answer
// goes back to the page.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/command.hpp"

namespace shell {

class Responder {
public:
    using Sink = std::function<void(const platform::CommandResult&)>;
    Responder() = default;
    explicit Responder(Sink sink);

    // Answers the call; may be called from any thread. Only the first
    // answer counts.
    void operator()(const platform::CommandResult& result) const;

private:
    struct Once;
    std::shared_ptr<Once> once_;
};

struct PageCall {
    std::string command;           // as sent, byte for byte
    nlohmann::ordered_json args;   // the page's argument object, key order kept
    std::string window;            // label of the calling window
    Responder respond;
};

// A handler of page commands: answers true when it took the call (and then
// answers it exactly once), false when it does not know the name.
using CommandHandler = std::function<bool(PageCall&)>;

// The envelope the page-side object unwraps: {"ok":true,"value":…} or
// {"ok":false,"error":"…"}; compact, invalid UTF-8 replaced.
std::string envelope(const platform::CommandResult& result);

}  // namespace shell
