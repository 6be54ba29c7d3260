// LAN_CANDIDATES: the verified results of recent searches, kept so that the
// page can connect by an opaque id while the native side keeps the endpoint
// and CA it verified. Never held together with another lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lan_discovery/clock.hpp"
#include "lan_discovery/protocol.hpp"
#include "platform/guarded.hpp"

namespace lan_discovery {

inline constexpr long long CANDIDATE_LIFETIME_SECONDS = 90;
inline constexpr size_t MAX_CACHED = 32;
inline constexpr std::string_view CACHE_LOCKED = "Serversuche gesperrt.";
inline constexpr std::string_view CACHE_EXPIRED = "Serversuche abgelaufen. Bitte erneut suchen.";

struct CacheEntry {
    std::string id;
    LanCandidate candidate;
    Clock::time_point found;
};

using CandidateList = std::vector<CacheEntry>;

// "lan:" + server id + ":" + endpoint.
std::string candidate_id(const LanCandidate& candidate);

// The process-wide cache.
platform::Guarded<CandidateList>& lan_candidates();

// True while fewer than 90 whole seconds have passed since the entry was found.
bool current(const CacheEntry& entry, Clock::time_point at);

// Drops every entry that is 90 s old or older.
void drop_aged(CandidateList& list, Clock::time_point at);

// A LAN search replaces the whole list with its results.
void replace_all(CandidateList& list, const std::vector<LanCandidate>& results, Clock::time_point at);

// A typed-address result: drops aged entries and any entry with the same id,
// makes room by dropping the oldest when the list is full, then appends.
void add_typed(CandidateList& list, const LanCandidate& result, Clock::time_point at);

// The first current entry with this id, copied out under the lock; the
// cache's German error when the lock is poisoned or nothing current matches.
Result<LanCandidate> take_candidate(std::string_view id);
Result<LanCandidate> take_candidate(platform::Guarded<CandidateList>& cache, std::string_view id);

}  // namespace lan_discovery
