/*
 * Stores when an update to which version was last attempted, and decides from that record whether
 * the same version has to wait. attempt_defers() works on text already read and a time passed in,
 * so it touches neither disk nor clock. Content that is absent, malformed or about another version
 * never defers.
 */
#include "updater/attempt.hpp"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/json.hpp"

namespace updater {

bool attempt_defers(const std::optional<std::string>& content, std::string_view offered, int64_t now) {
    if (!content) return false;
    auto doc = platform::parse_strict(*content);
    if (!doc || !doc->is_object()) return false;
    auto version = doc->find("version");
    if (version == doc->end() || !version->is_string() || version->get<std::string>() != offered) return false;
    // A missing or unusable start time counts as the epoch: no deferral.
    int64_t elapsed = now;
    auto time = doc->find("time");
    if (time != doc->end()) {
        std::optional<uint64_t> began;
        if (time->is_number_unsigned())
            began = time->get<uint64_t>();
        else if (time->is_number_integer() && time->get<int64_t>() >= 0)
            began = static_cast<uint64_t>(time->get<int64_t>());
        // A start time in the future, as after the clock was set back, counts as zero seconds
        // elapsed and defers.
        if (began) elapsed = *began > static_cast<uint64_t>(now) ? 0 : now - static_cast<int64_t>(*began);
    }
    // Begun at 1000, an attempt still defers at 87399 (86399 s elapsed) but no longer at 87400.
    return elapsed <= kDeferralSeconds;
}

std::string attempt_record(int64_t now, std::string_view version) {
    nlohmann::json record;  // sorted keys: time, version
    record["time"] = now;
    record["version"] = std::string(version);
    return record.dump();
}

std::optional<std::string> read_attempt(const std::filesystem::path& config_dir) {
    std::ifstream in(config_dir / kAttemptFile, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), {});
    if (in.bad()) return std::nullopt;
    return content;
}

bool write_attempt(const std::filesystem::path& config_dir, int64_t now, std::string_view version) {
    std::error_code ec;
    // The error is not examined: without the directory the stream fails to open, and the final
    // flush then reports false.
    std::filesystem::create_directories(config_dir, ec);
    std::ofstream out(config_dir / kAttemptFile, std::ios::binary | std::ios::trunc);
    out << attempt_record(now, version);
    return static_cast<bool>(out.flush());
}

void remove_attempt(const std::filesystem::path& config_dir) {
    std::error_code ec;
    std::filesystem::remove(config_dir / kAttemptFile, ec);
}

}  // namespace updater
