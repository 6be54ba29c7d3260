// The native commands of the patient hand-off that talk to the connector:
// which patient is open in Zanto at this workstation (checked against a
// pending GDT hand-off), taking a verified hand-off over, and registering
// this client as the program Zanto starts for a hand-off.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "connector/binding.hpp"
#include "connector/gateway.hpp"
#include "gdt_import/queue.hpp"
#include "platform/command.hpp"
#include "station/station.hpp"

namespace connector {

inline constexpr const char* kPatientContextPath = "/v1/zanto/patient-context";
inline constexpr const char* kGdtLaunchPath = "/v1/zanto/gdt/launch";

// What the hand-off commands use of the rest of the module; the command
// table passes the real ones, tests their own.
struct HandoffDeps {
    std::function<Binding(std::string_view group)> binding;
    std::function<station::Stations()> stations;
    std::function<GatewayReply(const std::string& path, const nlohmann::ordered_json& body)> post;
    // The group of the signed-in session; nullopt outer: lock unusable.
    std::function<std::optional<std::optional<std::string>>()> session_group;
    // The program file as the system names it, or nothing.
    std::function<std::optional<std::string>()> program_path;
    gdt_import::Queue* queue = &gdt_import::QUEUE;
};

// The real readers: the stored connection, the Zanto session and this
// workstation's station, the gateway, the running program and the queue.
HandoffDeps handoff_deps();

// The page commands (patient_context, consume_gdt_import,
// configure_gdt_launch) on the real readers.
platform::CommandResult patient_context(const std::string& group_id,
                                        const std::optional<std::string>& mail_patient_id);
platform::CommandResult consume_gdt_import(const std::string& group_id, uint64_t revision);
platform::CommandResult configure_gdt_launch();

// 1 to 128 bytes of A-Z, a-z, 0-9 and "_".
bool valid_group_id(std::string_view s);

platform::CommandResult patient_context_with(const HandoffDeps& deps, const std::string& group_id,
                                             const std::optional<std::string>& mail_patient_id);
platform::CommandResult consume_gdt_import_with(const HandoffDeps& deps, const std::string& group_id,
                                                uint64_t revision);
platform::CommandResult configure_gdt_launch_with(const HandoffDeps& deps);

// The patient number the connector confirmed: none unless "available" is
// true; then "source" must be "gdt_patient_number" ("gdt_connector_update_required").
gdt_import::Result<std::optional<std::string>> gdt_confirmed_number(const nlohmann::json& reply);
// A mail patient's context must be the reply's one patient selection.
gdt_import::Status check_mail_patient_context(const nlohmann::json& reply, const std::string& mail_patient_id);
// The queue must be settled for the binding at revision `rev`.
gdt_import::Status require_mail_dispatch_ticket(const gdt_import::Binding& binding, uint64_t rev,
                                                gdt_import::Queue& q = gdt_import::QUEUE);

// The program to register: the AppImage file when running as one (the
// executable itself lies in a temporary mount), else the executable.
std::optional<std::string> launch_program_path(const std::optional<std::string>& appimage);

}  // namespace connector
