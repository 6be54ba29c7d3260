// The updater's rules without a network: package URL rule, feed reading,
// signatures, the attempt record and the package's temporary files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <set>

#include "app/app_context.hpp"
#include "deep_json.hpp"
#include "platform/json.hpp"
#include "update_support.hpp"
#include "updater/attempt.hpp"
#include "updater/feed.hpp"
#include "updater/minisign.hpp"
#include "updater/origins.hpp"
#include "updater/package.hpp"

namespace updater_test {

using namespace updater;
using testsupport::SigningKey;
using testsupport::slurp;
using testsupport::spill;
using testsupport::TempDir;

namespace {

// The legacy origin is spelled out here instead of being read from download_origins(), and the
// Origins test compares the two. A changed origin therefore fails there, while the URL cases below
// keep testing against a fixed text.
const std::string kLegacy = "https://download.kelvo-praxis.de";

TEST(Origins, AreHttpsOriginsAndFormTheStableFeedUrl) {
    const auto& o = download_origins();
    for (const auto& origin : {o.primary, o.legacy}) {
        // Searching backwards from position 0 can match only at the very start, so a result of 0
        // means the text begins with the scheme.
        EXPECT_EQ(origin.rfind("https://", 0), 0u) << origin;
        EXPECT_EQ(origin.find('/', 8), std::string::npos) << origin;
        // From the same index a colon would mean an explicit port, which these origins must not
        // carry.
        EXPECT_EQ(origin.find(':', 8), std::string::npos) << origin;
    }
    EXPECT_NE(o.primary, o.legacy);
    EXPECT_EQ(feed_url(o.primary), o.primary + "/updates/stable/latest.json");
    // The configured default endpoints name the same two feeds, in order.
    auto ctx = app::app_context();
    // Comparing whole vectors pins the number of endpoints and their order, so a third endpoint or
    // a swapped pair fails as well.
    EXPECT_EQ(ctx.config.updater.endpoints, (std::vector<std::string>{feed_url(o.primary), feed_url(o.legacy)}));
    EXPECT_EQ(o.legacy, kLegacy);
}

TEST(LiveUpdateUrl, AcceptsOnlyTheLegacyReleaseUrlOfTheVersion) {
    // Puts the version into both the folder and the file name. A malformed version such as "26.12"
    // thus comes with a URL that matches it, and the refusal must come from the form of the
    // version itself.
    auto url = [](const std::string& origin, const std::string& v) {
        return origin + "/releases/client-live/" + v + "/KELVO-" + v + "-ubuntu-x64.AppImage";
    };
    const std::string primary = download_origins().primary;
    // Each case passes the version and the URL separately, since both must agree: version 26.12.3
    // with the URL of 26.12.4 is refused. A version part may have ten digits but not eleven. The
    // match is exact, so a doubled slash, an upper-case scheme, a lower-case file extension, a
    // query or a fragment is enough to refuse.
    struct Case {
        std::string version, url;
        bool accepted;
    } cases[] = {
        {"26.12.3", url(kLegacy, "26.12.3"), true},
        {"0.0.0", url(kLegacy, "0.0.0"), true},
        {"1234567890.0.1", url(kLegacy, "1234567890.0.1"), true},
        {"12345678901.0.1", url(kLegacy, "12345678901.0.1"), false},
        {"26.12", url(kLegacy, "26.12"), false},
        {"26.12.3.1", url(kLegacy, "26.12.3.1"), false},
        {"26.12.3-beta", url(kLegacy, "26.12.3-beta"), false},
        {"v26.12.3", url(kLegacy, "v26.12.3"), false},
        {"+1.2.3", url(kLegacy, "+1.2.3"), false},
        {"26..3", url(kLegacy, "26..3"), false},
        {"26.12.3", url(primary, "26.12.3"), false},
        {"26.12.3", url(kLegacy, "26.12.4"), false},
        {"26.12.3", kLegacy + "/releases/client-live/26.12.3/KELVO-26.12.3-ubuntu-x64.appimage", false},
        {"26.12.3", url(kLegacy, "26.12.3") + "?x=1", false},
        {"26.12.3", url(kLegacy, "26.12.3") + "#f", false},
        {"26.12.3", kLegacy + "//releases/client-live/26.12.3/KELVO-26.12.3-ubuntu-x64.AppImage", false},
        {"26.12.3", "HTTPS://download.kelvo-praxis.de/releases/client-live/26.12.3/KELVO-26.12.3-ubuntu-x64.AppImage",
         false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(live_update_url(c.version, c.url, "linux", "x86_64"), c.accepted) << c.version << " " << c.url;
    // The URL is one accepted above for linux and x86_64, so the refusal here and in the next line
    // can come only from the system or the architecture.
    EXPECT_FALSE(live_update_url("26.12.3", url(kLegacy, "26.12.3"), "windows", "x86_64"));
    EXPECT_FALSE(live_update_url("26.12.3", url(kLegacy, "26.12.3"), "linux", "aarch64"));
}

TEST(UrlOnOrigin, TakesThePathOnly) {
    // The path moves to the other origin, while the old host, the query "?q=1" and the fragment
    // "#f" are dropped.
    EXPECT_EQ(url_on_origin("https://a.example", kLegacy + "/releases/x/y.AppImage?q=1#f"),
              "https://a.example/releases/x/y.AppImage");
    EXPECT_EQ(url_on_origin("https://a.example", "not a url"), std::nullopt);
}

// The running version that the feed tests compare against. The result is dereferenced unchecked,
// so the literal must stay a valid version.
platform::SemVer running() { return *platform::parse_semver("26.12.3"); }

TEST(Feed, OffersOnlyAStrictlyNewerVersionWithItsTargetEntry) {
    const std::string pkg = kLegacy + "/releases/client-live/26.12.4/KELVO-26.12.4-ubuntu-x64.AppImage";
    // The version is spliced in as raw JSON, so callers bring their own quotes, as in
    // "\"26.12.4\"".
    auto feed = [&](const std::string& version_json) {
        return R"({"version":)" + version_json + R"(,"notes":"n","pub_date":"2026-12-01T10:00:00Z",)" +
               R"("platforms":{"linux-x86_64-appimage":{"url":")" + pkg + R"(","signature":"c2ln"}}})";
    };
    auto offer = parse_feed(feed("\"26.12.4\""), running(), kTarget);
    // This has to be an ASSERT, because the lines after it dereference the offer, which is there
    // only when the outcome is an offer.
    ASSERT_EQ(offer.outcome, CheckOutcome::offer) << offer.detail;
    EXPECT_EQ(offer.offer->version, "26.12.4");
    EXPECT_EQ(offer.offer->download_url, pkg);
    EXPECT_EQ(offer.offer->signature, "c2ln");
    EXPECT_EQ(offer.offer->raw.at("notes"), "n");

    // Only a strictly greater version is offered. The running version itself is not, and neither
    // is 26.12.3-rc.1, because a prerelease sorts below its release in semantic versioning.
    EXPECT_EQ(parse_feed(feed("\"26.12.3\""), running(), kTarget).outcome, CheckOutcome::no_update);
    EXPECT_EQ(parse_feed(feed("\"26.12.3-rc.1\""), running(), kTarget).outcome, CheckOutcome::no_update);
    EXPECT_EQ(parse_feed(feed("\"1.0.0\""), running(), kTarget).outcome, CheckOutcome::no_update);
    // "name" stands for the version; the flat form is an offer of its own.
    EXPECT_EQ(parse_feed(R"({"name":"27.0.0","url":")" + pkg + R"(","signature":"s"})", running(), kTarget).outcome,
              CheckOutcome::offer);
    // A version that is not newer needs no package entry at all.
    EXPECT_EQ(parse_feed(R"({"version":"26.0.0"})", running(), kTarget).outcome, CheckOutcome::no_update);
}

TEST(Feed, RefusesWhatIsNotAManifest) {
    // A valid package entry, so that a manifest using it must be refused for some other reason,
    // such as a repeated version key, a numeric version or an entry for another target only.
    const std::string entry = R"({"url":"https://x.example/p","signature":"s"})";
    const std::string bad[] = {
        "",
        "[]",
        "{\"version\":\"26.12.4\"",
        R"({"version":"26.12.4","version":"26.12.5","platforms":{"linux-x86_64-appimage":)" + entry + "}}",
        R"({"version":26,"platforms":{"linux-x86_64-appimage":)" + entry + "}}",
        R"({"version":"v26.12.4","platforms":{"linux-x86_64-appimage":)" + entry + "}}",
        R"({"platforms":{"linux-x86_64-appimage":)" + entry + "}}",
        R"({"version":"26.12.4","platforms":{"windows-x86_64":)" + entry + "}}",
        R"({"version":"26.12.4","platforms":[]})",
        R"({"version":"26.12.4"})",
        R"({"version":"26.12.4","platforms":{"linux-x86_64-appimage":{"url":5,"signature":"s"}}})",
        R"({"version":"26.12.4","platforms":{"linux-x86_64-appimage":{"url":"https://x.example/p"}}})",
        R"({"version":"26.12.4","platforms":{"linux-x86_64-appimage":{"url":"::","signature":"s"}}})",
        R"({"version":"26.12.4","pub_date":"yesterday","platforms":{"linux-x86_64-appimage":)" + entry + "}}",
        R"({"version":"26.12.4","notes":7,"platforms":{"linux-x86_64-appimage":)" + entry + "}}",
    };
    for (const auto& text : bad) {
        auto r = parse_feed(text, running(), kTarget);
        EXPECT_EQ(r.outcome, CheckOutcome::error) << text;
        // A feed that arrived but cannot be used is an error, yet not an unreachable one; the two
        // must stay distinguishable to the caller.
        EXPECT_FALSE(r.unreachable()) << text;
    }
}

TEST(Feed, ExtraMembersNestOnlyWithinTheJsonBound) {
    // A complete offer left open after "extra":, so that the nested value and one closing brace
    // finish it. Without the nesting it would be accepted, which leaves the depth as the only
    // ground for refusal.
    const std::string head = R"({"version":"26.12.4","platforms":{"linux-x86_64-appimage":)"
                             R"({"url":"https://x.example/p","signature":"s"}},"extra":)";
    const size_t bound = platform::kMaxJsonDepth - 1;  // the feed object is the first level
    // Arrays and objects are tried separately, since a parser may count their levels in different
    // places.
    for (auto* nest : {&testsupport::nested_arrays, &testsupport::nested_objects}) {
        auto deepest = parse_feed(head + nest(bound) + "}", running(), kTarget);
        ASSERT_EQ(deepest.outcome, CheckOutcome::offer) << deepest.detail;
        // The member must survive whole at the greatest allowed depth, not cut off or dropped.
        EXPECT_EQ(deepest.offer->raw.at("extra").dump(), nest(bound));
        // One level over the bound pins the exact limit. The depth of 100000 checks that far
        // deeper input also ends in an ordinary error, where unbounded recursion could exhaust the
        // stack.
        for (size_t depth : {bound + 1, size_t(100000)}) {
            auto r = parse_feed(head + nest(depth) + "}", running(), kTarget);
            EXPECT_EQ(r.outcome, CheckOutcome::error);
            EXPECT_FALSE(r.unreachable());
        }
    }
}

TEST(SignedVersion, ReadsTabSeparatedVersionFields) {
    // Only tabs separate fields: after a space, "version:26.12.4" is no field of its own and
    // counts as missing, while a trailing space belongs to the value and makes a mismatch. The
    // required flag decides only what a missing version means; a wrong one is refused either way,
    // even beside a correct one.
    struct Case {
        const char* comment;
        bool required;
        Verdict verdict;
    } cases[] = {
        {"timestamp:1\tfile:KELVO.AppImage\tversion:26.12.4", true, Verdict::good},
        {"version:26.12.4", true, Verdict::good},
        {"timestamp:1\tversion:26.12.5", true, Verdict::version_mismatch},
        {"timestamp:1\tversion:26.12.5", false, Verdict::version_mismatch},
        {"version:26.12.4\tversion:26.12.5", true, Verdict::version_mismatch},
        {"version:26.12.4 ", true, Verdict::version_mismatch},
        {"timestamp:1 version:26.12.4", true, Verdict::version_missing},
        {"timestamp:1\tfile:KELVO.AppImage", true, Verdict::version_missing},
        {"timestamp:1\tfile:KELVO.AppImage", false, Verdict::good},
        {"", true, Verdict::version_missing},
    };
    for (const auto& c : cases)
        EXPECT_EQ(check_signed_version(c.comment, "26.12.4", c.required), c.verdict) << c.comment;
}

TEST(PublicKey, TheConfiguredKeyParses) {
    auto ctx = app::app_context();
    // Checked apart from parsing, so that a key text that was cut or gained a line break is told
    // from one with the right length but wrong content.
    EXPECT_EQ(ctx.config.updater.pubkey.size(), 152u);
    EXPECT_TRUE(parse_public_key(ctx.config.updater.pubkey).has_value());
    EXPECT_FALSE(parse_public_key("dW50cnVzdGVkIGNvbW1lbnQ6").has_value());
    EXPECT_FALSE(parse_public_key("").has_value());
}

// Signatures made by minisign itself, in both formats, and every way a
// signature can fail to cover the file it comes with.
TEST(Minisign, VerifiesWhatMinisignSignedAndNothingElse) {
    // Creating a key runs the minisign program, and the constructor throws if that fails. The
    // second key signs nothing; its public half only serves to show that a signature is refused
    // under a foreign key.
    SigningKey key, other;
    TempDir dir;
    auto file = dir.path / "package";
    // The size is 100,000 + 3 = 100,003 bytes, an odd number, so reading in blocks of an even size
    // ends with a partial block that must be covered too.
    spill(file, std::string(100000, 'p') + "end");
    const std::string comment = "timestamp:1\tversion:26.12.4";
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        std::string sig = key.sign(file, comment, legacy);
        auto parsed = parse_signature(sig);
        ASSERT_TRUE(parsed);
        // Without the legacy switch minisign signs a hash of the file, so the parsed flag is the
        // opposite of the loop variable.
        EXPECT_EQ(parsed->prehashed, !legacy);
        EXPECT_EQ(parsed->trusted_comment, comment);
        EXPECT_EQ(verify_file(file, sig, key.configured, "26.12.4", true), Verdict::good);
        // The signature file's own text is accepted as well as its base64.
        auto text = platform::base64_decode(sig);
        EXPECT_EQ(verify_file(file, std::string(text->begin(), text->end()), key.configured, "26.12.4", true),
                  Verdict::good);
        // File, signature and key all fit here, so only the expected version differs from the
        // signed one.
        EXPECT_EQ(verify_file(file, sig, key.configured, "26.12.5", true), Verdict::version_mismatch);
        EXPECT_EQ(verify_file(file, sig, other.configured, "26.12.4", true), Verdict::key_mismatch);
        EXPECT_EQ(verify_file(dir.path / "missing", sig, key.configured, "26.12.4", true), Verdict::unreadable);

        // A changed trusted comment (re-encoded) fails the global signature.
        std::string sig_text(text->begin(), text->end());
        auto pos = sig_text.find("version:26.12.4");
        std::string forged = sig_text;
        // The replaced text is 15 characters long: 8 for "version:" and 7 for "26.12.4". The check
        // then asks for 26.12.9, so the version would match and only the signature over the
        // comment can expose the change.
        forged.replace(pos, 15, "version:26.12.9");
        EXPECT_EQ(verify_file(file, platform::base64_encode(forged), key.configured, "26.12.9", true),
                  Verdict::bad_comment);
        EXPECT_EQ(verify_file(file, "not a signature", key.configured, "26.12.4", true), Verdict::malformed);
    }
    auto tampered = dir.path / "tampered";
    std::string bytes = testsupport::slurp(file);
    // Flips the lowest bit of one byte, turning 'p' into 'q'. The size stays the same, so only the
    // content can give the change away.
    bytes[5000] ^= 1;
    spill(tampered, bytes);
    // The signature is genuine but made for the untouched file, in the hashed format here and in
    // the legacy one next.
    EXPECT_EQ(verify_file(tampered, key.sign(file, comment), key.configured, "26.12.4", true), Verdict::bad_signature);
    EXPECT_EQ(verify_file(tampered, key.sign(file, comment, true), key.configured, "26.12.4", true),
              Verdict::bad_signature);

    std::string unversioned = key.sign(file, "timestamp:1\tfile:package");
    // A genuine signature without a version field passes or fails by the last argument alone.
    EXPECT_EQ(verify_file(file, unversioned, key.configured, "26.12.4", true), Verdict::version_missing);
    EXPECT_EQ(verify_file(file, unversioned, key.configured, "26.12.4", false), Verdict::good);
}

TEST(Attempt, DefersTheSameVersionFor86399Seconds) {
    // A fixed clock keeps the cases exact: a record deferring at 1799913601 (86,399 s ago) stops
    // doing so at 1799913600, one second older.
    const int64_t now = 1'800'000'000;
    // The time is inserted as raw JSON, so a case can give it as a float or as text. "1.8e9"
    // equals the current time in value and is still refused for its form.
    auto record = [](const std::string& time, const std::string& version) {
        return std::optional<std::string>(R"({"time":)" + time + R"(,"version":")" + version + "\"}");
    };
    // A record that is missing, damaged or incomplete never defers, so a broken file cannot hold
    // an update back. An empty optional stands for a record that could not be read.
    struct Case {
        std::optional<std::string> content;
        bool defers;
        const char* why;
    } cases[] = {
        {record(std::to_string(now - 86399), "26.12.4"), true, "86,399 s ago"},
        {record(std::to_string(now - 86400), "26.12.4"), false, "86,400 s ago"},
        {record(std::to_string(now), "26.12.4"), true, "just now"},
        {record(std::to_string(now + 5000), "26.12.4"), true, "in the future counts as now"},
        {record(std::to_string(now - 10), "26.12.5"), false, "another version"},
        {record("-5", "26.12.4"), false, "negative time"},
        {record("1.8e9", "26.12.4"), false, "time not an integer"},
        {record("\"1800000000\"", "26.12.4"), false, "time as text"},
        {std::string(R"({"version":"26.12.4"})"), false, "no time"},
        {std::string(R"({"time":1800000000})"), false, "no version"},
        {std::string(R"({"time":1800000000,"version":26})"), false, "version not text"},
        {std::string("{\"time\":1800000000,"), false, "not JSON"},
        {std::string("[]"), false, "not an object"},
        {std::nullopt, false, "unreadable"},
    };
    for (const auto& c : cases) EXPECT_EQ(attempt_defers(c.content, "26.12.4", now), c.defers) << c.why;
}

TEST(Attempt, IsWrittenCompactWithSortedKeysAndRemoved) {
    TempDir dir;
    // Neither of these two folders exists yet, so writing the record has to create both.
    auto config = dir.path / "deep" / "de.kelvo.client";
    EXPECT_TRUE(write_attempt(config, 1800000000, "26.12.4"));
    // The exact text is compared, which fixes the order of the keys and the absence of spaces.
    EXPECT_EQ(read_attempt(config), R"({"time":1800000000,"version":"26.12.4"})");
    remove_attempt(config);
    EXPECT_EQ(read_attempt(config), std::nullopt);
    remove_attempt(config);  // absent: nothing happens
}

// Lists the direct entries by name, including hidden files, folders and links. A set makes the
// comparison independent of the order in which the directory returns them.
std::set<std::string> names_in(const std::filesystem::path& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// A process that was killed left its partial package; the next run removes
// it, but never a file that another process (or this one) still writes, nor
// anything that is not a package file of this AppImage.
TEST(PackageFiles, LeftoversOfAGoneWriterGoAndFilesStillWrittenStay) {
    TempDir dir;
    const auto appimage = dir.path / "KELVO.AppImage";
    spill(appimage, "image");
    spill(dir.path / ".KELVO.AppImage.update-k1LLed", "partial");
    spill(dir.path / ".KELVO.AppImage.update-held00", "partial");
    // Plays the part of a writer still at work. An flock lock belongs to the open file
    // description, so it conflicts with a lock taken through another open of the same file, even
    // within this process.
    int held = open((dir.path / ".KELVO.AppImage.update-held00").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // Near misses that must stay: a suffix of five characters instead of six, another AppImage's
    // name, a missing leading dot, and a folder and a symbolic link whose names do fit the
    // pattern.
    const std::set<std::string> others = {".KELVO.AppImage.update-short", ".Other.AppImage.update-k1LLed",
                                          "KELVO.AppImage.update-k1LLed", ".KELVO.AppImage.update-dir000",
                                          ".KELVO.AppImage.update-link00"};
    spill(dir.path / ".KELVO.AppImage.update-short", "x");
    spill(dir.path / ".Other.AppImage.update-k1LLed", "x");
    spill(dir.path / "KELVO.AppImage.update-k1LLed", "x");
    std::filesystem::create_directory(dir.path / ".KELVO.AppImage.update-dir000");
    std::filesystem::create_symlink(appimage, dir.path / ".KELVO.AppImage.update-link00");
    // Stays open during both cleanups, so the process's own unfinished download is tested along
    // with the file locked above.
    auto own = StagedPackage::create(appimage);
    ASSERT_TRUE(own);
    ASSERT_TRUE(own->append("downloading"));

    remove_stale_packages(appimage);
    std::set<std::string> expected = others;
    // The random part of the own file's name is known only from its path. Adding 1 to the folder's
    // length skips the slash: for a folder "/tmp/x" of 6 characters the name starts at index 7.
    expected.insert({"KELVO.AppImage", ".KELVO.AppImage.update-held00", own->path().substr(dir.path.string().size() + 1)});
    EXPECT_EQ(names_in(dir.path), expected);
    // Closing the only descriptor releases the lock, as the end of a writer would, so the second
    // cleanup may take this file.
    close(held);
    remove_stale_packages(appimage);
    expected.erase(".KELVO.AppImage.update-held00");
    EXPECT_EQ(names_in(dir.path), expected) << "its writer is gone";
    // The symbolic link points at the image, so this also shows that the cleanup did not reach
    // through it.
    EXPECT_EQ(slurp(appimage), "image");
}

// The end of the process takes its partial packages with it (in a child
// process: the refusal that follows lasts for the whole process).
TEST(PackageFilesDeathTest, AnEndingProcessRemovesItsOwnPartialPackage) {
    // This style runs the test program anew for the child instead of continuing in a plain fork,
    // so the child builds its own folder and image before it reaches the statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const auto appimage = dir.path / "KELVO.AppImage";
    spill(appimage, "image");
    // Results inside the child reach the parent only through the exit code, so each step is folded
    // into ok. The short circuit also protects the later use of writing, which is reached only if
    // it was created. Even a finished package must be gone after the discard, and creating or
    // installing one must then fail with the image unchanged.
    EXPECT_EXIT(
        {
            auto writing = StagedPackage::create(appimage);
            bool ok = writing && writing->append("partial") && writing->finish();
            discard_partial_packages();
            ok = ok && names_in(dir.path) == std::set<std::string>{"KELVO.AppImage"};
            ok = ok && !StagedPackage::create(appimage) && !writing->install_over(appimage);
            ok = ok && slurp(appimage) == "image";
            std::_Exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace updater_test
