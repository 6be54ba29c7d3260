// The embedded front end: every file of ui/ compressed in the executable,
// looked up through a build-time perfect-hash table, plus the script hashes
// that extend each page's content-security policy and the window icon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::assets {

struct Entry {
    const char* key;  // "/start.html"
    uint32_t key_len;
    uint32_t offset;           // of the Brotli stream in the blob
    uint32_t compressed_size;
    uint32_t size;             // of the file
};

struct PageHashes {
    const char* key;
    const char* const* hashes;  // inline scripts of the page
    uint32_t count;
};

struct Table {
    const Entry* entries;
    uint32_t count;
    const int32_t* displacement;
    uint32_t buckets;
    const unsigned char* blob;
    const char* const* script_hashes;  // sorted, "'sha256-…'"
    uint32_t script_hash_count;
    const PageHashes* pages;
    uint32_t page_count;
    const unsigned char* icon_rgba;  // straight alpha, rows top to bottom
    uint32_t icon_width;
    uint32_t icon_height;
};

// Generated at build time (tools/gen_assets.cpp).
const Table& embedded_table();

// The entry for an exact key, or nullptr.
const Entry* find(const Table& t, std::string_view key);

// The decompressed file; nullopt when the key is missing or the stream does
// not decompress.
std::optional<std::string> lookup(const Table& t, std::string_view key);
inline std::optional<std::string> lookup(std::string_view key) { return lookup(embedded_table(), key); }

// The script-hash list followed by the page's inline-hash list.
std::vector<std::string> hashes_for_page(const Table& t, std::string_view key);

// The map key for the path of a request URL (query and fragment already
// removed): one trailing "/" dropped, percent escapes decoded, "index.html"
// for an empty path, one leading "/".
std::string key_for_path(std::string_view path);

// The configured policy with 'self' (when missing) and the hashes added to
// its script-src directive; the other directives unchanged.
std::string policy_with_hashes(std::string_view policy, const std::vector<std::string>& hashes);

// MIME type by file name (and content for files without a known name).
std::string mime_type(std::string_view key, std::string_view content);

struct Response {
    std::string key;   // the key that answered (after fallbacks)
    std::string mime;
    std::string body;
    std::optional<std::string> policy;  // only for HTML pages
};

// Serves a request path with the fallbacks (".html", "/index.html",
// "/index.html"); nullopt when even "/index.html" is missing.
std::optional<Response> serve(const Table& t, std::string_view path, std::string_view policy);

}  // namespace shell::assets
