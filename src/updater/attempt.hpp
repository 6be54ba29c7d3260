// update-attempt.json: the record of the last update attempt, which keeps a
// failed version from being tried again automatically for 24 hours.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

inline constexpr const char* kAttemptFile = "update-attempt.json";
// An attempt blocks the same version for this many seconds after it began.
inline constexpr int64_t kDeferralSeconds = 86'399;

// True when the record (the file's content; nullopt when it could not be
// read) names the offered version and began at most 86,399 s before now.
bool attempt_defers(const std::optional<std::string>& content, std::string_view offered_version, int64_t now);

// {"time":<now>,"version":"<v>"}: compact, keys sorted.
std::string attempt_record(int64_t now, std::string_view version);

// File operations in the configuration directory; failures are ignored by
// the caller (they never stop an update).
std::optional<std::string> read_attempt(const std::filesystem::path& config_dir);
bool write_attempt(const std::filesystem::path& config_dir, int64_t now, std::string_view version);
void remove_attempt(const std::filesystem::path& config_dir);

}  // namespace updater
