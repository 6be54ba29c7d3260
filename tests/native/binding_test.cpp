#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "connector/binding.hpp"
#include "run_process.hpp"

namespace binding_test {

namespace {

using connector::ChartSession;
using connector::ConnectionIdentity;
using connector::StoredIdentity;
using station::Station;

const std::string kToken(64, 'b');
const std::string kSid = std::string(32, 'A') + std::string(32, '1');
const std::string kEndpoint = "https://192.168.1.20:4004";

struct Input {
    uint64_t epoch;
    std::string endpoint, token;
    ChartSession session;
    std::vector<Station> stations;
};

// The independent oracle: Python's json.dumps (compact, non-ASCII as it is)
// and hashlib over the same five elements.
std::vector<std::string> python_digests(const std::vector<Input>& inputs) {
    nlohmann::json all = nlohmann::json::array();
    for (const auto& in : inputs) {
        nlohmann::json stations = nlohmann::json::array();
        for (const auto& s : in.stations) stations.push_back({s.id, s.name, s.server});
        all.push_back({in.epoch, in.endpoint, in.token,
                       {in.session.groupId, in.session.token, in.session.sessionId}, stations});
    }
    char path[] = "/tmp/kelvo-binding-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream(path) << all.dump();
    const char* script = R"PY(
import hashlib, json, sys
cases = json.load(open(sys.argv[1], encoding="utf-8"))
for epoch, endpoint, token, session, stations in cases:
    records = [{"id": i, "name": n, "server": s} for i, n, s in stations]
    inner = json.dumps(records, separators=(",", ":"), ensure_ascii=False)
    text = json.dumps([epoch, endpoint, token, session, inner], separators=(",", ":"), ensure_ascii=False)
    print(hashlib.sha256(text.encode("utf-8")).hexdigest())
)PY";
    auto r = testsupport::run_process({"/usr/bin/env", "python3", "-c", script, path});
    std::remove(path);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(r.out.substr(start, nl - start));
    return lines;
}

TEST(Binding, MatchesPythonOracleIncludingEscapes) {
    std::string controls;
    for (char c = 1; c < 0x20; ++c) controls.push_back(c);
    const std::vector<Input> inputs = {
        {0, kEndpoint, kToken, ChartSession("praxis_1", kToken, kSid), {{"S1", "Empfang", "zanto.local"}}},
        {18446744073709551615ull, "http://127.0.0.1:4004", kToken, ChartSession("g", kToken, kSid),
         {{"S1", "Zähler \"Labor\" \\ / ü € 😀 \u2028", ""}}},
        {7, "https://a\"b\\c/", kToken, ChartSession("g", kToken, kSid),
         {{"S1", controls + "\x7f", "s\"erver"}, {"S2", std::string("nul\0in", 6), "x"}}},
        {42, kEndpoint, kToken, ChartSession("g", kToken, kSid), {}},
    };
    auto oracle = python_digests(inputs);
    ASSERT_EQ(oracle.size(), inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i) {
        const auto& in = inputs[i];
        EXPECT_EQ(connector::binding_digest(in.epoch, in.endpoint, in.token, in.session, in.stations), oracle[i])
            << "case " << i;
    }
    EXPECT_EQ(connector::binding_json_string("a\"\\/\x01\x1f\b\f\n\r\tü"), "\"a\\\"\\\\/\\u0001\\u001f\\b\\f\\n\\r\\tü\"");
}

class BindingState : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(connector::clear_chart_session()); }
    void sign_in(const std::string& group, const std::string& token = kToken) {
        uint64_t epoch = connector::raise_login_epoch();
        nlohmann::json reply = {{"sessionId", kSid}, {"authenticated", true}, {"actor", {{"groupId", group}}}};
        ConnectionIdentity c{kEndpoint, token};
        auto r = connector::store_chart_session_with(reply, c, epoch, group, [c] { return StoredIdentity{c}; });
        ASSERT_TRUE(r.ok) << r.error;
    }
    connector::StoredIdentityReader connected{[] { return StoredIdentity{ConnectionIdentity{kEndpoint, kToken}}; }};
    std::vector<Station> here{{"S1", "Empfang", "zanto.local"}};
    connector::StationReader station_reader{[this] { return station::Stations(here); }};
};

TEST_F(BindingState, StableUntilAnythingItCoversChanges) {
    sign_in("praxis_1");
    auto a = connector::context_binding_with("praxis_1", connected, station_reader);
    ASSERT_TRUE(a.ok()) << a.error;
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(connector::context_binding_with("praxis_1", connected, station_reader).value, a.value);
    auto current = connector::current_context_binding_with(connected, station_reader);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->value, a.value);

    here = {{"S2", "Empfang", "zanto.local"}};  // another station matches this computer now
    auto b = connector::context_binding_with("praxis_1", connected, station_reader);
    EXPECT_NE(b.value, a.value);

    connector::raise_login_epoch();  // any connect, login, switch, logout
    EXPECT_NE(connector::context_binding_with("praxis_1", connected, station_reader).value, b.value);
}

TEST_F(BindingState, ErrorsInOrderOfTheReads) {
    auto none = [] { return StoredIdentity{}; };
    auto store_error = [] { return StoredIdentity{std::string("Gespeicherte Verbindung ungültig.")}; };
    auto station_error = [] { return station::Stations::fail("Keine Zanto-Station gefunden."); };
    // Without a session: nothing for the current binding, an error for a group.
    EXPECT_FALSE(connector::current_context_binding_with(connected, station_reader));
    EXPECT_EQ(connector::context_binding_with("praxis_1", connected, station_reader).error,
              "Bitte mit Ihrem Zanto-Benutzer anmelden.");
    sign_in("praxis_1");
    EXPECT_EQ(connector::context_binding_with("praxis_1", none, station_reader).error,
              "Bitte zuerst den Server verbinden.");
    EXPECT_EQ(connector::context_binding_with("praxis_1", store_error, station_reader).error,
              "Gespeicherte Verbindung ungültig.");
    EXPECT_EQ(connector::context_binding_with("praxis_2", connected, station_reader).error,
              "Bitte mit Ihrem Zanto-Benutzer anmelden.");
    EXPECT_EQ(connector::context_binding_with("praxis_1", connected, station_error).error,
              "Keine Zanto-Station gefunden.");
    EXPECT_EQ(connector::current_context_binding_with(connected, station_error)->error,
              "Keine Zanto-Station gefunden.");
    // A session of an earlier connection (other token) counts as none.
    sign_in("praxis_1", std::string(64, 'c'));
    EXPECT_EQ(connector::context_binding_with("praxis_1", connected, station_reader).error,
              "Bitte mit Ihrem Zanto-Benutzer anmelden.");
}

bool poisoned_binding_answers() {
    connector::CHART_SESSION.poison_for_test();
    auto connected = [] { return StoredIdentity{ConnectionIdentity{kEndpoint, kToken}}; };
    auto stations = [] { return station::Stations(std::vector<Station>{Station{"S1", "n", ""}}); };
    bool ok = connector::context_binding_with("g", connected, stations).error == "Zanto-Sitzung gesperrt.";
    auto current = connector::current_context_binding_with(connected, stations);
    return ok && current && current->error == "gdt_state_unavailable";
}

TEST(BindingPoisoned, LockUnusable) {
    EXPECT_EXIT(std::exit(poisoned_binding_answers() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace binding_test
