/*
 * Finds a page command by name, checks its arguments against the row and runs its body on the
 * thread the row names. run_command is the common path for both threads: decode, run, wipe
 * secrets, respond. The Args accessors rely on that decoding step and read the call's own JSON.
 */
#include "shell/dispatcher.hpp"

#include <string.h>

#include "shell/tasks.hpp"

namespace shell {
namespace {

using ojson = nlohmann::ordered_json;

// Arguments that are not an object count as having no keys. The pointer leads into raw, so it is
// valid only while raw is unchanged.
const ojson* find_arg(const ojson& raw, const char* key) {
    if (!raw.is_object()) return nullptr;
    auto it = raw.find(key);
    return it == raw.end() ? nullptr : &*it;
}

const char* expected(ArgType t) {
    switch (t) {
        case ArgType::string: return "a string";
        case ArgType::boolean: return "a boolean";
        case ArgType::u64: return "an unsigned 64-bit integer";
        case ArgType::any: return "any value";
    }
    return "";
}

// For u64 the parsed number must be a non-negative integer: 5 passes, while -1, 5.0 and "5" are
// refused.
bool has_type(const ojson& v, ArgType t) {
    switch (t) {
        case ArgType::string: return v.is_string();
        case ArgType::boolean: return v.is_boolean();
        case ArgType::u64: return v.is_number_unsigned();
        case ArgType::any: return true;
    }
    return false;
}

void run_command(const Command& command, PageCall& call) {
    if (auto error = decode_error(command, call.args)) {
        wipe_secret_args(command, call.args);
        call.respond(platform::CommandResult::failure(*error));
        return;
    }
    CallContext ctx{call.window};
    Args args(call.args);
    platform::CommandResult result;
    try {
        // Args refers to call.args without copying, so the wipe has to wait until the body is
        // done. An exception becomes a failed answer, so the page still gets its reply.
        result = command.body(ctx, args);
    } catch (const std::exception& e) {
        result = platform::CommandResult::failure(std::string("command failed: ") + e.what());
    }
    wipe_secret_args(command, call.args);
    call.respond(result);
}

}  // namespace

// No null test here, nor in flag and u64: decode_error has already refused a missing or null
// required key.
std::string Args::str(const char* key) const { return find_arg(raw_, key)->get<std::string>(); }

std::optional<std::string> Args::opt_str(const char* key) const {
    const ojson* v = find_arg(raw_, key);
    if (!v || v->is_null()) return std::nullopt;
    return v->get<std::string>();
}

bool Args::flag(const char* key) const { return find_arg(raw_, key)->get<bool>(); }

std::optional<bool> Args::opt_flag(const char* key) const {
    const ojson* v = find_arg(raw_, key);
    if (!v || v->is_null()) return std::nullopt;
    return v->get<bool>();
}

uint64_t Args::u64(const char* key) const { return find_arg(raw_, key)->get<uint64_t>(); }

std::optional<ojson> Args::any(const char* key) const {
    const ojson* v = find_arg(raw_, key);
    if (!v || v->is_null()) return std::nullopt;
    return *v;
}

const Command* find_command(std::span<const Command> table, std::string_view name) {
    for (const Command& c : table)
        if (c.name == name) return &c;
    return nullptr;
}

std::optional<std::string> decode_error(const Command& command, const ojson& args) {
    for (const ArgSpec& spec : command.args) {
        // Unused slots of the fixed array have a null key, so the first one ends the list.
        if (!spec.key) break;
        const ojson* v = find_arg(args, spec.key);
        std::string problem;
        if (!v || v->is_null()) {
            if (spec.optional) continue;
            problem = std::string("missing required key ") + spec.key;
        } else if (!has_type(*v, spec.type)) {
            problem = std::string("invalid type: ") + v->type_name() + ", expected " + expected(spec.type);
        } else {
            continue;
        }
        // For example, chart_switch with {"groupId":7} gives: invalid args `groupId` for command
        // `chart_switch`: invalid type: number, expected a string.
        return "invalid args `" + std::string(spec.key) + "` for command `" + std::string(command.name) +
               "`: " + problem;
    }
    return std::nullopt;
}

bool dispatch(std::span<const Command> table, PageCall& call) {
    const Command* command = find_command(table, call.command);
    if (!command) return false;
    if (command->runs == Runs::gui) {
        run_command(*command, call);
    } else {
        // The call is moved into the task, so the caller must not use it after true is returned.
        // On false it is untouched and can still be answered.
        spawn_task([command, call = std::move(call)]() mutable { run_command(*command, call); });
    }
    return true;
}

void wipe_secret_args(const Command& command, nlohmann::ordered_json& args) {
    if (!args.is_object()) return;
    for (const ArgSpec& spec : command.args) {
        if (!spec.key) break;
        if (!spec.secret) continue;
        auto it = args.find(spec.key);
        if (it == args.end() || !it->is_string()) continue;
        // get_ref reaches the string inside the JSON value; get would return a copy and the
        // original text would stay.
        std::string& text = it->get_ref<std::string&>();
        explicit_bzero(text.data(), text.size());
        text.clear();
    }
}

}  // namespace shell
