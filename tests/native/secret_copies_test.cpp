// Copies of secrets that native code makes on the way to the connector: the
// page call's password and the serialised request body.
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "app/command_table.hpp"
#include "shell/dispatcher.hpp"

namespace secret_copies_test {

namespace {

using nlohmann::ordered_json;

TEST(SecretCopies, ThePasswordOfALoginCallIsWipedOtherArgumentsStay) {
    const shell::Command* login = shell::find_command(app::command_table(), "chart_login");
    ASSERT_NE(login, nullptr);
    ordered_json args = {{"groupId", "praxis_1"}, {"username", "anna"}, {"password", std::string(40, 'p')}};
    shell::wipe_secret_args(*login, args);
    EXPECT_EQ(args, (ordered_json{{"groupId", "praxis_1"}, {"username", "anna"}, {"password", ""}}));
    // Nothing else in the table is a secret.
    for (const auto& command : app::command_table()) {
        if (command.name == "chart_login") continue;
        for (const auto& spec : command.args) EXPECT_FALSE(spec.secret) << command.name;
    }
    ordered_json odd = ordered_json::array({1});
    shell::wipe_secret_args(*login, odd);  // not an object: untouched
    EXPECT_EQ(odd, ordered_json::array({1}));
}

TEST(SecretCopies, SecretDumpIsTheCompactDump) {
    for (const char* text : {R"({"z":1,"a":{"y":true,"b":null},"pw":"g\"e\\h/ei\u00e4m"})", "false", "\"x\"", "[]",
                             R"({"pad":")" "0123456789012345678901234567890123456789012345678901234567890123456789"
                             R"("})"}) {
        auto j = ordered_json::parse(text);
        EXPECT_EQ(platform::dump_secret(j), j.dump()) << text;
    }
    EXPECT_THROW(platform::dump_secret(ordered_json(std::string("\xC3\x28"))), nlohmann::json::exception);
}

}  // namespace

}  // namespace secret_copies_test
