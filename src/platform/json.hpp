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

}  // namespace platform
