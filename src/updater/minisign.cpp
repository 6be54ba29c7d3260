/*
 * Decides whether a file was signed with the configured key and whether its signed comment fits
 * the offered version. verify_file parses key and signature, compares their ids, reads the file,
 * and checks first the signature over its content, then the global signature. Only after that does
 * the trusted comment reach check_signed_version, because until then its text is unproven. The
 * parsers return nullopt on any departure from the expected layout, so the copies at fixed offsets
 * work on buffers whose size was checked.
 */
#include "updater/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/crypto.hpp"

namespace updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// Lines of a small text file: "\n" separated, one optional final "\n",
// no "\r" anywhere (the format is written with bare line feeds).
std::optional<std::vector<std::string_view>> lines_of(std::string_view text) {
    if (text.find('\r') != std::string_view::npos || text.find('\0') != std::string_view::npos) return std::nullopt;
    // Only one final newline is dropped: "a\nb\n" gives two lines, "a\nb\n\n" gives three with the
    // last one empty, and empty text gives one empty line. The exact line counts the parsers
    // demand therefore reject extra blank lines.
    if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    // The views point into the caller's text, which must outlive them.
    std::vector<std::string_view> out;
    size_t start = 0;
    while (true) {
        size_t nl = text.find('\n', start);
        out.push_back(text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Copies N bytes with no bounds check of its own; the caller must have made sure that offset + N
// does not exceed the size of the source.
template <size_t N>
void copy_to(std::array<uint8_t, N>& out, const platform::Bytes& from, size_t offset) {
    std::copy(from.begin() + static_cast<long>(offset), from.begin() + static_cast<long>(offset + N), out.begin());
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view configured) {
    auto file = platform::base64_decode(configured);
    if (!file) return std::nullopt;
    auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
    if (!lines || lines->size() != 2 || !(*lines)[0].starts_with(kUntrusted)) return std::nullopt;
    auto raw = platform::base64_decode((*lines)[1]);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, hence the offsets 2
    // and 10 below. The size test comes first so that the indexing stays in range.
    if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') return std::nullopt;
    PublicKey key;
    copy_to(key.key_id, *raw, 2);
    copy_to(key.key, *raw, 10);
    return key;
}

std::optional<Signature> parse_signature(std::string_view text) {
    // Declared outside the branches because the line views taken below refer to it until the end
    // of the function.
    std::string file;
    // The prefix contains spaces and a colon, which are not in the base64 alphabet, so encoded
    // text cannot be mistaken for the plain form.
    if (text.starts_with(kUntrusted)) {
        file = std::string(text);
    } else {
        auto decoded = platform::base64_decode(text);
        if (!decoded) return std::nullopt;
        file.assign(decoded->begin(), decoded->end());
    }
    auto lines = lines_of(file);
    if (!lines || lines->size() != 4) return std::nullopt;
    const auto& l = *lines;
    if (!l[0].starts_with(kUntrusted) || !l[2].starts_with(kTrusted)) return std::nullopt;
    auto raw = platform::base64_decode(l[1]);
    auto global = platform::base64_decode(l[3]);
    // 74 bytes are 2 + 8 + 64: algorithm, key id, signature. The global signature is a bare 64
    // bytes without any header.
    if (!raw || raw->size() != 74 || !global || global->size() != 64) return std::nullopt;
    Signature sig;
    if ((*raw)[0] != 'E') return std::nullopt;
    if ((*raw)[1] == 'D')
        sig.prehashed = true;
    else if ((*raw)[1] == 'd')
        sig.prehashed = false;
    else
        return std::nullopt;
    copy_to(sig.key_id, *raw, 2);
    copy_to(sig.signature, *raw, 10);
    sig.trusted_comment = std::string(l[2].substr(kTrusted.size()));
    copy_to(sig.global_signature, *global, 0);
    return sig;
}

// Goes through the fields without stopping at the first match, so "version:1.2.3\tversion:1.2.4"
// is a mismatch for the offered 1.2.3. The comparison is byte for byte: "version: 1.2.3" with a
// space does not match either.
Verdict check_signed_version(std::string_view comment, std::string_view offered, bool required) {
    constexpr std::string_view kField = "version:";
    bool named = false;
    size_t start = 0;
    while (start <= comment.size()) {
        size_t tab = comment.find('\t', start);
        std::string_view field =
            comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
        if (field.starts_with(kField)) {
            named = true;
            if (field.substr(kField.size()) != offered) return Verdict::version_mismatch;
        }
        if (tab == std::string_view::npos) break;
        start = tab + 1;
    }
    if (!named && required) return Verdict::version_missing;
    return Verdict::good;
}

Verdict verify_file(const std::string& path, std::string_view signature_text, std::string_view configured_key,
                    std::string_view offered_version, bool require_signed_version) {
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure and repeated calls are fine.
    if (sodium_init() < 0) return Verdict::unreadable;
    auto key = parse_public_key(configured_key);
    auto sig = parse_signature(signature_text);
    if (!key || !sig) return Verdict::malformed;
    // The id only tells which key was meant; equal ids prove nothing, and the signature check
    // still decides.
    if (key->key_id != sig->key_id) return Verdict::key_mismatch;

    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, which is
    // reported as unreadable.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Verdict::unreadable;
    // Prehashed signatures cover BLAKE2b-512 of the file and are checked in
    // one streaming pass; legacy ones cover the file itself, which is read
    // whole (the download's size cap bounds it).
    crypto_generichash_state state;
    // A null key of length 0 selects the unkeyed hash, and the maximum length of 64 bytes gives
    // the 512-bit digest. The length here must equal the one passed to the final call.
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<unsigned char> whole;
    std::vector<unsigned char> buf(1 << 16);
    bool read_ok = true;
    while (true) {
        ssize_t n = read(fd, buf.data(), buf.size());
        if (n < 0) {
            read_ok = false;
            break;
        }
        if (n == 0) break;
        if (sig->prehashed)
            crypto_generichash_update(&state, buf.data(), static_cast<size_t>(n));
        else
            whole.insert(whole.end(), buf.begin(), buf.begin() + n);
    }
    // Closed before read_ok is examined, so a failed read releases the descriptor too.
    close(fd);
    if (!read_ok) return Verdict::unreadable;

    int rc;
    if (sig->prehashed) {
        unsigned char digest[crypto_generichash_BYTES_MAX];
        crypto_generichash_final(&state, digest, sizeof digest);
        rc = crypto_sign_verify_detached(sig->signature.data(), digest, sizeof digest, key->key.data());
    } else {
        rc = crypto_sign_verify_detached(sig->signature.data(), whole.data(), whole.size(), key->key.data());
    }
    if (rc != 0) return Verdict::bad_signature;

    // Putting the signature bytes in front ties the comment to this signature: a comment and
    // global signature taken from another package signed with the same key fail here.
    std::vector<unsigned char> global(sig->signature.begin(), sig->signature.end());
    global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
    if (crypto_sign_verify_detached(sig->global_signature.data(), global.data(), global.size(), key->key.data()) != 0)
        return Verdict::bad_comment;
    return check_signed_version(sig->trusted_comment, offered_version, require_signed_version);
}

}  // namespace updater
