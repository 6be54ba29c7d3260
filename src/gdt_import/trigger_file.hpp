// The trigger file of a hand-off: where it lives on this platform, its
// checked read, and its removal once the page has taken the hand-off over.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "gdt_import/result.hpp"

namespace gdt_import {

// The fixed trigger path the practice software writes and names.
inline constexpr const char* kTriggerPath = "C:\\GDT\\kelvo.gdt";

// The trigger path test of the launcher and the intake: "/" read as "\",
// 16 bytes, equal to the fixed trigger path ignoring ASCII case.
bool is_trigger_path(const std::string& path);

// Largest trigger file read, in bytes; a larger one is no hand-off.
inline constexpr off_t kMaxTriggerFileSize = 65536;
// A trigger file older than this is stale (exactly 120 s still counts).
inline constexpr std::chrono::seconds kTriggerMaxAge{120};

// An opened trigger file: the descriptors of its folder and of the file,
// and what it was when read. Held from a successful read until the hand-off
// is consumed, so clean-up removes that file and no other.
class TriggerFile {
public:
    TriggerFile(int dir_fd, int fd, std::string name, const struct stat& st);
    ~TriggerFile();
    TriggerFile(const TriggerFile&) = delete;
    TriggerFile& operator=(const TriggerFile&) = delete;

    // True while the name in the folder still denotes the file read,
    // unchanged in size and modification time.
    bool still_same(const struct stat& now) const;

private:
    friend Status cleanup(TriggerFile& file);
    int dir_fd_;
    int fd_;
    std::string name_;
    dev_t dev_;
    ino_t ino_;
    off_t size_;
    struct timespec mtime_;
};

struct TriggerRead {
    std::string patient;                // the patient number of the record
    std::unique_ptr<TriggerFile> file;  // held open until consumed
};

// The Windows trigger path "C:\GDT\kelvo.gdt" on this platform: the C:
// drive of the user's Wine prefix, $HOME/.wine/drive_c/GDT/kelvo.gdt.
// Empty when the home folder cannot be determined.
std::string trigger_file_path();

// One checked read of the trigger file at path. Errors: "gdt_file_unavailable"
// (no such regular file of 1 to 65,536 bytes below a real folder, a symbolic
// link, unreadable, modified in the future), "gdt_file_expired" (modified more
// than 120 s ago), "gdt_file_changed" (replaced or rewritten while read), and
// the record codes of patient_number_from_record.
Result<TriggerRead> read_file(const std::string& path,
                              std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Removes a consumed trigger file, only if its name still denotes the file
// that was read: "gdt_file_changed" when it was replaced, rewritten or
// removed meanwhile, "gdt_cleanup_failed" when it cannot be removed.
Status cleanup(TriggerFile& file);

}  // namespace gdt_import
