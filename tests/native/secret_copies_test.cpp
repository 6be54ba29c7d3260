// Copies of secrets that native code makes on the way to the connector: the
// page call's password, the serialised request body, the bearer token, the
// session id and the enrollment body.
#include <gtest/gtest.h>
#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <functional>

#include "app/command_table.hpp"
#include "connector/binding.hpp"
#include "connector/client.hpp"
#include "connector/enrollment.hpp"
#include "platform/crypto.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "shell/dispatcher.hpp"
#include "test_connector.hpp"

// While armed, every heap block given back through free() (every
// std::string, vector and JSON value of this process, and libcurl's own
// buffers) is searched for pieces of the watched secrets first. A block that
// still holds one was freed unwiped: its bytes stay in the heap for whatever
// is allocated there next. Disarmed, this is the C library's own free().
// (A block that realloc moves is given back inside the C library, unseen.)
extern "C" void __libc_free(void* p);

namespace secret_copies_heap {

constexpr size_t kMaxSecrets = 4;
constexpr size_t kPiece = 16;  // a copy of 16 bytes or more of a secret counts
std::atomic<bool> armed{false};
const char* secrets[kMaxSecrets];
size_t secret_sizes[kMaxSecrets];
size_t secret_count = 0;
std::atomic<int> unwiped{0};

void inspect(void* p) {
    if (!p || !armed.load(std::memory_order_acquire)) return;
    const size_t size = malloc_usable_size(p);
    for (size_t i = 0; i < secret_count; ++i)
        for (size_t at = 0; at + kPiece <= secret_sizes[i]; at += kPiece)
            if (memmem(p, size, secrets[i] + at, kPiece)) {
                unwiped.fetch_add(1);
                return;
            }
}

}  // namespace secret_copies_heap

extern "C" void free(void* p) noexcept {
    secret_copies_heap::inspect(p);
    __libc_free(p);
}

namespace secret_copies_test {

namespace {

using nlohmann::ordered_json;
namespace http = platform::http;

// Blocks freed unwiped with a piece of one of `watched` in them while `run`
// ran. The secrets themselves live outside the watch (made before, freed
// after).
int unwiped_copies(const std::vector<const std::string*>& watched, const std::function<void()>& run) {
    namespace heap = secret_copies_heap;
    heap::secret_count = 0;
    for (const std::string* s : watched) {
        heap::secrets[heap::secret_count] = s->data();
        heap::secret_sizes[heap::secret_count++] = s->size();
    }
    heap::unwiped = 0;
    heap::armed.store(true, std::memory_order_release);
    run();
    heap::armed.store(false, std::memory_order_release);
    return heap::unwiped.load();
}

// Answers every request with one fixed reply and keeps nothing of it.
class ReplyingTransport final : public http::Transport {
public:
    explicit ReplyingTransport(std::string body) : body_(std::move(body)) {}
    http::Result perform(const http::TlsConfig&, const http::Request& request) override {
        ++seen;
        http::Result r;
        if (request.headers.empty()) return r;  // never: each request here carries headers
        r.response.status = 200;
        r.response.body = body_;
        return r;
    }
    int seen = 0;

private:
    std::string body_;
};

TEST(SecretCopies, RequestsToTheConnectorFreeNoUnwipedCopyOfTokenSessionIdOrEnrollmentBody) {
    const std::string token = platform::sha256_hex("the connection's bearer token");
    const std::string session_id = platform::sha256_hex("the chart session's id");
    const std::string password = "a password long enough to count " + std::string(16, 'Q');
    const std::string login_body = ordered_json{{"groupId", "praxis_1"}, {"password", password}}.dump();
    const connector::Connection device("http://127.0.0.1:4004", token, "", true);
    const connector::ChartSession session("praxis_1", token, session_id);
    const std::vector<station::Station> stations = {{"S1", "Empfang", "zanto.local"}};
    auto transport = std::make_shared<ReplyingTransport>(
        ordered_json{{"accepted", true}, {"deviceId", connector::device_id(token)}}.dump());
    http::ScopedTransport scoped(transport);
    http::TlsConfig plain;
    plain.trust = http::Trust::plain_local;
    const connector::ConnectorClient client("http://127.0.0.1:4004", plain);

    struct Case {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Case> cases = {
        {"a bearer request through post_json",
         [&] { EXPECT_TRUE(client.post_json("/v1/zanto/chart-status", token, R"({"groupId":""})").ok()); }},
        {"a request with the session header and a secret body, as the gateway sends it",
         [&] {
             http::Request r;
             r.method = "POST";
             r.url = "/v1/zanto/chart-login";
             r.headers.emplace_back("X-KELVO-User-Session", session_id);
             r.headers.emplace_back("Authorization", "Bearer " + token);
             r.body = login_body;
             EXPECT_TRUE(client.send(std::move(r)).ok());
         }},
        {"a device enrollment", [&] { EXPECT_EQ(connector::enroll_device(device, client), std::nullopt); }},
        {"the context binding",
         [&] { EXPECT_EQ(connector::binding_digest(7, device.endpoint, token, session, stations).size(), 64u); }},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unwiped_copies({&token, &session_id, &password}, c.run), 0) << c.name;
    EXPECT_EQ(transport->seen, 3);

    // The watch itself finds a copy freed unwiped, and none that was wiped.
    EXPECT_GT(unwiped_copies({&token},
                             [&] {
                                 std::string copy = "x" + token;
                                 EXPECT_EQ(copy.substr(1), token);
                             }),
              0);
    EXPECT_EQ(unwiped_copies({&token},
                             [&] {
                                 std::string copy = "x" + token;
                                 EXPECT_EQ(copy.size(), 65u);
                                 platform::wipe(copy);
                             }),
              0);
}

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

// The same over libcurl, to a connector on this machine: libcurl writes the
// request head (the bearer token) and a small body into buffers of its own.
TEST(SecretCopies, ARequestOverLibcurlFreesNoUnwipedCopyOfItsSecrets) {
    const std::string token = platform::sha256_hex("the local connector's token");
    const std::string session_id = platform::sha256_hex("a session id in the body");
    const std::string body = R"({"groupId":"","sessionId":")" + session_id + R"("})";
    http::TlsConfig plain;
    plain.trust = http::Trust::plain_local;
    const connector::ConnectorClient client("http://127.0.0.1:4004", plain);
    // libcurl takes its memory functions when it is first set up in the
    // process, as the client's own first request does it; the test
    // connector's control calls would otherwise come first. Nothing answers
    // yet.
    EXPECT_FALSE(client.get("/health", 500).ok());
    testsupport::TestConnector connector({"--tokens", token});

    EXPECT_EQ(unwiped_copies({&token, &session_id},
                             [&] {
                                 auto reply = client.post_json("/v1/zanto/chart-status", token, body);
                                 EXPECT_TRUE(reply.ok()) << reply.detail;
                             }),
              0);
    EXPECT_EQ(connector.requests("POST", "/v1/zanto/chart-status").size(), 1u);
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
