// JSON helpers on nlohmann-json.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Generic (sorted) value to an ordered one; keeps the sorted key order.
nlohmann::ordered_json to_ordered(const nlohmann::json& j);

// Strict parse: one JSON text, no duplicate object keys (at any depth), no
// trailing data. Answers nullopt on any fault.
std::optional<nlohmann::json> parse_strict(std::string_view text);

// Same, keeping object keys in document order.
std::optional<nlohmann::ordered_json> parse_strict_ordered(std::string_view text);

// Compact JSON text of a value that may hold a secret (a password, a session
// id). dump() grows its text step by step and leaves each outgrown buffer in
// freed memory as it is; this writes into a buffer that is wiped whenever it
// grows or goes away, so the one copy left is the answer (the caller wipes
// it). Throws like dump() on text that is not UTF-8.
std::string dump_secret(const nlohmann::ordered_json& j);

}  // namespace platform
