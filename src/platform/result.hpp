// The one "value or error text" of the native code, in the manner of a small
// expected type: `value` is present on success, `error` holds the code or
// German sentence otherwise. Nothing here throws; callers test the result
// before they read the value.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

template <typename T>
struct Result {
    std::optional<T> value;  // present on success
    std::string error;       // the code or sentence when value is absent

    static Result ok(T v) { return {std::move(v), {}}; }
    static Result fail(std::string_view e) { return {std::nullopt, std::string(e)}; }
    bool ok() const { return value.has_value(); }
    explicit operator bool() const { return ok(); }
};

// Success or one error text (empty on success).
struct Status {
    std::string error;

    static Status ok() { return {}; }
    static Status fail(std::string_view e) { return {std::string(e)}; }
    explicit operator bool() const { return error.empty(); }
};

}  // namespace platform
