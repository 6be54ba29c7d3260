// URL parsing by the WHATWG URL standard, for the special schemes that name
// a network host (http, https, ws, wss, ftp). Other schemes (file, mailto,
// custom ones) are refused: nothing here needs them, and a parser that does
// less is easier to keep exact.
//
// The result is what a browser's URL object reports for the same text, so
// rules written against "the host as the URL parser gives it" mean the same
// here as in the pages. Internationalised names go through UTS #46 (ICU)
// with the standard's options; IPv4 accepts the standard's shorthand forms
// (hex, octal, fewer parts) and answers dotted decimal; IPv6 is compressed
// and bracketed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct Url {
    std::string scheme;    // lower case, without ":"
    std::string username;  // percent-encoded; empty when none
    std::string password;  // percent-encoded; empty when none
    std::string host;      // serialised: lower-case ASCII / punycode, dotted IPv4, "[v6]"
    std::optional<uint16_t> port;  // none when absent or the scheme's default
    std::vector<std::string> path; // segments, percent-encoded
    std::optional<std::string> query;     // none differs from "" ("http://a/?" has "")
    std::optional<std::string> fragment;  // likewise

    std::string pathname() const;  // "/" + segments joined by "/"
    std::string href() const;
};

// Parses an absolute URL (no base). Input must be valid UTF-8; anything the
// standard calls a failure, and any scheme other than the special network
// ones, answers nullopt.
std::optional<Url> parse_url(std::string_view input);

// The standard's host parser for special URLs (percent-decoding, domain to
// ASCII, forbidden code points, IPv4 and bracketed IPv6): the serialised
// host, or nullopt on failure.
std::optional<std::string> parse_special_host(std::string_view input);

// The standard's IPv4 parser on a host (decimal, 0x-hex and 0-octal parts,
// one to four of them, a final dot allowed): the address, or nullopt when the
// host is no IPv4 address.
std::optional<uint32_t> ipv4_address(std::string_view host);

// Strict UTF-8 (no overlong forms, surrogates or values past U+10FFFF) to
// code points; nullopt when the bytes are not UTF-8.
std::optional<std::u32string> utf8_decode(std::string_view bytes);

// Appends the UTF-8 form of one Unicode scalar value.
void utf8_append(std::string& out, char32_t cp);

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string_view s);

// Compares ignoring ASCII case (same byte length required).
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace platform
