// A stored connection in an in-memory secret store and a scripted HTTP
// transport, for tests of the gateway and the session commands. The
// transport records every request and answers through a handler; a handler
// may block on a Latch so that a test orders concurrent requests.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "connector/session.hpp"
#include "connector/session_commands.hpp"
#include "platform/http.hpp"
#include "platform/secret_store.hpp"

namespace testsupport {

// Opens once; every waiter passes from then on.
class Latch {
public:
    // Sets the flag under the mutex, so a waiter between its check and its sleep cannot miss the
    // wake-up.
    void open() {
        std::lock_guard<std::mutex> l(m_);
        open_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> l(m_);
        // The predicate covers spurious wake-ups and a latch opened before anyone waits; then wait
        // returns at once.
        cv_.wait(l, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

struct Sent {
    platform::http::TlsConfig tls;
    platform::http::Request request;
    std::string header(const std::string& name) const {
        for (const auto& [k, v] : request.headers)
            if (k == name) return v;
        return "<none>";
    }
    // Throws on an empty body, so it suits writes and not the GET requests, whose body is "".
    nlohmann::json body() const { return nlohmann::json::parse(request.body); }
};

// Records a request first and answers it second. The mutex guards the list and the handler, but is
// not held while the handler runs.
class FakeTransport final : public platform::http::Transport {
public:
    using Handler = std::function<platform::http::Result(const Sent&)>;
    platform::http::Result perform(const platform::http::TlsConfig& tls,
                                   const platform::http::Request& request) override {
        Sent s{tls, request};
        Handler h;
        {
            std::lock_guard<std::mutex> l(m_);
            sent_.push_back(s);
            // The handler is copied out and called after the lock is released. Called under the
            // lock, a handler waiting on a Latch would also block other requests, sent() and on().
            h = handler_;
            arrived_.notify_all();
        }
        // Without a handler the reply is 200 with {"ok":true}.
        return h ? h(s) : reply(200, R"({"ok":true})");
    }
    // Affects requests that arrive afterwards; one already in flight finishes with the handler it
    // copied. Passing nullptr brings back the default reply.
    void on(Handler h) {
        std::lock_guard<std::mutex> l(m_);
        handler_ = std::move(h);
    }
    // Returns a copy, so a test can index it while further requests are being recorded.
    std::vector<Sent> sent() {
        std::lock_guard<std::mutex> l(m_);
        return sent_;
    }
    // Blocks until `n` requests have arrived.
    void wait_for(size_t n) {
        // Counts from the construction of the transport, sign-in included, so callers pass the
        // earlier count plus what they expect. Since recording precedes answering, this returns
        // while the reply may still be held.
        std::unique_lock<std::mutex> l(m_);
        arrived_.wait(l, [&] { return sent_.size() >= n; });
    }
    static platform::http::Result reply(long status, std::string body) {
        platform::http::Result r;
        r.response.status = status;
        r.response.body = std::move(body);
        return r;
    }
    // Sets only the error and leaves the response at its defaults, as when the connector never
    // answered.
    static platform::http::Result no_reply() {
        platform::http::Result r;
        r.error = platform::http::Error::timeout;
        return r;
    }

private:
    std::mutex m_;
    std::condition_variable arrived_;
    std::vector<Sent> sent_;
    Handler handler_;
};

inline const std::string kGatewayToken = std::string(32, 'a') + std::string(32, 'B');
inline const std::string kLocalEndpoint = "http://127.0.0.1:4004";

// A connector reply that opens a session.
inline std::string session_reply(const std::string& sid, const std::string& group, const std::string& site = "") {
    nlohmann::json actor = {{"groupId", group}, {"userId", "u1"}, {"username", "anna"}};
    // The key is left out, not sent empty, when no site is given.
    if (!site.empty()) actor["siteId"] = site;
    return nlohmann::json{{"authenticated", true}, {"sessionId", sid}, {"actor", actor}, {"configured", true}}.dump();
}

inline std::string sid(char c) { return std::string(64, c); }

class GatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The chart session lives outside the fixture, so one left by an earlier test in the same
        // process has to go first.
        ASSERT_FALSE(connector::clear_chart_session());
        connect();
        // A workstation whose Zanto files name one station for zanto.local.
        char tmpl[] = "/tmp/kelvo-gw-home-XXXXXX";
        // mkdtemp writes the final name into the array, which is why it is a local char array and
        // not a literal.
        ASSERT_TRUE(mkdtemp(tmpl));
        home_ = tmpl;
        std::filesystem::create_directories(home_ / ".zanto/app");
        std::ofstream(home_ / ".zanto/appconfig.json") << R"({"serverUrl":"https://zanto.local:8443/"})";
        std::ofstream(home_ / ".zanto/app/stationen.xml")
            << R"(<stationen><station objectId="S1" name="Empfang" server="zanto.local"/></stationen>)";
        const char* old = std::getenv("HOME");
        // Copied before setenv, which may invalidate the pointer from getenv.
        if (old) old_home_ = old;
        setenv("HOME", home_.c_str(), 1);
    }
    void TearDown() override {
        if (!old_home_.empty()) setenv("HOME", old_home_.c_str(), 1);
        std::filesystem::remove_all(home_);
    }
    // Replaces the store entry and leaves the chart session alone, so a test can change the token
    // or the enrolled flag under a signed-in user.
    void connect(const std::string& endpoint = kLocalEndpoint, const std::string& token = kGatewayToken,
                 bool enrolled = false) {
        nlohmann::ordered_json c = {{"endpoint", endpoint}, {"token", token}, {"ca_pem", ""},
                                    {"enrolled_device", enrolled}};
        store->set({"de.kelvo.client", "connector-v1"}, c.dump());
    }
    void disconnect_store() { store->remove({"de.kelvo.client", "connector-v1"}); }
    // Signs "anna" in to `group` with session id sid(id); the connector
    // answers nothing more until a test sets its next reply.
    void sign_in(const std::string& group = "praxis_1", char id = 'a') {
        // Captures by value, so the handler owns its copy of the group name.
        transport->on([=](const Sent&) { return FakeTransport::reply(200, session_reply(sid(id), group)); });
        auto r = connector::chart_login(group, "anna", "geheim");
        ASSERT_TRUE(r.ok) << r.error;
        // Drops the session reply again; later requests get the default reply of the transport.
        transport->on(nullptr);
    }

    // Members are built in this order and destroyed in reverse: the store and the transport must
    // each come before the scoped object that receives them.
    std::shared_ptr<platform::secret_store::MemoryStore> store =
        std::make_shared<platform::secret_store::MemoryStore>();
    platform::secret_store::ScopedStore scoped_store{store};
    std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
    platform::http::ScopedTransport scoped_transport{transport};
    std::filesystem::path home_;
    std::string old_home_;
};

}  // namespace testsupport
