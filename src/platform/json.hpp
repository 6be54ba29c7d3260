// JSON helpers on nlohmann-json.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Generic (sorted) value to an ordered one; keeps the sorted key order.
// Linear in the entries: an object of n keys costs n entry copies, never
// a search per key.
nlohmann::ordered_json to_ordered(const nlohmann::json& j);

// How deep arrays and objects may nest in any JSON that comes from outside
// (connector replies, the update feed, the stored connection, page calls).
// Converting and writing a value recurses once per level, so this bound,
// far below what a worker thread's stack holds, is what keeps a hostile
// reply from ending the process. Real documents stay below 20.
inline constexpr size_t kMaxJsonDepth = 256;

// Strict parse: one JSON text, no duplicate object keys (at any depth),
// nesting within kMaxJsonDepth, no trailing data. Answers nullopt on any
// fault.
std::optional<nlohmann::json> parse_strict(std::string_view text);

// Same, keeping object keys in document order.
std::optional<nlohmann::ordered_json> parse_strict_ordered(std::string_view text);

// One JSON text nested within kMaxJsonDepth, no trailing data; a key given
// twice keeps its last value. Answers nullopt on any fault.
std::optional<nlohmann::json> parse_bounded(std::string_view text);
std::optional<nlohmann::ordered_json> parse_bounded_ordered(std::string_view text);

// Compact JSON text of a value that may hold a secret (a password, a session
// id). dump() grows its text step by step and leaves each outgrown buffer in
// freed memory as it is; this writes into a buffer that is wiped whenever it
// grows or goes away, so the one copy left is the answer (the caller wipes
// it). Throws like dump() on text that is not UTF-8.
std::string dump_secret(const nlohmann::ordered_json& j);

}  // namespace platform
