#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "deep_json.hpp"
#include "platform/crypto.hpp"
#include "platform/guarded.hpp"
#include "platform/json.hpp"

namespace platform_test {

namespace {

TEST(Crypto, Sha256AndBase64MatchKnownVectors) {
    EXPECT_EQ(platform::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(platform::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(platform::base64_encode("ab"), "YWI=");
    auto back = platform::base64_decode("YWI=");
    ASSERT_TRUE(back);
    EXPECT_EQ(std::string(back->begin(), back->end()), "ab");
    for (const char* bad : {"YWI", "YW I=", "YWI=x", "Y*I="}) EXPECT_FALSE(platform::base64_decode(bad)) << bad;
}

TEST(Json, StrictParseRefusesDuplicatesAtAnyDepthAndTrailingData) {
    EXPECT_TRUE(platform::parse_strict(R"({"a":1,"b":{"a":2}})"));
    EXPECT_FALSE(platform::parse_strict(R"({"a":1,"a":2})"));
    EXPECT_FALSE(platform::parse_strict(R"({"x":[{"k":1,"k":1}]})"));
    EXPECT_FALSE(platform::parse_strict(R"({"a":1} x)"));
    EXPECT_FALSE(platform::parse_strict(""));
    auto ordered = platform::parse_strict_ordered(R"({"z":1,"a":2})");
    ASSERT_TRUE(ordered);
    EXPECT_EQ(ordered->dump(), R"({"z":1,"a":2})");
    EXPECT_EQ(platform::to_ordered(nlohmann::json::parse(R"({"z":1,"a":{"y":1,"b":2}})")).dump(),
              R"({"a":{"b":2,"y":1},"z":1})");
}

// A reply object of many keys keeps the generic value's own key order
// (byte order, as the sorted map holds it), and every value stays with its
// key, nested objects ordered too.
TEST(Json, AnObjectOfManyKeysKeepsTheSortedOrder) {
    nlohmann::json reply = nlohmann::json::object();
    std::vector<std::string> keys;
    uint32_t x = 2463534242u;
    for (int i = 0; i < 20000; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Digits, capitals, lower case and two-byte letters mixed, so byte
        // order differs from length, number or case order.
        static const char* const parts[] = {"Z", "a", "\u00e4", "10", "9", "_"};
        keys.push_back(std::string(parts[x % 6]) + std::to_string(x % 100000) + parts[(x >> 8) % 6]);
    }
    for (size_t i = 0; i < keys.size(); ++i)
        reply[keys[i]] = i % 7 == 0 ? nlohmann::json{{"z", i}, {"b", "x"}} : nlohmann::json(i);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    ASSERT_GT(keys.size(), 10000u);

    const nlohmann::ordered_json ordered = platform::to_ordered(reply);
    ASSERT_EQ(ordered.size(), keys.size());
    size_t at = 0;
    for (auto it = ordered.begin(); it != ordered.end(); ++it, ++at) {
        ASSERT_EQ(it.key(), keys[at]) << at;
        ASSERT_EQ(it.value().dump(), reply[keys[at]].dump()) << keys[at];
    }
    EXPECT_EQ(ordered.dump(), reply.dump());
}

TEST(Json, EveryParserOfOutsideTextBoundsTheNesting) {
    using testsupport::nested_arrays;
    using testsupport::nested_objects;
    const size_t bound = platform::kMaxJsonDepth;
    for (auto* nest : {&nested_arrays, &nested_objects}) {
        const std::string at_bound = nest(bound), past = nest(bound + 1), hostile = nest(100000);
        // What the callers do with a value (convert, write) must survive
        // the deepest text they can be given.
        auto deepest = platform::parse_strict(at_bound);
        ASSERT_TRUE(deepest) << at_bound.substr(0, 20);
        EXPECT_EQ(platform::to_ordered(*deepest).dump(), at_bound);
        EXPECT_TRUE(platform::parse_strict_ordered(at_bound));
        EXPECT_TRUE(platform::parse_bounded(at_bound));
        EXPECT_TRUE(platform::parse_bounded_ordered(at_bound));
        for (const auto* text : {&past, &hostile}) {
            EXPECT_FALSE(platform::parse_strict(*text));
            EXPECT_FALSE(platform::parse_strict_ordered(*text));
            EXPECT_FALSE(platform::parse_bounded(*text));
            EXPECT_FALSE(platform::parse_bounded_ordered(*text));
        }
    }
    // The lenient form keeps the last of two equal keys; both refuse a
    // broken text.
    EXPECT_EQ(platform::parse_bounded(R"({"a":1,"a":2})")->at("a"), 2);
    EXPECT_EQ(platform::parse_bounded_ordered(R"({"z":1,"a":2})")->dump(), R"({"z":1,"a":2})");
    EXPECT_FALSE(platform::parse_bounded(R"({"a":1} x)"));
    EXPECT_FALSE(platform::parse_bounded("[1,"));
}

TEST(Guarded, PoisonedLockAnswersNothingAndStaysPoisoned) {
    platform::Guarded<int> g(1);
    EXPECT_EQ(g.with([](int& v) { return ++v; }), 2);
    EXPECT_FALSE(g.with([](int&) -> int { throw std::runtime_error("boom"); }));
    EXPECT_TRUE(g.poisoned());
    EXPECT_FALSE(g.with([](int& v) { return v; }));
    platform::Guarded<int> h;
    h.poison_for_test();
    EXPECT_FALSE(h.with([](int&) {}));
}

}  // namespace

}  // namespace platform_test
