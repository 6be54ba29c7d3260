// The embedded front end: key resolution, policy, MIME types and the real
// generated tables.
#include <gtest/gtest.h>

#include "platform/crypto.hpp"
#include "shell/assets.hpp"

namespace shell_assets_test {

using namespace shell::assets;

// Percent escapes are decoded, a trailing slash is dropped, and an empty result becomes
// /index.html. So "/" ends up empty and gives the index page, while "/fonts/" becomes "/fonts".
TEST(AssetKeys, ResolveRequestPaths) {
    struct Case {
        const char* path;
        const char* key;
    } cases[] = {
        {"/start.html", "/start.html"},
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/fonts/", "/fonts"},
        {"/fonts/Inter%2DVariable.ttf", "/fonts/Inter-Variable.ttf"},
        {"/a%20b.css", "/a b.css"},
        {"/bad%ff.js", "/bad\xEF\xBF\xBD.js"},   // invalid UTF-8 becomes U+FFFD
        {"/x%zz", "/x%zz"},                       // not an escape: kept
        {"/Index.HTML", "/Index.HTML"},           // case-sensitive
    };
    for (const auto& c : cases) EXPECT_EQ(key_for_path(c.path), c.key) << c.path;
}

// The hashes go at the end of script-src and the other directives keep their text and order. Had
// they landed in style-src or default-src, they would change rules they are not meant for.
TEST(AssetPolicy, HashesJoinScriptSrcAndNothingElse) {
    std::string configured =
        "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self'";
    EXPECT_EQ(policy_with_hashes(configured, {"'sha256-A'", "'sha256-B'"}),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-A' 'sha256-B'; "
              "connect-src 'self'");
    // 'self' is added when the directive lacks it; a missing directive is added.
    EXPECT_EQ(policy_with_hashes("script-src 'none'", {"'sha256-A'"}), "script-src 'none' 'self' 'sha256-A'");
    // Even with no hashes the directive is added, so scripts get a rule of their own and do not
    // fall back to default-src.
    EXPECT_EQ(policy_with_hashes("default-src 'self'", {}), "default-src 'self'; script-src 'self'");
}

TEST(AssetMime, ByNameAndContent) {
    EXPECT_EQ(mime_type("/index.html", ""), "text/html");
    EXPECT_EQ(mime_type("/app.js", ""), "text/javascript");
    EXPECT_EQ(mime_type("/x.mjs", ""), "text/javascript");
    EXPECT_EQ(mime_type("/x.css", ""), "text/css");
    EXPECT_EQ(mime_type("/x.svg", ""), "image/svg+xml");
    EXPECT_EQ(mime_type("/icons/LICENSE", "MIT License"), "text/plain");
    // The name has no extension, so the PNG signature decides. The length 10 is given because the
    // data holds zero bytes, at which a plain literal would be cut off.
    EXPECT_EQ(mime_type("/blob", std::string("\x89PNG\r\n\x1a\n\0\0", 10)), "image/png");
}

TEST(EmbeddedAssets, EveryFileIsFoundAndDecompresses) {
    const Table& t = embedded_table();
    // An empty table would let the loop below pass without checking anything.
    ASSERT_GT(t.count, 0u);
    for (uint32_t i = 0; i < t.count; ++i) {
        std::string_view key(t.entries[i].key, t.entries[i].key_len);
        // Compares addresses, not text: the lookup must return this very entry, so two entries
        // with the same key would fail here.
        ASSERT_EQ(find(t, key), &t.entries[i]) << key;
        auto body = lookup(t, key);
        ASSERT_TRUE(body) << key;
        // The recorded size is that of the decompressed content.
        EXPECT_EQ(body->size(), t.entries[i].size);
    }
    // The table lookup is exact. A shortened name or a missing leading slash finds nothing; the
    // ".html" fallback belongs to serve.
    EXPECT_EQ(find(t, "/start.htm"), nullptr);
    EXPECT_EQ(find(t, "start.html"), nullptr);
}

// A browser hashes the script bytes it receives, so the listed hashes must come from the
// decompressed content. A stale list would make the policy block the application's own scripts.
TEST(EmbeddedAssets, ScriptHashesAreSortedAndMatchTheServedBytes) {
    const Table& t = embedded_table();
    std::vector<std::string> expected;
    for (uint32_t i = 0; i < t.count; ++i) {
        std::string key(t.entries[i].key, t.entries[i].key_len);
        bool script = key.ends_with(".js") || key.ends_with(".mjs");
        if (!script) continue;
        auto digest = platform::sha256(*lookup(t, key));
        expected.push_back("'sha256-" +
                           platform::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), 32)) +
                           "'");
    }
    // The table lists its hashes in sorted order, while the loop collects them in key order.
    std::sort(expected.begin(), expected.end());
    std::vector<std::string> listed(t.script_hashes, t.script_hashes + t.script_hash_count);
    EXPECT_EQ(listed, expected);
    // 53 = 8 for the opening quote and "sha256-", 44 for the base64 form of 32 bytes, and 1 for
    // the closing quote.
    for (const auto& h : listed) EXPECT_EQ(h.size(), 53u);
}

TEST(EmbeddedAssets, ServeAppliesFallbacksAndPolicyOnlyToPages) {
    const Table& t = embedded_table();
    auto page = serve(t, "/start.html", "script-src 'self'");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->mime, "text/html");
    ASSERT_TRUE(page->policy);
    // rfind with position 0 tests for a prefix: 'self' comes first and at least one script hash
    // follows.
    EXPECT_EQ(page->policy->rfind("script-src 'self' 'sha256-", 0), 0u);
    auto sheet = serve(t, "/start.css", "script-src 'self'");
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->mime, "text/css");
    // The policy belongs to the page that loads the files, so style sheets and scripts are served
    // without one.
    EXPECT_FALSE(sheet->policy);
    auto script = serve(t, "/start.js", "script-src 'self'");
    ASSERT_TRUE(script);
    EXPECT_EQ(script->mime, "text/javascript");
    EXPECT_FALSE(script->policy);
    // "/start" finds "/start.html" through the ".html" fallback.
    auto bare = serve(t, "/start", "");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->key, "/start.html");
}

TEST(EmbeddedAssets, WindowIconIsTheRawMark) {
    const Table& t = embedded_table();
    EXPECT_EQ(t.icon_width, 512u);
    EXPECT_EQ(t.icon_height, 512u);
    // Transparent outside the disc, opaque white at its rim, navy in the bubble.
    const unsigned char* corner = t.icon_rgba;
    EXPECT_EQ(corner[3], 0);
    // Four bytes per pixel, row by row: row 140, column 256 is pixel 140 * 512 + 256 = 71936 and
    // starts at byte 287744.
    const unsigned char* bubble = t.icon_rgba + (140 * 512 + 256) * 4;
    EXPECT_EQ(bubble[0], 0x0B);
    EXPECT_EQ(bubble[1], 0x2D);
    EXPECT_EQ(bubble[2], 0x5B);
    EXPECT_EQ(bubble[3], 255);
}

}  // namespace shell_assets_test
