// The command table and its argument decoding.
#include <gtest/gtest.h>

#include <set>

#include "app/app_context.hpp"
#include "app/command_table.hpp"
#include "app/embedded_config.hpp"
#include "deep_json.hpp"
#include "platform/json.hpp"
#include "shell/acl.hpp"
#include "shell/bridge.hpp"
#include "shell/dispatcher.hpp"

namespace shell_dispatcher_test {

using nlohmann::ordered_json;
using namespace shell;

// Checks the table in both directions: each row's thread against the list below, then each listed
// name against the rows. A row that is not in the list is expected to run as a task, so a new GUI
// command has to be added to both.
TEST(CommandTable, GuiCommandsRunOnTheGuiThreadAndTheRestAsTasks) {
    std::set<std::string> gui = {"queue_sms", "desktop_status", "set_desktop_mode", "fhir_deep_link_status",
                                 "linux_desktop_status", "linux_desktop_continue", "open_stripe_checkout",
                                 "disconnect_connector", "gdt_status", "gdt_clear", "consume_gdt_import",
                                 "open_contract_document"};
    std::set<std::string> names;
    for (const Command& c : app::command_table()) {
        // A name twice in the joined table would leave the second row unreachable.
        EXPECT_TRUE(names.insert(std::string(c.name)).second) << "listed twice: " << c.name;
        bool on_gui = gui.count(std::string(c.name)) > 0;
        EXPECT_EQ(c.runs, on_gui ? Runs::gui : Runs::task) << c.name;
    }
    // The loop above visits table rows only, so a listed command whose row was renamed or dropped
    // would go unnoticed without this pass.
    for (const auto& name : gui) EXPECT_TRUE(names.count(name)) << name;
}

// The near misses differ from a real name by letter case, by a trailing space or by being only a
// prefix of it. The name startup_smoke_ack must have no row at all.
TEST(CommandTable, NamesMatchExactly) {
    EXPECT_NE(find_command(app::command_table(), "desktop_status"), nullptr);
    EXPECT_EQ(find_command(app::command_table(), "Desktop_status"), nullptr);
    EXPECT_EQ(find_command(app::command_table(), "desktop_status "), nullptr);
    EXPECT_EQ(find_command(app::command_table(), "startup_smoke_ack"), nullptr);
    EXPECT_EQ(find_command(app::command_table(), "desktop"), nullptr);
}

TEST(ArgumentDecoding, FollowsTheTableRules) {
    // Null counts as not given for an optional argument such as trustConfirmed but fails for the
    // required dashboard. Keys the command does not know are ignored, and an empty string is still
    // a string. The revision 18446744073709551615 is 2^64 - 1, the top of the unsigned 64-bit
    // range, while -1, 1.5 and "1" are refused.
    struct Case {
        const char* command;
        const char* args;
        const char* failing_key;  // nullptr: decodes
    } cases[] = {
        {"set_desktop_mode", R"({"dashboard":true})", nullptr},
        {"set_desktop_mode", R"({"dashboard":true,"extra":1})", nullptr},
        {"set_desktop_mode", R"({})", "dashboard"},
        {"set_desktop_mode", R"({"dashboard":"true"})", "dashboard"},
        {"set_desktop_mode", R"({"dashboard":null})", "dashboard"},
        {"queue_sms", R"({"recipient":"","message":""})", nullptr},
        {"queue_sms", R"({"recipient":"x"})", "message"},
        {"connect_connector", R"({"id":"a"})", nullptr},
        {"connect_connector", R"({"id":"a","trustConfirmed":null,"replaceCertificate":null})", nullptr},
        {"connect_connector", R"({"id":"a","trustConfirmed":"yes"})", "trustConfirmed"},
        {"connector_request", R"({"path":"/v1/x","data":null})", nullptr},
        {"connector_request", R"({"path":"/v1/x","data":[1,{"b":2}]})", nullptr},
        {"consume_gdt_import", R"({"groupId":"g","revision":18446744073709551615})", nullptr},
        {"consume_gdt_import", R"({"groupId":"g","revision":-1})", "revision"},
        {"consume_gdt_import", R"({"groupId":"g","revision":1.5})", "revision"},
        {"consume_gdt_import", R"({"groupId":"g","revision":"1"})", "revision"},
        {"consume_gdt_import", R"({"revision":1})", "groupId"},
        {"desktop_status", R"([1,2])", nullptr},
    };
    for (const auto& c : cases) {
        const Command* cmd = find_command(app::command_table(), c.command);
        // Stops the test here because the row is dereferenced on the next line.
        ASSERT_NE(cmd, nullptr) << c.command;
        auto error = decode_error(*cmd, ordered_json::parse(c.args));
        if (!c.failing_key) {
            EXPECT_FALSE(error) << c.command << " " << c.args << ": " << error.value_or("");
        } else {
            ASSERT_TRUE(error) << c.command << " " << c.args;
            // rfind with position 0 is a prefix test, so only the start of the message is fixed,
            // for example "invalid args `revision` for command `consume_gdt_import`", and the
            // detail after it may vary.
            EXPECT_EQ(error->rfind(std::string("invalid args `") + c.failing_key + "` for command `" + c.command + "`", 0), 0u)
                << *error;
        }
    }
}

TEST(ArgumentDecoding, OptionalAndAnyValuesKeepThePageForm) {
    auto raw = ordered_json::parse(R"({"path":"/v1/x","data":{"z":1,"a":2}})");
    Args a(raw);
    EXPECT_EQ(a.str("path"), "/v1/x");
    // The keys come back as z, then a; a sorted JSON object would give a first and change the
    // text.
    EXPECT_EQ(a.any("data")->dump(), R"({"z":1,"a":2})");
    auto none = ordered_json::parse(R"({"id":"x","trustConfirmed":null})");
    Args b(none);
    // A null value and, on the next line, a key that is absent both read as not given.
    EXPECT_FALSE(b.opt_flag("trustConfirmed"));
    EXPECT_FALSE(b.opt_str("replaceCertificate"));
}

TEST(PageCalls, ArgumentsNestWithinTheJsonBound) {
    auto call = [](const std::string& args) { return bridge::read_call(R"({"cmd":"connector_request","args":)" + args + "}"); };
    // The call object is one level of its own.
    const size_t bound = platform::kMaxJsonDepth - 1;
    // Arrays and objects are both tried, so that a depth count kept for just one kind of container
    // would show.
    for (auto* nest : {&testsupport::nested_arrays, &testsupport::nested_objects}) {
        auto deepest = call(nest(bound));
        ASSERT_TRUE(deepest);
        EXPECT_EQ(deepest->first, "connector_request");
        EXPECT_EQ(deepest->second.dump(), nest(bound));
        EXPECT_FALSE(call(nest(bound + 1)));
        // A parser that recursed without a limit could exhaust the stack at this depth, so the
        // refusal has to come while reading.
        EXPECT_FALSE(call(nest(100000)));
    }
    auto bare = bridge::read_call(R"({"cmd":"desktop_status"})");
    ASSERT_TRUE(bare);
    // A call without args gets an empty object, so the command sees the same form as with
    // "args":{}.
    EXPECT_EQ(bare->second, ordered_json::object());
    // In turn: no cmd, a cmd that is not a string, an array in place of the call object, and text
    // left over after a complete object.
    for (const char* bad : {R"({"args":{}})", R"({"cmd":1})", R"(["desktop_status"])", R"({"cmd":"x"} 1)"})
        EXPECT_FALSE(bridge::read_call(bad)) << bad;
}

TEST(Permissions, ResolveToTheGrantedCoreCommandsOnly) {
    std::string error;
    auto p = acl::resolve(embedded::permissions_json(), &error);
    ASSERT_TRUE(p) << error;
    EXPECT_TRUE(p->denied.empty());
    EXPECT_FALSE(p->has_app_manifest);
    // Every grant is for the main window and local pages only.
    for (const auto& [key, grants] : p->allowed) {
        // Must hold before grants[0] is read, and it also shows that no command is granted twice.
        ASSERT_EQ(grants.size(), 1u) << key;
        EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"}) << key;
        EXPECT_TRUE(grants[0].local) << key;
    }
    // Permission needs the command, the window and a local page together. The refusals below
    // change one of these at a time: another command, the window "other", or a page that is not
    // local.
    EXPECT_TRUE(acl::allowed(*p, "plugin:event|listen", "main", true));
    EXPECT_TRUE(acl::allowed(*p, "plugin:window|title", "main", true));
    EXPECT_FALSE(acl::allowed(*p, "plugin:window|set_title", "main", true));
    EXPECT_FALSE(acl::allowed(*p, "plugin:updater|check", "main", true));
    EXPECT_FALSE(acl::allowed(*p, "plugin:event|listen", "other", true));
    EXPECT_FALSE(acl::allowed(*p, "plugin:event|listen", "main", false));
    EXPECT_EQ(acl::refusal("plugin:updater|check"), "Command plugin:updater|check not allowed by ACL");
}

TEST(Permissions, BrokenTablesFailTheContextBuild) {
    std::string error;
    // The capability asks for core:default while the manifest list is empty, so the name cannot be
    // resolved.
    EXPECT_FALSE(acl::resolve(R"({"manifests":{},"capability":{"local":true,"windows":["main"],"permissions":["core:default"]}})", &error));
    EXPECT_NE(error.find("unknown manifest core"), std::string::npos);
    // Here the core manifest exists, which leaves the unclosed bracket in "ma[in" as the reason
    // for the failure.
    EXPECT_FALSE(acl::resolve(R"({"manifests":{"core":{"commands":[],"default":[]}},"capability":{"local":true,"windows":["ma[in"],"permissions":["core:default"]}})", &error));
    EXPECT_NE(error.find("window pattern"), std::string::npos);
}

}  // namespace shell_dispatcher_test
