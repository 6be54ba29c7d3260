// The command dispatcher: the one native entry of page commands on a normal
// start. Each command has a fixed name, typed arguments decoded from the
// page's JSON object by key, the thread it runs on (the GUI thread before
// the dispatcher returns, or a task on the worker pool) and a body.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/command.hpp"
#include "shell/page_call.hpp"

namespace shell {

enum class Runs { gui, task };
enum class ArgType { string, boolean, u64, any };

struct ArgSpec {
    const char* key = nullptr;  // camelCase, as the page sends it
    ArgType type = ArgType::string;
    bool optional = false;
    bool secret = false;  // a password: wiped from the call once the body has run
};

// Shorthands for the command table.
constexpr ArgSpec str(const char* key) { return {key, ArgType::string, false}; }
constexpr ArgSpec opt_str(const char* key) { return {key, ArgType::string, true}; }
constexpr ArgSpec flag(const char* key) { return {key, ArgType::boolean, false}; }
constexpr ArgSpec opt_flag(const char* key) { return {key, ArgType::boolean, true}; }
constexpr ArgSpec u64(const char* key) { return {key, ArgType::u64, false}; }
constexpr ArgSpec any(const char* key) { return {key, ArgType::any, true}; }
constexpr ArgSpec secret_str(const char* key) { return {key, ArgType::string, false, true}; }

// Decoded arguments: every accessor reads a key the table declared, already
// checked against its type before the body runs.
class Args {
public:
    explicit Args(const nlohmann::ordered_json& raw) : raw_(raw) {}
    std::string str(const char* key) const;
    std::optional<std::string> opt_str(const char* key) const;
    bool flag(const char* key) const;
    std::optional<bool> opt_flag(const char* key) const;
    uint64_t u64(const char* key) const;
    // Missing and null are both absent; otherwise the value, key order kept.
    std::optional<nlohmann::ordered_json> any(const char* key) const;

private:
    const nlohmann::ordered_json& raw_;
};

// What the shell supplies from the call itself.
struct CallContext {
    std::string window;  // label of the calling window
};

using Body = platform::CommandResult (*)(const CallContext&, const Args&);

// One row of the command table. A row holds at most kMaxArgs arguments: a
// row with more does not compile, so no command can lose one silently.
inline constexpr size_t kMaxArgs = 5;
struct Command {
    std::string_view name;
    Runs runs;
    std::array<ArgSpec, kMaxArgs> args;
    Body body;
};

// A module's rows, which the application layer joins into its table.
using CommandRows = std::span<const Command>;

// Short names for writing a module's rows compactly:
//   using namespace shell::rows;
//   const Command kRows[] = {{"name", T, {str("key")}, [](const C&, const A& a) { ... }}};
namespace rows {
using C = CallContext;
using A = Args;
inline constexpr Runs G = Runs::gui;
inline constexpr Runs T = Runs::task;
}  // namespace rows

// The command of that exact name in the table, or nullptr (whole-name
// comparisons; no allocation).
const Command* find_command(std::span<const Command> table, std::string_view name);

// The first argument that does not decode: the shell's invalid-argument
// text naming the key and the command; nullopt when all decode.
std::optional<std::string> decode_error(const Command& command, const nlohmann::ordered_json& args);

// Overwrites the text of every secret argument of the call (the body has
// taken its own copy and wipes that).
void wipe_secret_args(const Command& command, nlohmann::ordered_json& args);

// Runs the call's command from the table: a GUI body before it returns, a
// task body on the worker pool. False when the table has no such command.
bool dispatch(std::span<const Command> table, PageCall& call);


}  // namespace shell
