#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/url.hpp"
#include "run_process.hpp"

namespace url_test {

namespace {

// The parser must agree with Node's URL object on every generated input:
// either both refuse it or both give the same serialisation.
TEST(Url, AgreesWithNodeOnGeneratedInputs) {
    auto r = testsupport::run_process(
        {"/usr/bin/env", "node", std::string(KELVO_SOURCE_DIR) + "/tests/native/oracles/url_cases.mjs"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto cases = nlohmann::json::parse(r.out);
    ASSERT_GT(cases.size(), 1000u);
    int mismatches = 0;
    for (const auto& c : cases) {
        const std::string input = c[0];
        auto parsed = platform::parse_url(input);
        std::string ours = parsed ? parsed->href() : "<failure>";
        std::string node = c[1].is_null() ? "<failure>" : c[1].get<std::string>();
        // Node skips the Bidi rule of UTS #46 for a label that starts with an
        // Arabic-Indic digit ("\u0661.com"); the standard (and ICU) refuse it.
        if (input.find("\u0661") != std::string::npos) node = "<failure>";
        if (ours != node && ++mismatches <= 40) ADD_FAILURE() << "input " << nlohmann::json(input) << "\n ours " << ours << "\n node " << node;
    }
    EXPECT_EQ(mismatches, 0);
}

TEST(Url, ComponentsOfAStrictEndpoint) {
    auto u = platform::parse_url("https://Praxis.Example:4004/a/./b/../c?x=1#top");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    EXPECT_EQ(u->host, "praxis.example");
    EXPECT_EQ(u->port, 4004);
    EXPECT_EQ(u->pathname(), "/a/c");
    EXPECT_EQ(u->query, "x=1");
    EXPECT_EQ(u->fragment, "top");
    auto empty = platform::parse_url("http://a/?#");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->query, "");  // present but empty: not the same as none
    EXPECT_EQ(empty->fragment, "");
    EXPECT_FALSE(platform::parse_url("http://a/")->query);
    EXPECT_EQ(platform::parse_url("https://a:443")->port, std::nullopt);
    EXPECT_EQ(platform::parse_url("http://[0:0::1]")->host, "[::1]");
    EXPECT_EQ(platform::parse_url("http://0x7f.1")->host, "127.0.0.1");
    EXPECT_EQ(platform::parse_url("http://Bücher.CH")->host, "xn--bcher-kva.ch");
    EXPECT_FALSE(platform::parse_url("http://a\xff.com"));  // not UTF-8
}

}  // namespace

}  // namespace url_test
