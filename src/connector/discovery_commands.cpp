/*
 * Answers two page commands by running discovery on a separate thread, recording the results in
 * the shared candidate cache and returning them as a JSON array. The full search replaces the
 * cache, while the check of a typed address adds to it. Both read the stored connections before
 * they touch the cache, so a failed read leaves it unchanged.
 */
#include "connector/discovery_commands.hpp"

#include <future>

#include "connector/local.hpp"
#include "connector/pairing.hpp"
#include "connector/store.hpp"
#include "lan_discovery/cache.hpp"
#include "lan_discovery/engine.hpp"

namespace connector {

using platform::CommandResult;
using platform::fail;

namespace {

using namespace lan_discovery;

using Search = Result<std::vector<LanCandidate>>;

}  // namespace

CommandResult discover_connectors() {
    std::future<Search> search;
    try {
        // Starting the thread can itself throw; an exception inside the search surfaces later, at
        // get().
        search = std::async(std::launch::async, [] { return discover(MODE_PRODUCTION); });
    } catch (...) {
        return fail(SEARCH_UNAVAILABLE);
    }

    // While the LAN is searched: a connector on this machine, HTTPS first.
    std::optional<Candidate> local;
    // The first endpoint that answers wins, so the plain address is tried just when the HTTPS one
    // fails.
    for (const std::string_view endpoint : {kLocalHttpsEndpoint, kPlainLocalEndpoint}) {
        if (find_connection(endpoint).ok()) {
            local = Candidate{std::string(endpoint), std::string(kLabelThisPc),
                                         std::string(endpoint), true, false, false, {}};
            break;
        }
    }

    Search found;
    try {
        // Waits for the search to end and rethrows what it threw.
        found = search.get();
    } catch (...) {
        return fail(SEARCH_UNAVAILABLE);
    }
    if (!found) {
        // A machine without a private LAN still gets the connector it runs
        // itself: that one was verified above and needs neither the LAN nor
        // the cache. The cache stays as it was.
        if (local && found.error == NO_INTERFACE)
            return CommandResult::success(nlohmann::ordered_json::array({to_json(*local)}));
        return fail(found.error);
    }

    auto read = stored();
    if (!read) return fail(read.error);
    const auto& previous = *read;

    // Every LAN search replaces the whole cache.
    const auto at = now();
    if (!lan_candidates().with([&](CandidateList& list) { replace_all(list, *found.value, at); }))
        return fail(CACHE_LOCKED);

    // The local connector heads the list and is not among the entries written to the LAN cache
    // above.
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    if (local) answer.push_back(to_json(*local));
    for (const auto& result : *found.value)
        answer.push_back(to_json(
            lan_candidate(candidate_id(result), kLabelLanSearch, previous, result)));
    return CommandResult::success(std::move(answer));
}

CommandResult discover_connector_at(const std::string& address) {
    Search found;
    try {
        // get() blocks until the check is done, so one catch covers both the start of the thread
        // and the check itself.
        found = std::async(std::launch::async, [address] { return discover_at(address, MODE_PRODUCTION); }).get();
    } catch (...) {
        return fail(CHECK_UNAVAILABLE);
    }
    if (!found) return fail(found.error);

    auto read = stored();
    if (!read) return fail(read.error);
    const auto& previous = *read;

    const auto at = now();
    const bool updated = lan_candidates()
                             .with([&](CandidateList& list) {
                                 // Dropping aged entries and adding the new ones happen under one
                                 // lock and with one time, so no other user of the list sees a
                                 // half-done update.
                                 drop_aged(list, at);
                                 for (const auto& result : *found.value) add_typed(list, result, at);
                             })
                             .has_value();
    if (!updated) return fail(CACHE_LOCKED);

    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto& result : *found.value)
        answer.push_back(to_json(
            lan_candidate(candidate_id(result), kLabelTypedAddress, previous, result)));
    return CommandResult::success(std::move(answer));
}

}  // namespace connector
