#include "gdt_import/record.hpp"

#include <array>
#include <optional>

namespace gdt_import {
namespace {

constexpr size_t kHeader = 7;  // LLL + FFFF

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool equal_ascii_nocase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i]))) return false;
    return true;
}

// "2.10", "02.10", "3.00", "03.50", "3.5": major 2 or 3, one or two minor digits.
bool supported_version(std::string_view v) {
    if (v.size() >= 2 && v[0] == '0') v.remove_prefix(1);
    if (v.size() < 3 || v.size() > 4) return false;
    if (v[0] != '2' && v[0] != '3') return false;
    return v[1] == '.' && all_digits(v.substr(2));
}

bool valid_patient_number(std::string_view n) {
    if (n.empty() || n.size() > kMaxPatientNumber) return false;
    for (char c : n) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
        if (!ok) return false;
    }
    return true;
}

// Record types that hand a patient to a device: master data, new
// examination, show examination data.
bool handoff_record_type(std::string_view t) { return t == "6301" || t == "6302" || t == "6311"; }

// The single-valued fields this reader looks at, each at most once.
enum Slot { kLength, kVersion, kReceiver, kSender, kPatient, kCharset, kSlots };

std::optional<Slot> slot_of(std::string_view field) {
    if (field == "8100") return kLength;
    if (field == "9218") return kVersion;
    if (field == "8315") return kReceiver;
    if (field == "8316") return kSender;
    if (field == "3000") return kPatient;
    if (field == "9206") return kCharset;
    return std::nullopt;
}

}  // namespace

Result<std::string> patient_number_from_record(std::string_view bytes) {
    const auto invalid = [] { return Result<std::string>::fail("gdt_file_invalid"); };
    // Files written by DOS-era tools may end with one end-of-file mark.
    if (!bytes.empty() && bytes.back() == '\x1a') bytes.remove_suffix(1);
    if (bytes.empty()) return invalid();

    std::array<std::optional<std::string_view>, kSlots> slots;
    bool first = true;
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (bytes.size() - pos < kHeader + 3) return invalid();
        std::string_view len_text = bytes.substr(pos, 3);
        if (!all_digits(len_text)) return invalid();
        size_t len = static_cast<size_t>((len_text[0] - '0') * 100 + (len_text[1] - '0') * 10 + (len_text[2] - '0'));
        // At least one byte of content; the line ends with CR LF.
        if (len < kHeader + 3 || len > bytes.size() - pos) return invalid();
        std::string_view line = bytes.substr(pos, len);
        if (line.substr(len - 2) != "\r\n") return invalid();
        std::string_view field = line.substr(3, 4);
        if (!all_digits(field)) return invalid();
        std::string_view content = line.substr(kHeader, len - kHeader - 2);
        for (char c : content)
            if (c == '\r' || c == '\n' || c == '\0') return invalid();

        if (first) {
            if (field != "8000" || !handoff_record_type(content)) return invalid();
            first = false;
        } else if (field == "8000") {
            return invalid();  // a second record in one file
        } else if (auto slot = slot_of(field)) {
            if (slots[*slot]) return invalid();
            slots[*slot] = content;
        }
        pos += len;
    }

    if (slots[kLength]) {
        // The record length, when given, covers the whole record: a file
        // still being written fails here and is read again.
        std::string_view l = *slots[kLength];
        if (!all_digits(l) || l.size() > 6) return invalid();
        if (std::stoul(std::string(l)) != bytes.size()) return invalid();
    }
    if (slots[kCharset]) {
        std::string_view cs = *slots[kCharset];
        if (cs != "1" && cs != "2" && cs != "3") return invalid();
    }
    if (!slots[kVersion] || !supported_version(*slots[kVersion]))
        return Result<std::string>::fail("gdt_version_unsupported");
    if (!slots[kReceiver] || !equal_ascii_nocase(*slots[kReceiver], kGdtReceiverId))
        return Result<std::string>::fail("gdt_receiver_invalid");
    if (!slots[kSender] || !equal_ascii_nocase(*slots[kSender], kGdtSenderId))
        return Result<std::string>::fail("gdt_sender_invalid");
    if (!slots[kPatient] || !valid_patient_number(*slots[kPatient]))
        return Result<std::string>::fail("gdt_patient_number_invalid");
    return Result<std::string>::ok(std::string(*slots[kPatient]));
}

}  // namespace gdt_import
