// Whether a PDF may be written to the user's disk: the practice's accepted
// AVV (downloaded by the page, handed in as base64 with its SHA-256) and the
// embedded contract documents go through one validation before any save.
// A valid PDF is then saved where the user chooses in the native save
// dialog, as a new file: an existing file is never replaced.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/command.hpp"
#include "shell/dispatcher.hpp"
#include "platform/crypto.hpp"
#include "platform/result.hpp"

namespace avv_download {

// The padded base64 length of 32 MiB (4 × ⌈33,554,432 ÷ 3⌉), and 32 MiB.
inline constexpr size_t kMaxBase64Chars = 44'739'244;
inline constexpr size_t kMaxPdfBytes = 33'554'432;

using platform::Result;

struct ValidatedPdf {
    platform::Bytes bytes;
    platform::Bytes digest;  // SHA-256, 32 bytes
};

// The answer of both save commands; keys in this order.
struct SaveResult {
    bool saved = false;
    std::optional<std::string> file_name;  // null when nothing was written
    nlohmann::ordered_json to_json() const;
};

// 64 characters of 0-9, a-f, A-F.
bool is_sha256_hex(std::string_view text);

// The checks in order, the first failing one decides: text length
// ("avv_pdf_too_large"), hash shape, strict decode ("avv_pdf_invalid"),
// decoded size ("avv_pdf_too_large"), "%PDF-" prefix and canonical
// re-encoding ("avv_pdf_invalid"), digest ("avv_pdf_hash_mismatch").
Result<ValidatedPdf> validate_pdf(std::string_view base64, std::string_view sha256);

// The name the dialog offers for the practice's AVV.
inline constexpr std::string_view kAvvFileName = "Velquaris-AVV.pdf";

// Asks where to save a file offered under default_name: the chosen path, or
// nullopt when the user cancelled. Blocks the calling worker meanwhile.
using DestinationAsker = std::function<std::optional<std::string>(std::string_view default_name)>;

// Replaces the native dialog (tests drive the saves with it); an empty
// function puts the dialog back.
void set_destination_asker(DestinationAsker ask);

// Writes bytes as a new file at the absolute path. The bytes go to a
// temporary file beside the destination, are flushed to disk, and the file
// is then moved into place by a rename that refuses to replace (or a hard
// link where the file system has no such rename), so a file that appears at
// the path meanwhile is kept too. before_move runs between the two steps
// (tests use it to race the move). Answers the written file's name;
// "avv_destination_exists" when the path is taken, "avv_write_failed" for
// any other failure; nothing is left behind on failure.
Result<std::string> write_new_file(const std::string& path, std::string_view bytes,
                                   const std::function<void()>& before_move = {});

// validate_pdf, then the dialog offering kAvvFileName, then write_new_file.
// A cancelled dialog answers saved false with no file name.
Result<SaveResult> save_with_dialog(std::string_view base64, std::string_view sha256);

// An embedded contract document by its short name ("avv", "terms",
// "avv-1.2", "terms-1.1", "terms-1.2", else "contract_not_available"), held
// to the same validation as a downloaded PDF, and saved like it under the
// default name «name».pdf.
Result<SaveResult> save_contract_bytes(std::string_view bytes, std::string_view name);

// Runs one save step as a command body: its SaveResult or its error, and
// `failure` when the step throws (memory exhausted, or any other fault).
platform::CommandResult run_save(const std::function<Result<SaveResult>()>& step, std::string_view failure);

// Command `save_avv_pdf` (a task on the worker pool).
platform::CommandResult save_avv_pdf(const std::string& base64, const std::string& sha256);

// The rows of this module's page commands for the application's table.
shell::CommandRows command_rows();

}  // namespace avv_download
