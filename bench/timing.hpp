// Clock and median shared by the native benchmarks.
#pragma once

#include <time.h>

#include <algorithm>
#include <vector>

namespace bench {

inline long long now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000LL + t.tv_nsec / 1000;
}

inline long long median(std::vector<long long> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace bench
