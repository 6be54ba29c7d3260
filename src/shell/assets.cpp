/*
 * Serves embedded, Brotli-compressed files from a prebuilt table. serve turns the request path
 * into a key, tries a few variants of it and takes the first that lookup can decompress; find
 * locates the entry through a two-step hash. The MIME type comes from the key's extension or else
 * from the content, and HTML pages also get the policy extended with their script hashes. The
 * table must be built with the same key_hash, or keys would be sought in the wrong slots.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <cstring>

#include "shell/asset_hash.hpp"

namespace shell::assets {

// The hash with seed 0 picks a bucket, whose displacement gives the slot: a negative value names
// it directly (-1 is slot 0, -5 is slot 4), any other value is the seed of a second hash. An
// absent key also lands on some slot, so the stored key must be compared before the entry counts
// as a hit.
const Entry* find(const Table& t, std::string_view key) {
    if (t.count == 0) return nullptr;
    int32_t d = t.displacement[key_hash(key, 0) % t.buckets];
    uint32_t slot = d < 0 ? static_cast<uint32_t>(-d - 1) : key_hash(key, static_cast<uint32_t>(d)) % t.count;
    const Entry& e = t.entries[slot];
    if (e.key_len != key.size() || std::memcmp(e.key, key.data(), key.size()) != 0) return nullptr;
    return &e;
}

std::optional<std::string> lookup(const Table& t, std::string_view key) {
    const Entry* e = find(t, key);
    if (!e) return std::nullopt;
    std::string out(e->size, '\0');
    // Goes in as the room in the buffer and comes back as the bytes written, so a short result is
    // noticed too.
    size_t size = out.size();
    // Nothing is cached: every request decompresses into its own buffer.
    auto rc = BrotliDecoderDecompress(e->compressed_size, t.blob + e->offset, &size,
                                      reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != e->size) return std::nullopt;
    return out;
}

std::vector<std::string> hashes_for_page(const Table& t, std::string_view key) {
    std::vector<std::string> out;
    out.reserve(t.script_hash_count);
    for (uint32_t i = 0; i < t.script_hash_count; ++i) out.emplace_back(t.script_hashes[i]);
    for (uint32_t p = 0; p < t.page_count; ++p)
        if (key == t.pages[p].key)
            for (uint32_t i = 0; i < t.pages[p].count; ++i) out.emplace_back(t.pages[p].hashes[i]);
    return out;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces every byte that does not start or continue a well-formed UTF-8
// sequence with U+FFFD.
std::string utf8_lossy(const std::string& in) {
    std::string out;
    out.reserve(in.size());
    size_t i = 0;
    while (i < in.size()) {
        auto b = static_cast<unsigned char>(in[i]);
        // The lead byte gives the length; 0 marks a stray continuation byte or an invalid lead.
        size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        bool ok = len > 0 && i + len <= in.size();
        uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (size_t k = 1; ok && k < len; ++k) {
            auto c = static_cast<unsigned char>(in[i + k]);
            if ((c & 0xC0) != 0x80) ok = false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (ok) {
            // Smallest code point for each length, indexed by len: C0 AF decodes to 0x2F, below
            // 0x80, and is refused as overlong.
            static const uint32_t min_cp[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < min_cp[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ok = false;
        }
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Moves on one byte only, so a valid character right after a broken lead byte
            // survives.
            i += 1;
        }
    }
    return out;
}

}  // namespace

std::string key_for_path(std::string_view path) {
    // Done before decoding, so an encoded final slash (%2F) stays in the key. A bare "/" becomes
    // empty here and ends as "/index.html".
    if (!path.empty() && path.back() == '/') path.remove_suffix(1);
    std::string decoded;
    decoded.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        // An incomplete or non-hex escape stays as it is. Decoding runs once: %2541 gives %41, not
        // A.
        if (path[i] == '%' && i + 2 < path.size() && hex_value(path[i + 1]) >= 0 && hex_value(path[i + 2]) >= 0) {
            decoded += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    std::string p = utf8_lossy(decoded);
    size_t start = 0;
    if (!p.empty() && p[0] == '/') start = 1;
    std::string rest = p.substr(start);
    if (rest.empty()) rest = "index.html";
    return "/" + rest;
}

std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes) {
    std::string out;
    bool found = false;
    size_t pos = 0;
    while (pos <= policy.size()) {
        size_t end = policy.find(';', pos);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view directive = policy.substr(pos, end - pos);
        while (!directive.empty() && directive.front() == ' ') directive.remove_prefix(1);
        while (!directive.empty() && directive.back() == ' ') directive.remove_suffix(1);
        if (!directive.empty()) {
            std::string d(directive);
            // The character after the name tells script-src from longer names such as
            // script-src-elem.
            if (directive.substr(0, 10) == "script-src" && (directive.size() == 10 || directive[10] == ' ')) {
                found = true;
                if ((" " + d + " ").find(" 'self' ") == std::string::npos) d += " 'self'";
                for (const auto& h : hashes) d += " " + h;
            }
            if (!out.empty()) out += "; ";
            out += d;
        }
        pos = end + 1;
    }
    // Browsers fall back to default-src for scripts when script-src is absent, and the hashes were
    // not added there; a directive of its own carries them.
    if (!found) {
        std::string d = "script-src 'self'";
        for (const auto& h : hashes) d += " " + h;
        if (!out.empty()) out += "; ";
        out += d;
    }
    return out;
}

std::string mime_type(std::string_view key, std::string_view content) {
    struct Ext {
        const char* ext;
        const char* mime;
    };
    static const Ext table[] = {
        {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},          {".svg", "image/svg+xml"},    {".png", "image/png"},
        {".json", "application/json"}, {".ttf", "font/ttf"},         {".woff2", "font/woff2"},
        {".pdf", "application/pdf"},   {".txt", "text/plain"},       {".ico", "image/vnd.microsoft.icon"},
        {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},      {".webp", "image/webp"},
    };
    for (const auto& e : table)
        if (key.ends_with(e.ext)) return e.mime;
    if (content.substr(0, 4) == "%PDF") return "application/pdf";
    if (content.substr(0, 8) == "\x89PNG\r\n\x1a\n") return "image/png";
    // Each replaced byte grows from one to three, so an equal length means that nothing in the
    // first 4096 bytes was replaced.
    bool text = content.find('\0') == std::string_view::npos &&
                utf8_lossy(std::string(content.substr(0, 4096))).size() == std::min<size_t>(content.size(), 4096);
    return text ? "text/plain" : "application/octet-stream";
}

std::optional<Response> serve(const Table& t, std::string_view path, std::string_view policy) {
    std::string key = key_for_path(path);
    // For "/about" the order is "/about", "/about.html", "/about/index.html", "/index.html". An
    // unknown path thus gets the start page, and nullopt remains for a table whose "/index.html"
    // cannot be read either.
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const auto& k : candidates) {
        auto body = lookup(t, k);
        if (!body) continue;
        Response r;
        r.key = k;
        r.mime = mime_type(k, *body);
        if (k.ends_with(".html")) r.policy = policy_with_hashes(policy, hashes_for_page(t, k));
        // Moved only now, because mime_type still reads the body above.
        r.body = std::move(*body);
        return r;
    }
    return std::nullopt;
}

}  // namespace shell::assets
