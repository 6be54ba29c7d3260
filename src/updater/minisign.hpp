// Package signatures in the minisign format, verified with libsodium.
//
// Public key (as configured): base64 of the two-line key file, whose second
// line is base64 of "Ed" + 8-byte key id + 32-byte Ed25519 key.
// Signature (as the feed carries it): base64 of the four-line signature file
// (the file text itself is accepted too): an untrusted comment, base64 of the
// algorithm ("ED": BLAKE2b-512 of the file is signed; "Ed": the file itself,
// legacy) + key id + 64-byte signature, "trusted comment: <text>", and base64
// of the global signature over the 64 signature bytes followed by the text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

struct PublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<uint8_t, 64> global_signature{};
};

std::optional<PublicKey> parse_public_key(std::string_view configured);
std::optional<Signature> parse_signature(std::string_view text);

enum class Verdict {
    good,
    malformed,           // key or signature text does not parse
    key_mismatch,        // signed with another key
    bad_signature,       // the file is not what was signed
    bad_comment,         // the trusted comment was altered
    version_missing,     // no "version:" field while one is required
    version_mismatch,    // a "version:" field names another version
    unreadable,          // the file could not be read
};

// Checks the signed comment's "version:" fields (tab-separated fields) against
// the offered version: every named version must equal it; with `required`,
// at least one must be there.
Verdict check_signed_version(std::string_view trusted_comment, std::string_view offered_version, bool required);

// Verifies the file at `path` against the signature and the key, then the
// trusted comment and its version field.
Verdict verify_file(const std::string& path, std::string_view signature_text, std::string_view configured_key,
                    std::string_view offered_version, bool require_signed_version);

}  // namespace updater
