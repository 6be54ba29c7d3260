// The GDT record of a hand-off trigger file: lines "LLLFFFF<content>CR LF",
// LLL the line's whole length in bytes, FFFF the field id. Only the patient
// number leaves this reader; nothing else of the record is kept.
#pragma once

#include <string>
#include <string_view>

#include "gdt_import/result.hpp"

namespace gdt_import {

// The GDT ids of the hand-off: the practice software sends as "ZANTO" and
// addresses this client as "KELVO" (compared without regard to ASCII case).
inline constexpr std::string_view kGdtReceiverId = "KELVO";
inline constexpr std::string_view kGdtSenderId = "ZANTO";

// Largest patient number taken over (bytes of A-Z, a-z, 0-9).
inline constexpr size_t kMaxPatientNumber = 20;

// Parses and checks one record; answers the patient number or one of
// "gdt_file_invalid" (not a single well-formed record of a hand-off type),
// "gdt_version_unsupported", "gdt_receiver_invalid", "gdt_sender_invalid",
// "gdt_patient_number_invalid".
Result<std::string> patient_number_from_record(std::string_view bytes);

}  // namespace gdt_import
