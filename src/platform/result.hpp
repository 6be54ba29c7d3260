// The one "value or error text" of the native code, in the manner of a small
// expected type: `value` is present on success, `error` holds the code or
// German sentence otherwise. Nothing here throws; callers test the result
// before they read the value.
//
// A function returns its value or a platform::Error directly; a failure of
// another result type is handed on with `failure()`:
//   Result<Marker> read() { auto t = text(p); if (!t) return t.failure(); return parse(*t); }
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform {

// A failure on its way to a result of any type.
struct Error {
    explicit Error(std::string_view t) : text(t) {}
    std::string text;
};

template <typename T>
struct Result {
    std::optional<T> value;  // present on success
    std::string error;       // the code or sentence when value is absent

    Result() = default;
    Result(T v) : value(std::move(v)) {}
    // A text is an error, never a value, unless the value is a string: a
    // Result<json> built from a sentence must not turn it into a reply.
    template <typename U>
        requires(!std::is_same_v<T, std::string> &&
                 (std::is_same_v<std::decay_t<U>, std::string> || std::is_same_v<std::decay_t<U>, std::string_view> ||
                  std::is_same_v<std::decay_t<U>, const char*>))
    Result(U) = delete;
    Result(Error e) : error(std::move(e.text)) {}

    static Result ok(T v) { return Result(std::move(v)); }
    static Result fail(std::string_view e) { return Result(Error(e)); }
    bool ok() const { return value.has_value(); }
    explicit operator bool() const { return ok(); }

    T& operator*() & { return *value; }
    const T& operator*() const& { return *value; }
    T&& operator*() && { return std::move(*value); }
    T* operator->() { return &*value; }
    const T* operator->() const { return &*value; }

    // The error, to hand on from a function of another result type.
    Error failure() const { return Error{error}; }
};

// Success (the default) or one error text.
struct Status {
    std::string error;

    Status() = default;
    Status(Error e) : error(std::move(e.text)) {}

    static Status fail(std::string_view e) { return Status(Error(e)); }
    bool ok() const { return error.empty(); }
    explicit operator bool() const { return ok(); }
    Error failure() const { return Error{error}; }
};

}  // namespace platform
