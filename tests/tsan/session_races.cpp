// Races of the session state, built with ThreadSanitizer: a login whose
// reply is stored while a disconnect forgets the session, readers that take
// the session id while logins replace it, and contenders for the switch
// permit. Exits non-zero on a broken promise; ThreadSanitizer itself fails
// the run on any data race.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "connector/session.hpp"

namespace {

const std::string kToken(64, 'b');

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "broken: %s\n", what);
        std::exit(1);
    }
}

nlohmann::json reply(const std::string& sid) {
    return {{"sessionId", sid}, {"authenticated", true}, {"actor", {{"groupId", "praxis_1"}}}};
}

connector::ConnectionIdentity conn() { return {"https://10.0.0.2:4004", kToken}; }

std::string sid_of(int n) {
    std::string s = std::to_string(n);
    return std::string(64 - s.size(), '0') + s;
}

}  // namespace

int main() {
    // Login against disconnect: a session survives only if the login stored
    // it after the disconnect had finished (never: the disconnect raised the
    // epoch the login captured before).
    for (int round = 0; round < 300; ++round) {
        require(!connector::clear_chart_session(), "clear");
        auto permit = connector::try_switch_permit();
        require(permit.has_value(), "permit free");
        uint64_t epoch = connector::raise_login_epoch();
        std::atomic<bool> go{false};
        std::thread login([&] {
            while (!go) std::this_thread::yield();
            auto c = conn();
            connector::store_chart_session_with(reply(sid_of(round)), c, epoch, "praxis_1",
                                                [c] { return connector::StoredIdentity{c}; });
        });
        std::thread disconnect([&] {
            while (!go) std::this_thread::yield();
            require(!connector::forget_chart_session(), "forget");
        });
        go = true;
        login.join();
        disconnect.join();
        auto now = connector::chart_session_snapshot();
        require(now && !*now, "no session after a disconnect that raced a login");
    }

    // Readers never see a torn session and reject replies of a replaced one.
    {
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        for (int r = 0; r < 4; ++r)
            readers.emplace_back([&] {
                while (!stop) {
                    uint64_t epoch = connector::login_epoch();
                    auto sid = connector::session_id_for(kToken);
                    require(sid.has_value(), "lock usable");
                    if (*sid) {
                        require((*sid)->size() == 64, "whole session id");
                        connector::session_unchanged(epoch, kToken, **sid);
                    }
                }
            });
        for (int n = 0; n < 2000; ++n) {
            auto permit = connector::try_switch_permit();
            if (!permit) continue;
            uint64_t epoch = connector::raise_login_epoch();
            auto c = conn();
            auto r = connector::store_chart_session_with(reply(sid_of(n)), c, epoch, "praxis_1",
                                                         [c] { return connector::StoredIdentity{c}; });
            require(r.ok, "uncontended login stores");
        }
        stop = true;
        for (auto& t : readers) t.join();
    }

    // Exactly one holder of the switch permit at any time.
    {
        std::atomic<int> holders{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < 2000; ++i) {
                    if (auto p = connector::try_switch_permit()) {
                        require(holders.fetch_add(1) == 0, "single holder");
                        holders.fetch_sub(1);
                    }
                }
            });
        for (auto& t : threads) t.join();
    }
    std::puts("session races: ok");
    return 0;
}
