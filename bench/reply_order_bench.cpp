// Reply order benchmark: `to_ordered` of one reply object of 200,000 keys
// (what a hostile connector can fit well within the 64 MiB reply bound)
// against the least any ordering of those keys costs: sorting a copy of the
// keys alone, in the order the reply's text gave them. Rounds are
// interleaved so both see the same machine load; prints both medians and
// their ratio. A cost that grows faster than sorting (one search of the
// entries so far per key: about n²/2 key comparisons, hours at this size)
// shows as a ratio that grows with the size; the optional argument sets it.
//   kelvo-bench-reply-order [KEYS] [ROUNDS]
// measures: platform::to_ordered of one reply object of 200,000 keys
// baseline: std::sort of a copy of the same keys in the reply's order
// target: ratio at most 4
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/json.hpp"

#include "timing.hpp"

namespace {

using bench::median;
using bench::now_us;

// Keys of 12 to 20 characters in no order, each with a small number.
std::vector<std::string> make_keys(size_t n) {
    std::vector<std::string> keys;
    keys.reserve(n);
    uint64_t x = 88172645463325252ull;
    static const char alphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_";
    for (size_t i = 0; i < n; ++i) {
        std::string key;
        const size_t length = 12 + i % 9;
        for (size_t c = 0; c < length; ++c) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            key.push_back(alphabet[x % (sizeof alphabet - 1)]);
        }
        keys.push_back(key + std::to_string(i));  // unique
    }
    return keys;
}

}  // namespace

int main(int argc, char** argv) {
    // BENCH_SMOKE=1 (make test): small and one round, only to see that it still runs.
    const bool smoke = std::getenv("BENCH_SMOKE") && std::string(std::getenv("BENCH_SMOKE")) == "1";
    const size_t n = argc > 1 ? std::max(1L, std::atol(argv[1])) : smoke ? 2000 : 200000;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : smoke ? 1 : 7;
    const double target = 4.0;

    const std::vector<std::string> keys = make_keys(n);
    std::string text = "{";
    for (size_t i = 0; i < n; ++i) text += (i ? ",\"" : "\"") + keys[i] + "\":" + std::to_string(i % 1000);
    text += "}";
    const auto reply = platform::parse_strict(text);
    if (!reply || reply->size() != n) {
        std::fprintf(stderr, "reply did not parse\n");
        return 1;
    }

    std::vector<long long> ordering, sorting;
    for (int i = 0; i < rounds; ++i) {
        long long t0 = now_us();
        nlohmann::ordered_json ordered = platform::to_ordered(*reply);
        long long t1 = now_us();
        if (ordered.size() != n || ordered.begin().key() != reply->begin().key()) {
            std::fprintf(stderr, "to_ordered lost the order\n");
            return 1;
        }
        ordered = nullptr;
        long long t2 = now_us();
        std::vector<std::string> copy = keys;
        std::sort(copy.begin(), copy.end());
        long long t3 = now_us();
        if (copy.front() != reply->begin().key()) return 1;
        ordering.push_back(t1 - t0);
        sorting.push_back(t3 - t2);
    }
    const double ratio = double(median(ordering)) / double(std::max(1LL, median(sorting)));
    std::printf("to_ordered of %zu keys: median %.1f ms; copying and sorting the keys: median %.1f ms; ratio %.2f "
                "(target <= %.0f) %s\n",
                n, median(ordering) / 1000.0, median(sorting) / 1000.0, ratio, target, ratio <= target ? "ok" : "OVER");
    std::printf("figure: %zu keys %.1f ms against %.1f ms (ratio %.2f)%s\n", n, median(ordering) / 1000.0,
                median(sorting) / 1000.0, ratio, smoke ? " (smoke size)" : "");
    // At smoke size the ratio is no measurement.
    return (smoke || ratio <= target) ? 0 : 1;
}
