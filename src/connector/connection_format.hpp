// The stored byte form of a Connection: compact JSON, keys in field order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "connector/connection.hpp"

namespace connection_format {

inline constexpr size_t kMaxRawSecret = 2560;   // accepted on reading
inline constexpr size_t kMaxStoredJson = 2500;  // written

// The text of the JSON object the raw secret holds (UTF-8, or UTF-16LE as
// some writers produce), or nothing.
std::optional<std::string> decode_connection_bytes(std::string_view bytes);

// The record from the decoded text: "endpoint" and "token" strings,
// optional "ca_pem" string and "enrolled_device" boolean; other keys are
// ignored; a duplicate key or a wrong type makes it invalid.
std::optional<connector::Connection> parse_connection(std::string_view text);

// Compact JSON in field order; nothing when it cannot be written (text that
// is not UTF-8).
std::optional<std::string> encode_connection(const connector::Connection& c);

}  // namespace connection_format
