// What every page command answers: a JSON value or an error string.
// Records are built as ordered_json (declared key order); generic values and
// relayed connector replies as nlohmann::json (sorted keys), converted with
// platform::to_ordered. No exception crosses a command.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace platform {

struct CommandResult {
    bool ok = false;
    nlohmann::ordered_json value;  // when ok
    std::string error;             // when !ok: snake_case code or German sentence

    static CommandResult success(nlohmann::ordered_json v) { return {true, std::move(v), {}}; }
    static CommandResult failure(std::string e) { return {false, nullptr, std::move(e)}; }
};

// A command body's refusal, from a constant text or a built one.
inline CommandResult fail(std::string_view text) { return CommandResult::failure(std::string(text)); }

}  // namespace platform
