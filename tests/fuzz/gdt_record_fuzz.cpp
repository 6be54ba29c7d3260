// libFuzzer target for the GDT record reader of the hand-off trigger file
// (a file the practice software writes). Besides crashes and sanitizer
// findings it checks the reader's promises: a taken patient number is 1 to
// 20 letters or digits and stood in the record's patient line; a refusal is
// one of the known codes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "gdt_import/record.hpp"

namespace {
void require(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = gdt_import::patient_number_from_record(text);
    if (r) {
        const std::string& n = *r.value;
        require(!n.empty() && n.size() <= gdt_import::kMaxPatientNumber);
        for (char c : n) require((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
        char head[8];
        std::snprintf(head, sizeof head, "%03zu3000", n.size() + 9);
        require(text.find(std::string(head) + n + "\r\n") != std::string_view::npos);
    } else {
        const std::string& e = r.error;
        require(e == "gdt_file_invalid" || e == "gdt_version_unsupported" || e == "gdt_receiver_invalid" ||
                e == "gdt_sender_invalid" || e == "gdt_patient_number_invalid");
    }
    return 0;
}
