// Interface selection, typed-address parsing and the candidate cache: the
// parts of the search that need no sockets.
#include <gtest/gtest.h>
#include <net/if.h>

#include <cerrno>

#include "lan_discovery/cache.hpp"
#include "lan_discovery/engine.hpp"

namespace lan_discovery_cache_test {

namespace {

using namespace lan_discovery;
using namespace std::chrono_literals;

// Packs four octets into one number with the first octet highest, so ip(10, 0, 0, 1) is
// 0x0A000001. Each octet must be at most 255, since a larger one would run into its neighbour.
Ipv4 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }
// Prefix 0 has its own branch because shifting a 32-bit value by 32 is undefined in C++. mask(24)
// shifts by 8 and gives 0xFFFFFF00.
Ipv4 mask(int prefix) { return prefix == 0 ? 0 : ~Ipv4{0} << (32 - prefix); }

// The flags of an interface that is accepted. The table of skipped entries takes one of them away
// or adds a disqualifying one, so the flag alone decides those cases.
constexpr unsigned LAN_FLAGS = IFF_UP | IFF_BROADCAST | IFF_RUNNING;

InterfaceEntry entry(Ipv4 address, Ipv4 netmask, unsigned flags = LAN_FLAGS) { return {flags, address, netmask}; }

TEST(LanInterfaces, OneHomeNetworkIsProbedAtItsAddressAndBroadcast) {
    const auto chosen = select_interfaces({entry(ip(192, 168, 1, 10), mask(24))});
    ASSERT_EQ(chosen.size(), 1u);
    // The broadcast address is the interface address with its host bits set: a /24 leaves the last
    // octet, so .10 becomes .255.
    EXPECT_EQ(chosen[0], (ProbeInterface{ip(192, 168, 1, 10), ip(192, 168, 1, 255)}));
}

TEST(LanInterfaces, UnsuitableEntriesAreSkipped) {
    const std::pair<const char*, InterfaceEntry> skipped[] = {
        {"/31", entry(ip(192, 168, 1, 10), mask(31))},
        {"/32", entry(ip(192, 168, 1, 10), mask(32))},
        {"non-contiguous mask", entry(ip(192, 168, 1, 10), 0xffff00ff)},
        {"public address", entry(ip(8, 8, 8, 8), mask(24))},
        {"10/7 reaches outside the private range", entry(ip(10, 1, 2, 3), mask(7))},
        {"172.16/11 reaches outside", entry(ip(172, 20, 0, 1), mask(11))},
        {"network address", entry(ip(192, 168, 1, 0), mask(24))},
        {"broadcast address", entry(ip(192, 168, 1, 255), mask(24))},
        {"loopback flag", entry(ip(10, 0, 0, 1), mask(8), LAN_FLAGS | IFF_LOOPBACK)},
        {"point-to-point", entry(ip(10, 0, 0, 1), mask(8), LAN_FLAGS | IFF_POINTOPOINT)},
        {"not running", entry(ip(10, 0, 0, 1), mask(8), IFF_UP | IFF_BROADCAST)},
        {"no broadcast", entry(ip(10, 0, 0, 1), mask(8), IFF_UP | IFF_RUNNING)},
        {"down", entry(ip(10, 0, 0, 1), mask(8), IFF_BROADCAST | IFF_RUNNING)},
        {"not IPv4", InterfaceEntry{LAN_FLAGS, std::nullopt, std::nullopt}},
        {"no netmask", InterfaceEntry{LAN_FLAGS, ip(10, 0, 0, 1), std::nullopt}},
    };
    // Each entry is selected on its own, so a wrongly accepted one cannot hide behind the others
    // and the message names it.
    for (const auto& [why, e] : skipped) EXPECT_TRUE(select_interfaces({e}).empty()) << why;
    // /30 and /1-style limits that stay private are fine; /8 on 10 is too.
    EXPECT_EQ(select_interfaces({entry(ip(10, 0, 0, 1), mask(30))}).size(), 1u);
    EXPECT_EQ(select_interfaces({entry(ip(10, 9, 8, 7), mask(8))})[0].broadcast, ip(10, 255, 255, 255));
}

TEST(LanInterfaces, DuplicatesAreProbedOnceAndAtMostSixteenInterfaces) {
    std::vector<InterfaceEntry> list = {entry(ip(10, 0, 0, 1), mask(24)), entry(ip(10, 0, 0, 1), mask(24)),
                                        entry(ip(10, 0, 0, 1), mask(16))};
    EXPECT_EQ(select_interfaces(list).size(), 2u);  // same address, other broadcast: a new pair
    list.clear();
    for (unsigned i = 1; i <= 20; ++i) list.push_back(entry(ip(10, 0, i, 1), mask(24)));
    const auto chosen = select_interfaces(list);
    ASSERT_EQ(chosen.size(), 16u);
    EXPECT_EQ(chosen.front().address, ip(10, 0, 1, 1));
    EXPECT_EQ(chosen.back().address, ip(10, 0, 16, 1));
}

TEST(LanTypedAddress, OnlyPlainDottedDecimalIsRead) {
    EXPECT_EQ(parse_ipv4("192.168.178.65"), ip(192, 168, 178, 65));
    EXPECT_EQ(parse_ipv4("  192.168.178.65\t\n"), ip(192, 168, 178, 65));
    // White space is trimmed at the ends only, Unicode spaces included. The literal is split
    // because a hex escape takes in all hex digits that follow, and the "10" would otherwise
    // become part of \xa0.
    EXPECT_EQ(parse_ipv4("\xc2\xa0" "10.0.0.0" "\xe3\x80\x80"), ip(10, 0, 0, 0));  // pasted no-break spaces
    EXPECT_EQ(parse_ipv4("255.255.255.255"), ip(255, 255, 255, 255));
    // Near misses that a lenient parser might take: a leading zero, a wrong number of parts, an
    // octet over 255, hex, a sign, a prefix length and a space inside the address.
    for (const char* bad : {"192.168.178.065", "192.168.178", "192.168.178.65.1", "192.168.178.256", "192.168.1.1x",
                            "192.168..1", "1234.1.1.1", "0x0a.0.0.1", "", " ", "192.168.178.65/24", "+1.2.3.4",
                            "192.168.1 .1"})
        EXPECT_FALSE(parse_ipv4(bad)) << bad;
}

TEST(LanTypedAddress, NonPrivateOrMalformedAddressesGetTheHintBeforeAnySocket) {
    // Malformed text, a host name and well-formed addresses outside the private ranges end in the
    // same hint, so the caller need not tell them apart.
    for (const char* bad : {"192.168.178.065", "192.168.178", "8.8.8.8", "127.0.0.1", "169.254.1.1", "nas.local"}) {
        const auto r = discover_at(bad, "production");
        EXPECT_FALSE(r);
        EXPECT_EQ(r.error, "Bitte eine private IPv4-Adresse eingeben, z. B. 192.168.178.65.") << bad;
    }
    EXPECT_EQ(discover("test").error, "Ungültiger LAN-Suchmodus.");
    EXPECT_EQ(with_system_error("Serveradresse nicht erreichbar.", ENETUNREACH),
              "Serveradresse nicht erreichbar. Systemfehler: Network is unreachable.");
}

// The cache, with a clock the test moves.
class LanCache : public ::testing::Test {
protected:
    // A fixed start makes ages exact to the millisecond. clock is initialised from t0, so t0 has
    // to stay declared before it.
    Clock::time_point t0 = Clock::time_point{} + 1000h;
    Clock::time_point clock = t0;
    void SetUp() override {
        // The lambda reads the member at each call, so a test moves time just by assigning clock.
        set_clock_for_test([this] { return clock; });
    }
    // The hook holds a pointer to this fixture and is not owned by it. Left in place, it would
    // read a destroyed object in a later test.
    void TearDown() override { set_clock_for_test({}); }
    static LanCandidate server(unsigned n) {
        std::string id = std::to_string(n);
        id = std::string(32 - id.size(), 'a') + id;
        return {"https://10.0.0." + std::to_string(n) + ":4004", id, "pem " + std::to_string(n)};
    }
};

TEST_F(LanCache, AnEntryConnectsForEightyNineSecondsAndNotAtNinety) {
    platform::Guarded<CandidateList> cache;
    cache.with([&](CandidateList& l) { replace_all(l, {server(1), server(2)}, now()); });
    const std::string id = candidate_id(server(2));
    EXPECT_EQ(id, "lan:" + server(2).server_id + ":https://10.0.0.2:4004");

    // One millisecond before the limit the entry still connects. At exactly 90 s it is refused, so
    // the bound is exclusive.
    clock = t0 + 89s + 999ms;
    const auto hit = take_candidate(cache, id);
    ASSERT_TRUE(hit) << hit.error;
    EXPECT_EQ(*hit.value, server(2));
    EXPECT_TRUE(take_candidate(cache, id)) << "connecting does not consume the entry";

    clock = t0 + 90s;
    EXPECT_EQ(take_candidate(cache, id).error, "Serversuche abgelaufen. Bitte erneut suchen.");
    // An id that was not in the cache gives the same message as an expired one. The poisoned cache
    // below has its own message.
    EXPECT_EQ(take_candidate(cache, "lan:unknown").error, "Serversuche abgelaufen. Bitte erneut suchen.");

    cache.poison_for_test();
    EXPECT_EQ(take_candidate(cache, id).error, "Serversuche gesperrt.");
}

TEST_F(LanCache, ASearchReplacesAllAndATypedCheckAgesAndCaps) {
    CandidateList list;
    replace_all(list, {server(1), server(2)}, now());
    replace_all(list, {server(3)}, now());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].candidate, server(3));

    // 100 s later a typed check drops the aged LAN entries.
    clock = t0 + 100s;
    // server(3) was found at t0 and is 100 s old here, past the 90 s limit, so adding server(4)
    // also removes it.
    add_typed(list, server(4), now());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].candidate, server(4));

    // The same server typed again replaces its entry (and refreshes its age).
    clock += 10s;
    add_typed(list, server(4), now());
    ASSERT_EQ(list.size(), 1u);
    // The age counts from the latest check: found moves to the new time instead of keeping the one
    // from 10 s earlier.
    EXPECT_EQ(list[0].found, clock);

    // 33 different servers within 90 s: the 32 most recent stay.
    list.clear();
    // The clock moves 1 s per server, so server(1) is only 32 s old when server(33) arrives. The
    // cap removes it, not its age, and newer entries stand at the back.
    for (unsigned n = 1; n <= 33; ++n) {
        clock += 1s;
        add_typed(list, server(n), now());
    }
    ASSERT_EQ(list.size(), 32u);
    EXPECT_EQ(list.front().candidate, server(2));
    EXPECT_EQ(list.back().candidate, server(33));
}

}  // namespace

}  // namespace lan_discovery_cache_test
