// The taskbar hint's native side: one marker file that records that the
// hint was answered. This platform cannot pin: the pin state is undetermined
// and pinning is never requestable.
#pragma once

#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/command.hpp"

namespace taskbar {

inline constexpr const char* kMarkerName = "taskbar-hint-v1.seen";

struct TaskbarStatus {
    std::optional<bool> pinned;  // null: undetermined
    bool can_request = false;
    bool dismissed = false;
    nlohmann::ordered_json to_json() const;
};

// Set while a taskbar_pin runs.
extern std::atomic<bool> REQUEST_PENDING;

// Creates the marker once (content "1\n"); an existing one counts as done.
bool remember(const std::string& marker);

// `dir` is the application configuration directory, absent when it cannot be
// determined.
platform::CommandResult taskbar_status(std::string_view window, const std::optional<std::string>& dir);
platform::CommandResult taskbar_pin(std::string_view window, const std::optional<std::string>& dir);
platform::CommandResult taskbar_dismiss(std::string_view window, const std::optional<std::string>& dir);

}  // namespace taskbar
