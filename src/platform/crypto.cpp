/*
 * Wraps libsodium for digests, base64, random bytes and wiping. The hashing, base64 and random
 * functions run ensure_sodium first, so callers need no set-up call of their own; hex_lower is
 * plain code. The only shared state is the stored result of that initialisation.
 */
#include "platform/crypto.hpp"

#include <sodium.h>

#include <stdexcept>

namespace platform {
namespace {

void ensure_sodium() {
    // sodium_init answers 0 or, when already initialised, 1; only a negative value is a failure.
    // The static keeps it, so after a failure every later call throws too.
    static const int ready = sodium_init();
    if (ready < 0) throw std::runtime_error("libsodium unavailable");
}

}  // namespace

Bytes sha256(std::string_view data) {
    ensure_sodium();
    Bytes out(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(out.data(), reinterpret_cast<const unsigned char*>(data.data()), data.size());
    return out;
}

std::string sha256_hex(std::string_view data) { return hex_lower(sha256(data)); }

std::string hex_lower(const uint8_t* data, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        // High four bits first: 0xAF gives 'a', then 'f'.
        out.push_back(digits[data[i] >> 4]);
        out.push_back(digits[data[i] & 15]);
    }
    return out;
}

std::string base64_encode(std::string_view data) {
    ensure_sodium();
    const int variant = sodium_base64_VARIANT_ORIGINAL;
    // The length macro counts the terminating NUL: three bytes need 4 characters, so out starts
    // with 5.
    std::string out(sodium_base64_ENCODED_LEN(data.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                      variant);
    out.resize(out.size() - 1);  // drop the terminating NUL
    return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
    ensure_sodium();
    // An upper bound, cut to len below: 4 characters get 6 bytes of room and decode to at most 3.
    Bytes out(text.size() / 4 * 3 + 3);
    size_t len = 0;
    const char* end = nullptr;
    // The null ignore list makes blanks a fault. Given an end pointer, libsodium accepts trailing
    // text and reports where it stopped, so end must be compared with the end of the input.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

Bytes random_bytes(size_t n) {
    ensure_sodium();
    Bytes out(n);
    randombytes_buf(out.data(), n);
    return out;
}

void wipe(std::string& s) {
    // The whole buffer, not only the current text: a string that was
    // shortened, or that a move assignment handed another string's buffer,
    // keeps older bytes past its end. Growing to the capacity never
    // reallocates.
    s.resize(s.capacity());
    sodium_memzero(s.data(), s.size());
    s.clear();
}

void wipe(Bytes& b) {
    // data() may be null for an empty vector.
    if (!b.empty()) sodium_memzero(b.data(), b.size());
    b.clear();
}

}  // namespace platform
