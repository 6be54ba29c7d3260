// Process-wide state behind a mutex that turns "poisoned" when an exception
// leaves a critical section. A poisoned lock never ends the process: callers
// get std::nullopt / false and answer with their fixed "lock unusable" text.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace platform {

// A mutex that guards no data of its own but serialises access to something
// outside the process (an entry of the secret store). It poisons like
// Guarded: an exception leaving fn makes every later with() answer nullopt.
class Lock {
public:
    Lock() = default;
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

    // Runs fn() under the lock. Answers nullopt when the lock is poisoned
    // (before or by this call). fn's result is returned; void becomes bool.
    template <typename Fn>
    auto with(Fn&& fn) -> std::optional<
        std::conditional_t<std::is_void_v<std::invoke_result_t<Fn>>, bool, std::invoke_result_t<Fn>>> {
        std::lock_guard<std::mutex> lock(mutex_);
        if (poisoned_.load()) return std::nullopt;
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<Fn>>) {
                fn();
                return true;
            } else {
                return fn();
            }
        } catch (...) {
            poisoned_.store(true);
            return std::nullopt;
        }
    }

    // Non-blocking variant: nullopt when busy or poisoned; `busy` tells which.
    template <typename Fn>
    auto try_with(Fn&& fn, bool* busy) -> decltype(this->with(std::forward<Fn>(fn))) {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            if (busy) *busy = true;
            return std::nullopt;
        }
        if (busy) *busy = false;
        lock.unlock();
        return with(std::forward<Fn>(fn));
    }

    bool poisoned() const { return poisoned_.load(); }

    // Test hook: poison the lock as a panicking critical section would.
    void poison_for_test() {
        std::lock_guard<std::mutex> lock(mutex_);
        poisoned_.store(true);
    }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
};

// A value behind a Lock.
template <typename T>
class Guarded {
public:
    Guarded() = default;
    explicit Guarded(T value) : value_(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    // Runs fn(T&) under the lock; nullopt when it is poisoned. fn's result
    // is returned; void becomes bool.
    template <typename Fn>
    auto with(Fn&& fn) {
        return lock_.with([&]() -> decltype(auto) { return fn(value_); });
    }

    // Non-blocking variant: nullopt when busy or poisoned; `busy` tells which.
    template <typename Fn>
    auto try_with(Fn&& fn, bool* busy) {
        return lock_.try_with([&]() -> decltype(auto) { return fn(value_); }, busy);
    }

    bool poisoned() const { return lock_.poisoned(); }
    void poison_for_test() { lock_.poison_for_test(); }

private:
    Lock lock_;
    T value_{};
};

}  // namespace platform
