/*
 * Supplies the time used for ageing, from the steady clock unless a test has put its own function
 * in place.
 */
#include "lan_discovery/clock.hpp"

#include <memory>
#include <mutex>

namespace lan_discovery {
namespace {

std::mutex clock_mutex;
std::shared_ptr<const std::function<Clock::time_point()>> test_clock;  // guarded by clock_mutex

}  // namespace

Clock::time_point now() {
    std::shared_ptr<const std::function<Clock::time_point()>> clock;
    {
        std::lock_guard<std::mutex> lock(clock_mutex);
        // The copied pointer keeps the function alive if it is replaced meanwhile, and calling it
        // after the lock is released lets it use set_clock_for_test without a deadlock.
        clock = test_clock;
    }
    return clock ? (*clock)() : Clock::now();
}

void set_clock_for_test(std::function<Clock::time_point()> clock) {
    std::lock_guard<std::mutex> lock(clock_mutex);
    test_clock = clock ? std::make_shared<const std::function<Clock::time_point()>>(std::move(clock)) : nullptr;
}

long long whole_seconds(Clock::time_point since, Clock::time_point at) {
    if (at <= since) return 0;
    return std::chrono::duration_cast<std::chrono::seconds>(at - since).count();
}

}  // namespace lan_discovery
