// Semantic versions (semver.org 2.0.0): parsing and precedence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre;  // pre-release identifiers, empty for a release
    std::string build;             // build metadata, ignored for precedence

    std::string core() const;  // "major.minor.patch"
};

// Strict parse: no leading "v", no leading zeros, no blanks.
std::optional<SemVer> parse_semver(std::string_view text);

// <0, 0, >0 by semver precedence (build metadata ignored).
int compare_semver(const SemVer& a, const SemVer& b);

}  // namespace platform
