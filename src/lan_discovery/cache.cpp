/*
 * Keeps found servers in a process-wide list and hands them out by id while they are fresh.
 * Results enter through replace_all or add_typed with the time they were found, and take_candidate
 * looks one up under the list's lock and leaves it in place. The lookup checks the age itself,
 * because entries are not removed merely by time passing.
 */
#include "lan_discovery/cache.hpp"

#include <algorithm>

namespace lan_discovery {

std::string candidate_id(const LanCandidate& candidate) {
    return "lan:" + candidate.server_id + ":" + candidate.endpoint;
}

platform::Guarded<CandidateList>& lan_candidates() {
    static platform::Guarded<CandidateList> cache;
    return cache;
}

// Fractions are cut off, so 89.9 s counts as 89 and is current, while 90.0 s is not.
bool current(const CacheEntry& entry, Clock::time_point at) {
    return whole_seconds(entry.found, at) < CANDIDATE_LIFETIME_SECONDS;
}

void replace_all(CandidateList& list, const std::vector<LanCandidate>& results, Clock::time_point at) {
    list.clear();
    for (const auto& r : results) list.push_back({candidate_id(r), r, at});
}

void drop_aged(CandidateList& list, Clock::time_point at) {
    std::erase_if(list, [&](const CacheEntry& e) { return !current(e, at); });
}

void add_typed(CandidateList& list, const LanCandidate& result, Clock::time_point at) {
    drop_aged(list, at);
    const std::string id = candidate_id(result);
    // Removing the same id first lets a repeated check renew its entry without pushing another one
    // out of a full list.
    std::erase_if(list, [&](const CacheEntry& e) { return e.id == id; });
    if (list.size() >= MAX_CACHED) {
        const auto oldest = std::min_element(list.begin(), list.end(), [](const CacheEntry& a, const CacheEntry& b) {
            return a.found < b.found;
        });
        list.erase(oldest);
    }
    list.push_back({id, result, at});
}

Result<LanCandidate> take_candidate(std::string_view id) { return take_candidate(lan_candidates(), id); }

Result<LanCandidate> take_candidate(platform::Guarded<CandidateList>& cache, std::string_view id) {
    const auto at = now();
    const auto found = cache.with([&](CandidateList& list) -> std::optional<LanCandidate> {
        for (const auto& e : list)
            if (e.id == id && current(e, at)) return e.candidate;
        return std::nullopt;
    });
    if (!found) return Result<LanCandidate>::fail(CACHE_LOCKED);
    if (!*found) return Result<LanCandidate>::fail(CACHE_EXPIRED);
    return Result<LanCandidate>::ok(std::move(**found));
}

}  // namespace lan_discovery
