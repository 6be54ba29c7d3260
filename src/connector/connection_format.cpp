/*
 * Converts a connection record between its raw stored bytes and the Connection struct. Reading
 * takes two steps: decode_connection_bytes turns the bytes into UTF-8 text and checks that it is
 * one JSON object, then parse_connection applies the field rules to that text. encode_connection
 * is the way back. A failure comes out as an empty optional without a cause, and the token strings
 * in the JSON trees built here are wiped before the trees go.
 */
#include "connector/connection_format.hpp"

#include <nlohmann/json.hpp>

#include "platform/crypto.hpp"
#include "platform/json.hpp"
#include "platform/url.hpp"

namespace connection_format {
namespace {

std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
    if (bytes.size() % 2 != 0) return std::nullopt;
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](size_t i) {
        return static_cast<uint32_t>(static_cast<uint8_t>(bytes[i])) |
               (static_cast<uint32_t>(static_cast<uint8_t>(bytes[i + 1])) << 8);
    };
    for (size_t i = 0; i < bytes.size(); i += 2) {
        uint32_t u = unit(i);
        if (u >= 0xD800 && u <= 0xDBFF) {
            // A high surrogate needs a whole second unit after it: with six bytes and i = 4, i + 3
            // = 7 is past the end and the text is refused.
            if (i + 3 >= bytes.size()) return std::nullopt;
            uint32_t low = unit(i + 2);
            if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            platform::utf8_append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
            i += 2;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            return std::nullopt;
        } else {
            platform::utf8_append(out, u);
        }
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        auto c = static_cast<uint8_t>(s[i]);
        size_t len;
        uint32_t cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            auto cc = static_cast<uint8_t>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Smallest code point each length may carry, indexed by len. C0 80 decodes to 0, which is
        // below 0x80, so this overlong form is refused.
        static const uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

// A JSON object starts with white space or a brace, which in UTF-16LE is that byte followed by
// zero. A byte order mark is not recognised: FF FE goes on to the UTF-8 check and fails there.
bool looks_utf16le(std::string_view b) {
    if (b.size() < 2 || b[1] != '\0') return false;
    char c = b[0];
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '{';
}

}  // namespace


std::optional<std::string> decode_connection_bytes(std::string_view bytes) {
    // The limit counts raw bytes before decoding, so UTF-16LE input has room for 1280 units at
    // most.
    if (bytes.empty() || bytes.size() > kMaxRawSecret) return std::nullopt;
    std::string text;
    if (looks_utf16le(bytes)) {
        auto decoded = utf16le_to_utf8(bytes);
        if (!decoded) return std::nullopt;
        text = std::move(*decoded);
    } else {
        if (!valid_utf8(bytes)) return std::nullopt;
        text.assign(bytes);
    }
    if (text.find('\0') != std::string::npos) {
        platform::wipe(text);
        return std::nullopt;
    }
    // One JSON value that is an object; duplicate keys are judged later, by
    // the record rules.
    auto value = platform::parse_bounded(text);
    bool object = value && value->is_object();
    if (object) {
        // The tree serves just the shape test, but its strings are copies of the record's values,
        // token included.
        for (auto& [k, v] : value->items())
            if (v.is_string()) platform::wipe(v.get_ref<std::string&>());
    }
    if (!object) {
        platform::wipe(text);
        return std::nullopt;
    }
    return text;
}

std::optional<connector::Connection> parse_connection(std::string_view text) {
    auto parsed = platform::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto& j = *parsed;
    connector::Connection c;
    bool ok = true;
    auto endpoint = j.find("endpoint");
    auto token = j.find("token");
    if (endpoint == j.end() || !endpoint->is_string() || token == j.end() || !token->is_string()) ok = false;
    auto ca = j.find("ca_pem");
    if (ca != j.end() && !ca->is_string()) ok = false;
    auto enrolled = j.find("enrolled_device");
    if (enrolled != j.end() && !enrolled->is_boolean()) ok = false;
    if (ok) {
        c.endpoint = endpoint->get<std::string>();
        c.token = token->get<std::string>();
        if (ca != j.end()) c.ca_pem = ca->get<std::string>();
        if (enrolled != j.end()) c.enrolled_device = enrolled->get<bool>();
    }
    // Runs on the refusal path too, and must follow the copy into c, which reads the token from
    // this string.
    if (token != j.end() && token->is_string()) platform::wipe(token->get_ref<std::string&>());
    if (!ok) return std::nullopt;
    return c;
}

std::optional<std::string> encode_connection(const connector::Connection& c) {
    nlohmann::ordered_json j;
    j["endpoint"] = c.endpoint;
    j["token"] = c.token;
    j["ca_pem"] = c.ca_pem;
    j["enrolled_device"] = c.enrolled_device;
    std::optional<std::string> out;
    // Dumping throws on strings that are not UTF-8; catching it here lets the wipe below run
    // before the empty result is returned.
    try {
        out = platform::dump_secret(j);  // the text holds the token
    } catch (const nlohmann::json::exception&) {
        out.reset();
    }
    platform::wipe(j["token"].get_ref<std::string&>());
    return out;
}

}  // namespace connection_format
