// Hashing, encodings and secret hygiene on libsodium.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using Bytes = std::vector<uint8_t>;

// SHA-256 of the bytes: raw 32 bytes, or 64 lower-case hexadecimal digits.
Bytes sha256(std::string_view data);
std::string sha256_hex(std::string_view data);

std::string hex_lower(const uint8_t* data, size_t size);
inline std::string hex_lower(const Bytes& b) { return hex_lower(b.data(), b.size()); }

// Standard base64 with "=" fill.
std::string base64_encode(std::string_view data);
// Strict standard base64 (fill required, no blanks); nullopt on fault.
std::optional<Bytes> base64_decode(std::string_view text);

// Cryptographically random bytes.
Bytes random_bytes(size_t n);

// Overwrites a buffer that held a secret (the string's whole capacity) and
// empties it; the compiler may not drop it.
void wipe(std::string& s);
void wipe(Bytes& b);

}  // namespace platform
