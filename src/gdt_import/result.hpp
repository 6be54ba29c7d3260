// Outcomes of the hand-off operations: a value or one error code. The codes
// are the plain texts the pages translate; nothing here throws.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace gdt_import {

template <typename T>
struct Result {
    std::optional<T> value;  // present on success
    std::string error;       // the code when value is absent

    static Result ok(T v) { return {std::move(v), {}}; }
    static Result fail(std::string e) { return {std::nullopt, std::move(e)}; }
    explicit operator bool() const { return value.has_value(); }
};

// Success or one error code.
struct Status {
    std::string error;  // empty: success

    static Status ok() { return {}; }
    static Status fail(std::string e) { return {std::move(e)}; }
    explicit operator bool() const { return error.empty(); }
};

}  // namespace gdt_import
