// The start-up update status that the pages read through desktop_status and
// the update task writes while it checks, downloads and installs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "platform/guarded.hpp"

namespace shell {

struct UpdateStatus {
    std::string phase = "checking";
    std::string message = "Velquaris prüft auf Updates …";
    std::string version = "0.1.0";
    std::string platform = "linux";
    uint64_t downloaded = 0;
    std::optional<uint64_t> total;
};

// Keys in declared order: phase, message, version, platform, downloaded, total.
nlohmann::ordered_json to_json(const UpdateStatus& s);

// Managed state of the normal start: one lock around one UpdateStatus.
// Writers take the lock for each change and skip the write when it is
// poisoned: update_status.with([](UpdateStatus& s) { s.phase = ...; });
struct DesktopState {
    platform::Guarded<UpdateStatus> update_status;
};

}  // namespace shell
