// The engine's result type: a value or one "linux_desktop_" error code.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace linux_desktop {

struct Error {
    std::string code;
};

struct Unit {};

template <typename T = Unit>
class Result {
public:
    Result() requires std::is_same_v<T, Unit> : value_(Unit{}) {}
    Result(T value) : value_(std::move(value)) {}
    Result(Error error) : error_(std::move(error.code)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return *value_; }
    T& value() & { return *value_; }
    T&& value() && { return std::move(*value_); }
    const T& operator*() const& { return *value_; }
    T& operator*() & { return *value_; }
    const T* operator->() const { return &*value_; }
    T* operator->() { return &*value_; }
    const std::string& error() const { return error_; }
    // The error as an Error, to hand on from a function of another result type.
    Error fail() const { return Error{error_}; }

private:
    std::optional<T> value_;
    std::string error_;
};

using Status = Result<Unit>;

inline Error err(const char* suffix) { return Error{std::string("linux_desktop_") + suffix}; }

}  // namespace linux_desktop
