// The monotonic clock that ages discovery results and pending device tokens.
// Tests replace it to step across the 90 s and 300 s limits without waiting.
#pragma once

#include <chrono>
#include <functional>

namespace lan_discovery {

using Clock = std::chrono::steady_clock;

Clock::time_point now();

// Replaces the clock for the whole process; an empty function restores it.
void set_clock_for_test(std::function<Clock::time_point()> clock);

// Whole seconds from `since` to `at` (0 when `at` is earlier).
long long whole_seconds(Clock::time_point since, Clock::time_point at);

}  // namespace lan_discovery
