/*
 * Parses absolute URLs of the http, https, ws, wss and ftp schemes into normalised parts and
 * writes them back as text. parse_url decodes the input to code points, then moves one position
 * forward through scheme, credentials, host, port, path, query and fragment, encoding the text
 * parts as it goes. The host goes through parse_special_host, which yields a bracketed IPv6
 * address, a dotted IPv4 address or an ASCII domain. Input that cannot be parsed gives nullopt,
 * with no partial result. Because the parts are stored already encoded, href and pathname only
 * join them.
 */
#include "platform/url.hpp"

#include <unicode/uidna.h>

#include <array>
#include <memory>

namespace platform {
namespace {

// End marker that the bounds-checked at() lambdas return past the input. utf8_decode yields
// nothing above 0x10FFFF, so no real character can equal it.
constexpr char32_t kEof = 0xFFFFFFFF;

}  // namespace

// Strict decoder: one malformed sequence rejects the whole string, and nothing is replaced by a
// substitute character.
std::optional<std::u32string> utf8_decode(std::string_view s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        auto b = static_cast<unsigned char>(s[i]);
        char32_t cp;
        size_t n;
        // The lead byte fixes the length and supplies the top bits. 0xC0 and 0xC1 are left out
        // because they could only start overlong two-byte forms, and bytes above 0xF4 would exceed
        // the Unicode range.
        if (b < 0x80) { cp = b; n = 1; }
        else if (b >= 0xC2 && b <= 0xDF) { cp = b & 0x1F; n = 2; }
        else if (b >= 0xE0 && b <= 0xEF) { cp = b & 0x0F; n = 3; }
        else if (b >= 0xF0 && b <= 0xF4) { cp = b & 0x07; n = 4; }
        else return std::nullopt;
        if (i + n > s.size()) return std::nullopt;
        for (size_t k = 1; k < n; ++k) {
            auto c = static_cast<unsigned char>(s[i + k]);
            if ((c & 0xC0) != 0x80) return std::nullopt;
            cp = (cp << 6) | (c & 0x3F);
        }
        // The lead byte alone cannot rule out these cases: overlong forms such as E0 80 80, values
        // above 0x10FFFF such as F4 90 80 80, and UTF-16 surrogates.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return std::nullopt;
        out.push_back(cp);
        i += n;
    }
    return out;
}

// Splits the code point into groups of six bits, with the highest bits in the lead byte. For
// example, U+20AC becomes E2 82 AC. The value is not checked, so callers must pass a valid code
// point.
void utf8_append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

std::string utf8_encode(const std::u32string& s) {
    std::string out;
    for (char32_t c : s) utf8_append(out, c);
    return out;
}

// ---- percent-encoding -----------------------------------------------------

enum class EncodeSet { Fragment, SpecialQuery, Path, Userinfo };

// Also covers 0x7F and each byte of a multi-byte UTF-8 sequence, so non-ASCII text is escaped
// whichever set is chosen.
bool in_c0_control_set(unsigned char b) { return b <= 0x1F || b > 0x7E; }

// "%" belongs to none of the sets, so an escape already present in the input passes through and is
// not encoded twice.
bool in_set(unsigned char b, EncodeSet set) {
    if (in_c0_control_set(b)) return true;
    switch (set) {
        case EncodeSet::Fragment:
            return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
        case EncodeSet::SpecialQuery:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '\'';
        case EncodeSet::Path:
            // "^" is left as it is, as browsers and Node still do.
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '`' ||
                   b == '{' || b == '}';
        case EncodeSet::Userinfo:
            return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>' || b == '?' || b == '^' ||
                   b == '`' || b == '{' || b == '}' || b == '/' || b == ':' || b == ';' || b == '=' ||
                   b == '@' || b == '[' || b == '\\' || b == ']' || b == '|';
    }
    return false;
}

// Works on the UTF-8 bytes, not on the code point, so one character can give several escapes:
// U+00E9 becomes "%C3%A9".
void percent_encode_append(std::string& out, char32_t cp, EncodeSet set) {
    std::string bytes;
    utf8_append(bytes, cp);
    static const char* hex = "0123456789ABCDEF";
    for (unsigned char b : bytes) {
        if (in_set(b, set)) {
            out.push_back('%');
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        } else {
            out.push_back(static_cast<char>(b));
        }
    }
}

int hex_value(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// Malformed or cut-off escapes such as "%4" or "%zz" are copied literally. The result is raw bytes
// that may not be valid UTF-8, so the caller has to check it.
std::string percent_decode(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// ---- hosts ------------------------------------------------------------------

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Runs on the host after percent-decoding and lower-casing or IDNA mapping. That "%" is listed
// means a doubly encoded host is refused: "%2541" decodes once to "%41" and fails here.
bool forbidden_domain_code_point(unsigned char c) {
    switch (c) {
        case 0x00: case 0x09: case 0x0A: case 0x0D: case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|': case '%':
        case 0x7F:
            return true;
        default:
            return c <= 0x1F;
    }
}

// Keeps empty parts and returns at least one element, even for empty input, so callers may use
// back() without a check. The views point into s and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

// The standard's IPv4 number parser; values beyond 2^32 are capped, which
// keeps every comparison below exact.
std::optional<uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    // Reached when nothing follows "0x", which counts as zero. A lone "0" is too short for either
    // prefix branch and is read as decimal.
    if (s.empty()) return 0;
    uint64_t v = 0;
    for (char c : s) {
        int d = hex_value(static_cast<unsigned char>(c));
        if (d < 0 || d >= radix) return std::nullopt;
        v = v * radix + d;
        // Capping after each digit also keeps the next multiplication within 64 bits, however long
        // the digit string is.
        if (v > (1ull << 33)) v = 1ull << 33;
    }
    return v;
}

// Decides whether a host must be an IPv4 address. One trailing dot is disregarded, so "1.2.3.4."
// counts too.
bool ends_in_a_number(std::string_view s) {
    auto parts = split_dots(s);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // The digit test is needed besides ipv4_number: "09" is not valid octal, yet "a.09" must still
    // count as numeric, so that the IPv4 parser rejects it instead of letting it pass as a domain.
    if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view s) {
    auto ipv4 = ipv4_address(s);
    if (!ipv4) return std::nullopt;
    return std::to_string((*ipv4 >> 24) & 255) + "." + std::to_string((*ipv4 >> 16) & 255) + "." +
           std::to_string((*ipv4 >> 8) & 255) + "." + std::to_string(*ipv4 & 255);
}

// Takes the text between the brackets. Pieces are filled from the left while compress remembers
// the index just after "::"; afterwards the pieces behind that index are moved to the end. The
// result is written in lower case, without leading zeros and with the brackets put back.
std::optional<std::string> parse_ipv6(const std::u32string& in) {
    std::array<uint16_t, 8> address{};
    int piece = 0;
    std::optional<int> compress;
    size_t p = 0;
    auto at = [&](size_t i) -> char32_t { return i < in.size() ? in[i] : kEof; };
    // A leading colon is valid only as part of "::". Both are consumed here, because the main loop
    // expects the first colon of a pair to have been taken already by the piece before it.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return std::nullopt;
        p += 2;
        ++piece;
        compress = piece;
    }
    while (at(p) != kEof) {
        if (piece == 8) return std::nullopt;
        if (at(p) == ':') {
            // A second "::" would leave the number of zero pieces in each gap undecided.
            if (compress) return std::nullopt;
            ++p;
            ++piece;
            compress = piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && hex_value(at(p)) >= 0) {
            value = value * 16 + hex_value(at(p));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return std::nullopt;
            // The digits just read as hexadecimal were the first decimal number of an embedded
            // IPv4 address, so step back and read them again. That address fills two pieces, hence
            // the limit on piece.
            p -= length;
            if (piece > 6) return std::nullopt;
            int seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> v4;
                if (seen > 0) {
                    if (at(p) == '.' && seen < 4) ++p;
                    else return std::nullopt;
                }
                if (!is_ascii_digit(at(p))) return std::nullopt;
                while (is_ascii_digit(at(p))) {
                    unsigned n = at(p) - '0';
                    // A further digit after a leading zero is refused, so "0" is accepted and "01"
                    // is not. An empty v4 marks that no digit has been read yet.
                    if (!v4) v4 = n;
                    else if (*v4 == 0) return std::nullopt;
                    else v4 = *v4 * 10 + n;
                    if (*v4 > 255) return std::nullopt;
                    ++p;
                }
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
                ++seen;
                if (seen == 2 || seen == 4) ++piece;
            }
            if (seen != 4) return std::nullopt;
            break;
        } else if (at(p) == ':') {
            ++p;
            // A single colon at the very end, as in "1:", has no piece after it.
            if (at(p) == kEof) return std::nullopt;
        } else if (at(p) != kEof) {
            return std::nullopt;
        }
        address[piece] = static_cast<uint16_t>(value);
        ++piece;
    }
    if (compress) {
        // Moves the pieces after "::" to the end, last one first, swapping them with zeros. For
        // "1::2", compress is 2 and piece is 3, so one swap carries the 2 from index 2 to index 7.
        int swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return std::nullopt;
    }
    // Serialise: the first longest run of two or more zero pieces becomes "::".
    int best = -1, best_len = 1;
    // Because best_len starts at 1 and the comparison is strict, a single zero is not shortened
    // and the first of two equal runs wins. 1:0:0:2:0:0:0:3 becomes "[1:0:0:2::3]".
    for (int i = 0; i < 8;) {
        if (address[i] != 0) { ++i; continue; }
        int j = i;
        while (j < 8 && address[j] == 0) ++j;
        if (j - i > best_len) { best = i; best_len = j - i; }
        i = j;
    }
    std::string out = "[";
    static const char* hex = "0123456789abcdef";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            // The piece before the run has already written its own colon, so one more completes
            // "::". Only a run at the very start needs both.
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        std::string h;
        unsigned v = address[i];
        do { h.insert(h.begin(), hex[v & 15]); v >>= 4; } while (v);
        out += h;
        if (i != 7) out += ":";
    }
    return out + "]";
}

// UTS #46 ToASCII with the URL standard's options: CheckHyphens false,
// CheckBidi true, CheckJoiners true, UseSTD3ASCIIRules false, nontransitional,
// VerifyDnsLength false (so the length and empty-label findings are ignored).
std::optional<std::string> domain_to_ascii_icu(const std::string& domain) {
    UErrorCode status = U_ZERO_ERROR;
    struct Closer { void operator()(UIDNA* p) const { uidna_close(p); } };
    // Opened once per thread and closed when the thread ends. If opening fails, the null pointer
    // stays, and later calls on the same thread fail as well.
    static thread_local std::unique_ptr<UIDNA, Closer> idna(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &status));
    if (!idna) return std::nullopt;
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                       static_cast<int32_t>(out.size()), &info, &status);
    // On overflow ICU returns the length it needs, so a second call with a buffer of that size is
    // enough. status must be cleared first, since ICU functions do nothing when handed a failure
    // code.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        out.assign(static_cast<size_t>(n) + 1, '\0');
        status = U_ZERO_ERROR;
        info = UIDNA_INFO_INITIALIZER;
        n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                   static_cast<int32_t>(out.size()), &info, &status);
    }
    if (U_FAILURE(status)) return std::nullopt;
    // status tells whether the call itself worked, while info.errors collects faults in the name.
    // Both must be checked, and only the bits listed here are tolerated.
    constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    if (info.errors & ~ignored) return std::nullopt;
    out.resize(static_cast<size_t>(n));
    return out;
}

// Finds Punycode labels. A domain containing one must go through ICU even when it is plain ASCII,
// because the encoded label has to be validated.
bool has_xn_label(std::string_view domain) {
    for (auto label : split_dots(domain))
        if (label.size() >= 4 && ascii_iequals(label.substr(0, 4), "xn--")) return true;
    return false;
}

}  // namespace

// Accepts one to four parts in decimal, octal or hexadecimal, and the last part fills all the
// bytes that remain. "127.1" therefore means 127.0.0.1. The result holds the first byte in its
// highest bits.
std::optional<uint32_t> ipv4_address(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return std::nullopt;
    std::vector<uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return std::nullopt;
        numbers.push_back(*n);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return std::nullopt;
    // With n parts the last one may span 5 - n bytes: below 2^32 for a single part, below 256 for
    // four. This also rejects the values that ipv4_number capped.
    uint64_t limit = 1ull << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return std::nullopt;
    uint64_t ipv4 = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(ipv4);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The order of steps matters: percent-decoding comes first, then ASCII conversion, then the
// forbidden characters and the IPv4 test. An escaped or non-ASCII spelling is thus judged in its
// final form.
std::optional<std::string> parse_special_host(std::string_view input) {
    if (!input.empty() && input.front() == '[') {
        if (input.back() != ']' || input.size() < 2) return std::nullopt;
        auto inner = utf8_decode(input.substr(1, input.size() - 2));
        if (!inner) return std::nullopt;
        return parse_ipv6(*inner);
    }
    std::string domain = percent_decode(input);
    if (!utf8_decode(domain)) return std::nullopt;  // U+FFFD would be disallowed anyway
    bool ascii = true;
    for (unsigned char c : domain)
        if (c >= 0x80) ascii = false;
    std::optional<std::string> ascii_domain;
    // Plain ASCII without Punycode labels needs only lower-casing, so ICU is called just for the
    // remaining names.
    if (ascii && !has_xn_label(domain)) ascii_domain = ascii_lower(domain);
    else ascii_domain = domain_to_ascii_icu(domain);
    if (!ascii_domain || ascii_domain->empty()) return std::nullopt;
    for (unsigned char c : *ascii_domain)
        if (forbidden_domain_code_point(c)) return std::nullopt;
    if (ends_in_a_number(*ascii_domain)) return parse_ipv4(*ascii_domain);
    return ascii_domain;
}

std::string Url::pathname() const {
    std::string out;
    for (const auto& seg : path) out += "/" + seg;
    return out;
}

// A password without a username still gets its colon, as in ":pw@". Query and fragment are tested
// for presence, not for content, so an empty query keeps its "?".
std::string Url::href() const {
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ":" + password;
        out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

std::optional<Url> parse_url(std::string_view raw) {
    auto decoded = utf8_decode(raw);
    if (!decoded) return std::nullopt;
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    std::u32string in;
    {
        size_t b = 0, e = decoded->size();
        while (b < e && (*decoded)[b] <= 0x20) ++b;
        while (e > b && (*decoded)[e - 1] <= 0x20) --e;
        for (size_t i = b; i < e; ++i) {
            char32_t c = (*decoded)[i];
            if (c != 0x09 && c != 0x0A && c != 0x0D) in.push_back(c);
        }
    }
    size_t p = 0;
    auto at = [&](size_t i) -> char32_t { return i < in.size() ? in[i] : kEof; };

    // Scheme.
    Url url;
    // Empty input reads as kEof and fails here, as do relative references, since there is no base
    // URL to resolve them against.
    if (!is_ascii_alpha(at(0))) return std::nullopt;
    while (p < in.size() && (is_ascii_alpha(in[p]) || is_ascii_digit(in[p]) || in[p] == '+' || in[p] == '-' ||
                             in[p] == '.'))
        url.scheme.push_back(static_cast<char>(in[p++]));
    if (at(p) != ':') return std::nullopt;
    ++p;
    url.scheme = ascii_lower(url.scheme);
    uint16_t default_port;
    if (url.scheme == "http" || url.scheme == "ws") default_port = 80;
    else if (url.scheme == "https" || url.scheme == "wss") default_port = 443;
    else if (url.scheme == "ftp") default_port = 21;
    else return std::nullopt;

    // Slashes after the scheme: any number of "/" or "\".
    while (at(p) == '/' || at(p) == '\\') ++p;

    auto ends_authority = [&](char32_t c) { return c == kEof || c == '/' || c == '?' || c == '#' || c == '\\'; };

    // Authority: user information up to the last "@".
    size_t auth_end = p;
    while (!ends_authority(at(auth_end))) ++auth_end;
    size_t last_at = std::u32string::npos;
    // Using the last "@" keeps earlier ones in the credentials, where they are escaped: "a@b@host"
    // has the username "a%40b". Only the first colon separates the password; later ones are
    // encoded into it.
    for (size_t i = p; i < auth_end; ++i)
        if (in[i] == '@') last_at = i;
    if (last_at != std::u32string::npos) {
        bool password_seen = false;
        for (size_t i = p; i < last_at; ++i) {
            char32_t c = in[i];
            if (c == ':' && !password_seen) {
                password_seen = true;
                continue;
            }
            percent_encode_append(password_seen ? url.password : url.username, c, EncodeSet::Userinfo);
        }
        if (last_at + 1 == auth_end) return std::nullopt;  // "@" with no host after it
        p = last_at + 1;
    }

    // Host, then an optional port.
    std::u32string host_buf;
    bool in_brackets = false;
    bool port_follows = false;
    for (; !ends_authority(at(p)); ++p) {
        char32_t c = at(p);
        // Colons inside brackets belong to an IPv6 address, so in "[::1]:8080" only the one after
        // "]" starts the port.
        if (c == ':' && !in_brackets) {
            port_follows = true;
            ++p;
            break;
        }
        if (c == '[') in_brackets = true;
        if (c == ']') in_brackets = false;
        host_buf.push_back(c);
    }
    if (host_buf.empty()) return std::nullopt;
    auto host = parse_special_host(utf8_encode(host_buf));
    if (!host) return std::nullopt;
    url.host = std::move(*host);
    if (port_follows) {
        uint32_t port = 0;
        bool any = false;
        for (; is_ascii_digit(at(p)); ++p) {
            any = true;
            port = port * 10 + (at(p) - '0');
            // Checked after each digit, so a long run of digits is refused before the 32-bit value
            // can overflow.
            if (port > 65535) return std::nullopt;
        }
        if (!ends_authority(at(p))) return std::nullopt;
        if (any && port != default_port) url.port = static_cast<uint16_t>(port);
    }

    // Path: segments split at "/" or "\", dot segments resolved.
    auto single_dot = [](const std::string& s) { return s == "." || ascii_iequals(s, "%2e"); };
    auto double_dot = [](const std::string& s) {
        return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
    };
    if (at(p) == '/' || at(p) == '\\') ++p;
    // Each separator, or the end of the path, closes the segment collected so far. "/a/b/../c"
    // pushes a and b, pops b at "..", then pushes c. Even an empty path pushes one empty segment,
    // so pathname() gives "/".
    std::string seg;
    for (;; ++p) {
        char32_t c = at(p);
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
            bool slash = c == '/' || c == '\\';
            if (double_dot(seg)) {
                // Extra ".." segments at the root are dropped without an error.
                if (!url.path.empty()) url.path.pop_back();
                // A dot segment at the end leaves an empty segment, which keeps the trailing
                // slash: "/a/b/.." becomes "/a/" and not "/a".
                if (!slash) url.path.emplace_back();
            } else if (single_dot(seg)) {
                if (!slash) url.path.emplace_back();
            } else {
                url.path.push_back(seg);
            }
            seg.clear();
            if (!slash) break;
        } else {
            percent_encode_append(seg, c, EncodeSet::Path);
        }
    }
    if (at(p) == '?') {
        ++p;
        std::string q;
        for (; at(p) != kEof && at(p) != '#'; ++p) percent_encode_append(q, at(p), EncodeSet::SpecialQuery);
        url.query = std::move(q);
    }
    // The fragment runs to the end of the input, and a further "#" inside it stays unescaped, as
    // the Fragment set does not list it.
    if (at(p) == '#') {
        ++p;
        std::string f;
        for (; at(p) != kEof; ++p) percent_encode_append(f, at(p), EncodeSet::Fragment);
        url.fragment = std::move(f);
    }
    return url;
}

}  // namespace platform
