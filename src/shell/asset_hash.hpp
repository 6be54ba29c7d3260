// The key hash of the embedded asset map, shared by the build-time generator
// and the lookup so both always agree.
#pragma once

#include <cstdint>
#include <string_view>

namespace shell::assets {

// FNV-1a over the key, seeded, with a final avalanche so that the bucket
// index and the displaced slot index use well-mixed bits.
constexpr uint32_t key_hash(std::string_view key, uint32_t seed) {
    uint32_t h = 2166136261u ^ (seed * 0x9E3779B9u);
    for (char c : key) {
        h ^= static_cast<uint8_t>(c);
        h *= 16777619u;
    }
    h ^= h >> 16;
    h *= 0x85EBCA6Bu;
    h ^= h >> 13;
    h *= 0xC2B2AE35u;
    h ^= h >> 16;
    return h;
}

}  // namespace shell::assets
