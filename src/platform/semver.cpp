/*
 * Parses version text into a SemVer and orders two of them. parse_semver peels the text from the
 * right: first the build part after "+", then the pre-release after "-", and what remains must be
 * three dotted numbers. The helpers hold the grammar rules, and a breach of one makes the whole
 * parse fail. compare_semver relies on the parsed form, because it orders numeric identifiers as
 * text.
 */
#include "platform/semver.hpp"

#include <charconv>

namespace platform {
namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Zero itself passes, but "01" does not. A value above the 64-bit range, such as
// 18446744073709551616, makes from_chars report an error and is refused instead of wrapping.
std::optional<uint64_t> numeric(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

std::optional<std::vector<std::string>> identifiers(std::string_view s, bool numeric_rule) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t dot = s.find('.', start);
        std::string_view part = s.substr(start, dot == std::string_view::npos ? s.size() - start : dot - start);
        // Catches an empty list, a doubled dot and a trailing dot: after "a." the next search
        // starts at the end of s and yields an empty part.
        if (part.empty()) return std::nullopt;
        for (char c : part)
            if (!is_ident_char(c)) return std::nullopt;
        if (numeric_rule && is_digits(part) && part.size() > 1 && part[0] == '0') return std::nullopt;
        out.emplace_back(part);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

}  // namespace

std::string SemVer::core() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view rest = text;
    // "+" must be cut before "-" is searched, since build metadata may contain hyphens:
    // "1.0.0+a-b" has no pre-release.
    if (auto plus = rest.find('+'); plus != std::string_view::npos) {
        auto build = rest.substr(plus + 1);
        if (!identifiers(build, false)) return std::nullopt;
        v.build = std::string(build);
        rest = rest.substr(0, plus);
    }
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        auto pre = identifiers(rest.substr(dash + 1), true);
        if (!pre) return std::nullopt;
        v.pre = std::move(*pre);
        rest = rest.substr(0, dash);
    }
    size_t d1 = rest.find('.');
    if (d1 == std::string_view::npos) return std::nullopt;
    size_t d2 = rest.find('.', d1 + 1);
    if (d2 == std::string_view::npos || rest.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
    auto ma = numeric(rest.substr(0, d1));
    auto mi = numeric(rest.substr(d1 + 1, d2 - d1 - 1));
    auto pa = numeric(rest.substr(d2 + 1));
    if (!ma || !mi || !pa) return std::nullopt;
    v.major = *ma;
    v.minor = *mi;
    v.patch = *pa;
    return v;
}

int compare_semver(const SemVer& a, const SemVer& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // With equal cores, a release ranks above its pre-releases, so 1.0.0 comes after 1.0.0-rc.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
        const auto& x = a.pre[i];
        const auto& y = b.pre[i];
        bool xn = is_digits(x), yn = is_digits(y);
        if (xn && yn) {
            // Without leading zeros the longer number is the larger, so "9" sorts before "10" and
            // digit strings of any length compare without overflow.
            if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;
            if (x != y) return x < y ? -1 : 1;
        } else if (xn != yn) {
            return xn ? -1 : 1;
        } else if (x != y) {
            return x < y ? -1 : 1;
        }
    }
    if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
    return 0;
}

}  // namespace platform
