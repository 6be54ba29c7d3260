/*
 * Follows the saved connection record from raw bytes to the secret store. The first tests cover
 * decoding, parsing and encoding, the next ones the rules for endpoints and whole records, and the
 * rest read with connector::stored and write with connector::save_connection. Saves run inside
 * STORE_LOCK.with, and reads fail once that lock is poisoned. Tests that need a store put an
 * in-memory one in place for their duration, except the last, which uses a private real keyring.
 */
#include <gtest/gtest.h>

#include "connector/connection_format.hpp"
#include "connector/store.hpp"
#include "deep_json.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"
#include "run_process.hpp"
#include "secret_session.hpp"

namespace connector_store_test {

namespace {

using connector::Connection;
namespace ss = platform::secret_store;

// The keyring test looks up the same two strings as the service and account attributes, so both
// places must change together.
const ss::Key kKey{"de.kelvo.client", "connector-v1"};
const std::string kToken = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string make_ca() {
    return testsupport::run_process(
               {"/bin/sh", "-c",
                "d=$(mktemp -d) && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                "-keyout $d/k -out $d/c -subj /CN=Store -days 2 2>/dev/null && cat $d/c && rm -rf $d"})
        .out;
}
// The certificate is made once per process. Later calls return the same text, which the
// comparisons within a test depend on, since a second openssl run would give a different key.
const std::string& ca() {
    static const std::string pem = make_ca();
    return pem;
}

// Correct for ASCII only: the character is the low byte and the high byte is zero.
std::string utf16le(std::string_view ascii) {
    std::string out;
    for (char c : ascii) {
        out.push_back(c);
        out.push_back('\0');
    }
    return out;
}

// Takes and returns raw bytes, so malformed secrets can be stored and checked unchanged. store has
// to come before scope, which is initialised from it.
struct FakeStore {
    std::shared_ptr<ss::MemoryStore> store = std::make_shared<ss::MemoryStore>();
    ss::ScopedStore scope{store};
    void put(std::string secret) { store->set(kKey, std::move(secret)); }
    std::string get() { return store->read(kKey).secret; }
};

// Tells three outcomes apart in one string: the error text if reading failed, "none" if nothing is
// stored, and the endpoint otherwise. The outer test is for failure, the inner one for presence.
std::string read_text(const connector::StoredRead& r) {
    if (!r) return r.error;
    auto& c = *r;
    return c ? "connection:" + c->endpoint : "none";
}

TEST(ConnectionFormat, DecodesUtf8AndUtf16leAndRefusesEverythingElse) {
    std::string json = R"({"endpoint":"http://127.0.0.1:4004","token":")" + kToken + R"("})";
    EXPECT_EQ(connection_format::decode_connection_bytes(json), json);
    EXPECT_EQ(connection_format::decode_connection_bytes(utf16le(json)), json);
    // Leading white space is kept in the result, and UTF-16LE is still recognised when the text
    // does not start with a brace.
    EXPECT_EQ(connection_format::decode_connection_bytes(utf16le(" \n" + json)), " \n" + json);
    // The limit counts bytes: 2560 pass, and the table below adds one more to be refused.
    std::string padded = json + std::string(2560 - json.size(), ' ');
    EXPECT_EQ(connection_format::decode_connection_bytes(padded), padded);  // exactly the limit

    // Losing the last zero byte leaves half a UTF-16 unit at the end.
    std::string odd = utf16le(json);
    odd.pop_back();
    // The two bytes 00 D8 are U+D800 in little-endian order, and a quote follows where a low
    // surrogate would have to be. The explicit length 2 is needed because the literal starts with
    // a NUL.
    std::string surrogate = utf16le("{\"a\":\"");
    surrogate += std::string("\x00\xD8", 2) + utf16le("\"}");  // unpaired high surrogate
    struct Case {
        const char* name;
        std::string bytes;
    } bad[] = {
        {"empty", ""},
        {"over the limit", json + std::string(2561 - json.size(), ' ')},
        {"odd UTF-16LE", odd},
        {"unpaired surrogate", surrogate},
        {"invalid UTF-8", "{\"a\":\"\xC3\x28\"}"},
        {"overlong UTF-8", "{\"a\":\"\xC0\xAF\"}"},
        {"NUL inside", std::string("{\"a\":\"\0\"}", 9)},
        {"array", "[1,2]"},
        {"string", "\"text\""},
        {"number", "42"},
        {"not JSON", "{endpoint}"},
        {"two values", "{} {}"},
    };
    for (const auto& c : bad) EXPECT_FALSE(connection_format::decode_connection_bytes(c.bytes)) << c.name;
}

TEST(ConnectionFormat, RecordRulesAndStoredForm) {
    // Parsing checks presence and types, not meaning, so "e" and "t" pass. Unknown keys are
    // ignored, and the two optional fields get defaults.
    auto c = connection_format::parse_connection(R"({"endpoint":"e","token":"t","extra":[1]})");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->ca_pem, "");
    EXPECT_FALSE(c->enrolled_device);
    // Optional fields may be absent but not null or of another type, and a repeated key is refused
    // instead of letting one of the two values win.
    for (const char* bad : {R"({"token":"t"})", R"({"endpoint":"e"})", R"({"endpoint":1,"token":"t"})",
                            R"({"endpoint":"e","token":"t","ca_pem":null})",
                            R"({"endpoint":"e","token":"t","enrolled_device":"true"})",
                            R"({"endpoint":"e","token":"t","endpoint":"f"})"})
        EXPECT_FALSE(connection_format::parse_connection(bad)) << bad;

    // All four fields are written in a fixed order without spaces, and line breaks in the PEM
    // become the two characters \n.
    Connection rec("https://10.0.0.5:4004", kToken, "-----BEGIN\nX\n", true);
    EXPECT_EQ(connection_format::encode_connection(rec),
              R"({"endpoint":"https://10.0.0.5:4004","token":")" + kToken +
                  R"(","ca_pem":"-----BEGIN\nX\n","enrolled_device":true})");
    // A lone FF byte is not UTF-8 and cannot be put into JSON, so encoding returns no value.
    EXPECT_FALSE(connection_format::encode_connection(Connection("https://10.0.0.5:4004", kToken, "\xFF", false)));
}

TEST(ConnectorStore, EndpointRule) {
    for (const char* ok : {"http://127.0.0.1:4004", "https://localhost:4004", "https://172.31.0.9:4004",
                           "https://10.1.2.3:4004", "https://192.168.178.65:4004", "https://127.0.0.1:4004",
                           "HTTPS://LocalHost:4004", "https://192.168.1.20:04004"})
        EXPECT_TRUE(connector::valid_endpoint(ok)) << ok;
    for (const char* bad :
         {"http://localhost:4004", "http://127.0.0.1:4004/", "http://127.0.0.1:4005", "https://172.32.0.9:4004",
          "https://192.168.1.20", "https://192.168.1.20:443", "https://192.168.1.20:4005", "https://192.168.1.20:4004/",
          "https://user@192.168.1.20:4004", "https://:pw@192.168.1.20:4004", "https://192.168.1.20:4004?x",
          "https://192.168.1.20:4004#x", "https://192.168.1.20:4004/v1", "https://8.8.8.8:4004",
          "https://example.com:4004", "https://[::1]:4004", "https://192.168.1.20:", "https://:4004",
          "https://192.168.1.20:4004 ", "https://192.168.1.20:40\t04", "https://192.168.1.%32:4004",
          "https:\\\\192.168.1.20:4004", "https://192.168.1.256:4004", "ftp://192.168.1.20:4004", ""})
        EXPECT_FALSE(connector::valid_endpoint(bad)) << bad;
    // The URL reading of numeric hosts.
    EXPECT_EQ(platform::ipv4_address("0x7f.1"), 0x7f000001u);
    // A leading zero means octal: 0300 is 192 (C0) and 0250 is 168 (A8), and one trailing dot is
    // allowed. In the line above, the last part fills the remaining three bytes, so 0x7f.1 is
    // 127.0.0.1.
    EXPECT_EQ(platform::ipv4_address("0300.0250.1.1."), 0xC0A80101u);
    EXPECT_FALSE(platform::ipv4_address("1.2.3.4.5"));
    // 09 is read as octal because of its zero, and 9 is not an octal digit.
    EXPECT_FALSE(platform::ipv4_address("1.2.3.09"));
}

TEST(ConnectorStore, ConnectionRule) {
    EXPECT_TRUE(connector::valid_connection({"http://127.0.0.1:4004", kToken, "", false}));
    // The CA has to match the scheme: plain HTTP must not have one, and HTTPS must.
    EXPECT_FALSE(connector::valid_connection({"http://127.0.0.1:4004", kToken, ca(), false}));
    EXPECT_TRUE(connector::valid_connection({"https://10.0.0.1:4004", kToken, ca(), true}));
    std::string upper = kToken;
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
    EXPECT_TRUE(connector::valid_connection({"https://10.0.0.1:4004", upper, ca(), false}));
    // 63 digits, then 65, then 64 characters with one that is not hex.
    EXPECT_FALSE(connector::valid_connection({"https://10.0.0.1:4004", kToken.substr(1), ca(), false}));
    EXPECT_FALSE(connector::valid_connection({"https://10.0.0.1:4004", kToken + "a", ca(), false}));
    EXPECT_FALSE(connector::valid_connection({"https://10.0.0.1:4004", std::string(63, 'a') + "g", ca(), false}));
    EXPECT_FALSE(connector::valid_connection({"https://10.0.0.1:4004", kToken, "", false}));
    EXPECT_FALSE(connector::valid_connection({"https://10.0.0.1:4004", kToken, "garbage", false}));
    std::string big = ca();
    // Pads the valid PEM with newlines to exactly 16000 bytes, so its length is the reason for the
    // refusal.
    big += std::string(16000 - big.size(), '\n');
    EXPECT_FALSE(connector::valid_connection({"https://10.0.0.1:4004", kToken, big, false}));
    // Stricter than valid_endpoint, which takes an upper-case scheme: a whole record needs it in
    // lower case.
    EXPECT_FALSE(connector::valid_connection({"HTTPS://10.0.0.1:4004", kToken, ca(), false}));
}

TEST(ConnectorStore, ReadingGivesNoneAConnectionOrTheFixedTexts) {
    FakeStore fake;
    EXPECT_EQ(read_text(connector::stored()), "none");

    std::string good = R"({"endpoint":"http://127.0.0.1:4004","token":")" + kToken + R"(","x":1})";
    fake.put(good);
    EXPECT_EQ(read_text(connector::stored()), "connection:http://127.0.0.1:4004");
    fake.put(utf16le(good));
    EXPECT_EQ(read_text(connector::stored()), "connection:http://127.0.0.1:4004");

    // Unreadable means the bytes do not decode to one JSON object; invalid means they do, but the
    // fields or the connection rules fail.
    const std::string unreadable(connector::kStoredUnreadable), invalid(connector::kStoredInvalid);
    for (auto bytes : {std::string(), std::string(2561, ' '), std::string("[1]"), std::string("\"s\"")}) {
        fake.put(bytes);
        EXPECT_EQ(read_text(connector::stored()), unreadable) << bytes.substr(0, 10);
    }
    for (auto text : {std::string(R"({"token":")" + kToken + "\"}"),
                      std::string(R"({"endpoint":"https://8.8.8.8:4004","token":")" + kToken + "\"}"),
                      std::string(R"({"endpoint":"http://127.0.0.1:4004","token":"abc"})"),
                      std::string(R"({"endpoint":"http://127.0.0.1:4004","token":")" + kToken + R"(","ca_pem":"x"})"),
                      good + "x"}) {
        fake.put(text);
        // The last character picks the expected text: only the entry with the appended x ends that
        // way, and trailing text makes the JSON itself malformed. The others end in a brace and
        // fail the rules.
        EXPECT_EQ(read_text(connector::stored()), text.back() == 'x' ? unreadable : invalid) << text;
    }
    // Nesting: within the bound of every outside JSON the record reads;
    // deeper is unreadable (the size limit alone would let 1,280 levels in).
    const size_t bound = platform::kMaxJsonDepth - 1;  // the record is the first level
    // Arrays and objects are both tried, so the bound has to count either kind of nesting.
    for (auto* nest : {&testsupport::nested_arrays, &testsupport::nested_objects}) {
        for (size_t depth : {bound, bound + 1, size_t(1000), size_t(100000)}) {
            // Takes off the closing brace, adds the nested value under a new key and closes the
            // object again, so the depth is the only thing that can spoil the record.
            fake.put(good.substr(0, good.size() - 1) + R"(,"y":)" + nest(depth) + "}");
            EXPECT_EQ(read_text(connector::stored()), depth == bound ? "connection:http://127.0.0.1:4004" : unreadable)
                << depth;
        }
    }
    // The store's own failures are read failures, never "no connection".
    fake.put(good);
    for (auto status : {ss::Status::locked, ss::Status::unavailable, ss::Status::failed}) {
        fake.store->fail_reads(status);
        EXPECT_EQ(read_text(connector::stored()), unreadable);
    }
    fake.store->fail_reads(ss::Status::ok);
    // A record that fails the rules stays as it is.
    fake.put("[1]");
    // The result is ignored on purpose; the next line checks that reading neither deletes nor
    // rewrites the secret.
    connector::stored();
    EXPECT_EQ(fake.get(), "[1]");
}

TEST(ConnectorStore, SavingWritesTheCompactFormAndAFailedSaveKeepsTheOldSecret) {
    FakeStore fake;
    fake.put(R"({"endpoint":"http://127.0.0.1:4004","token":")" + kToken + R"(","extra":true})");
    Connection next("https://192.168.1.20:4004", kToken, ca(), true);
    // Runs save_connection while the lock is held. The dereference unwraps the lock's result and
    // leaves the optional error text, where nullopt means saved.
    auto save = [&](const Connection& c) { return *connector::STORE_LOCK.with([&]() { return connector::save_connection(c); }); };
    EXPECT_EQ(save(next), std::nullopt);
    EXPECT_EQ(fake.get(), *connection_format::encode_connection(next));  // the extra key is gone
    auto back = connector::stored();
    ASSERT_TRUE(back.ok() && back->has_value()) << back.error;
    EXPECT_EQ(**back, next);

    const std::string before = fake.get();
    // 2501 bytes of JSON: refused before the store is touched.
    Connection big("https://192.168.1.20:4004", kToken, "", false);
    size_t base = connection_format::encode_connection(big)->size();
    // An A needs no escaping in JSON, so it adds exactly one byte, and base plus 2501 - base gives
    // 2501.
    big.ca_pem.assign(2501 - base, 'A');
    ASSERT_EQ(connection_format::encode_connection(big)->size(), 2501u);
    int writes = fake.store->writes();
    EXPECT_EQ(save(big), std::string(connector::kStoredTooLarge));
    // An unchanged counter proves that the size check comes before the write.
    EXPECT_EQ(fake.store->writes(), writes);
    big.ca_pem.pop_back();
    EXPECT_EQ(save(big), std::nullopt);  // 2500 bytes are fine (the record is not judged here)
    // Puts the earlier record back, so the last check can show that the three failing saves below
    // left it alone.
    fake.put(before);

    EXPECT_EQ(save(Connection("https://192.168.1.20:4004", kToken, "\xFF", false)),
              std::string(connector::kConnectionInvalid));
    // A locked store and an unavailable one give different texts, so the user can be told which it
    // was.
    fake.store->fail_writes(ss::Status::locked);
    EXPECT_EQ(save(next), std::string(connector::kNotSaved));
    fake.store->fail_writes(ss::Status::unavailable);
    EXPECT_EQ(save(next), std::string(connector::kStoreUnavailable));
    EXPECT_EQ(fake.get(), before);
}

TEST(ConnectorStore, PoisonedLockRefusesEveryRead) {
    KELVO_ONE_BUS_PER_PROCESS();  // the poison lasts for the process
    FakeStore fake;
    // The record is valid, so the refusal can come only from the lock.
    fake.put(R"({"endpoint":"http://127.0.0.1:4004","token":")" + kToken + "\"}");
    connector::STORE_LOCK.poison_for_test();
    EXPECT_EQ(read_text(connector::stored()), std::string(connector::kStoreLockedText));
}

// The real keyring: what `secret-tool` shows after a save is the compact
// JSON in field order; a locked collection reads as a failure.
TEST(ConnectorStore, RealKeyringHoldsTheCompactJson) {
    KELVO_ONE_BUS_PER_PROCESS();
    testsupport::PrivateKeyring keyring;
    Connection c("https://10.0.0.7:4004", kToken, ca(), false);
    ASSERT_EQ(*connector::STORE_LOCK.with([&]() { return connector::save_connection(c); }), std::nullopt);
    // Reads the secret with a separate program, so the check does not depend on the code that
    // wrote it.
    auto shown = testsupport::run_process(
        {"/usr/bin/secret-tool", "lookup", "service", "de.kelvo.client", "account", "connector-v1"});
    EXPECT_EQ(shown.out, *connection_format::encode_connection(c));
    // From here on reading and saving must both fail, with their own texts, although the record is
    // still there.
    ASSERT_TRUE(keyring.lock());
    EXPECT_EQ(read_text(connector::stored()), std::string(connector::kStoredUnreadable));
    EXPECT_EQ(*connector::STORE_LOCK.with([&]() { return connector::save_connection(c); }),
              std::string(connector::kNotSaved));
}

}  // namespace

}  // namespace connector_store_test
