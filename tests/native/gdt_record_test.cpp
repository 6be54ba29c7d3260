#include <gtest/gtest.h>

#include <random>

#include "gdt_fixture.hpp"
#include "gdt_import/record.hpp"

namespace gdt_record_test {

using gdt_import::patient_number_from_record;
using namespace gdtfixture;

namespace {

Fields with(Fields f, const std::string& field, const std::string& content) {
    for (auto& [id, c] : f)
        if (id == field) {
            c = content;
            return f;
        }
    f.emplace_back(field, content);
    return f;
}

Fields without(Fields f, const std::string& field) {
    Fields out;
    for (auto& p : f)
        if (p.first != field) out.push_back(p);
    return out;
}

struct RecordCase {
    const char* name;
    std::string bytes;
    const char* want;  // patient number, or the error code
    bool ok;
};

std::vector<RecordCase> record_cases() {
    const Fields base = handoff_fields("12345");
    const std::string rec = record(base);
    std::vector<RecordCase> cases = {
        {"plain", rec, "12345", true},
        {"record_types_6301", record(with(base, "8000", "6301")), "12345", true},
        {"record_types_6311", record(with(base, "8000", "6311")), "12345", true},
        {"version_3_00", record(with(base, "9218", "3.00")), "12345", true},
        {"version_03_5", record(with(base, "9218", "03.5")), "12345", true},
        {"ids_other_case", record(with(with(base, "8315", "kelvo"), "8316", "Zanto")), "12345", true},
        {"no_charset", record(without(base, "9206")), "12345", true},
        {"dos_eof_mark", rec + "\x1a", "12345", true},
        {"alnum_patient", record(with(base, "3000", "A7b9")), "A7b9", true},
        {"twenty_byte_patient", record(with(base, "3000", std::string(20, '9'))), "99999999999999999999", true},

        {"empty", "", "gdt_file_invalid", false},
        {"lf_only", [&] {
             std::string s = rec;
             for (size_t p; (p = s.find("\r\n")) != std::string::npos;) s.erase(p, 1);
             return s;
         }(), "gdt_file_invalid", false},
        {"truncated_last_line", rec.substr(0, rec.size() - 3), "gdt_file_invalid", false},
        {"trailing_garbage", rec + "x", "gdt_file_invalid", false},
        {"length_too_long", "099" + rec.substr(3), "gdt_file_invalid", false},
        {"length_not_digits", "01x" + rec.substr(3), "gdt_file_invalid", false},
        {"field_not_digits", line("80a0", "6302") + rec.substr(line("8000", "6302").size()), "gdt_file_invalid", false},
        {"empty_content_line", rec + "0093000\r\n", "gdt_file_invalid", false},
        {"nul_in_content", record(with(base, "3101", std::string("Mus\0ter", 7))), "gdt_file_invalid", false},
        {"cr_in_content", record(with(base, "3101", "Mus\rter")), "gdt_file_invalid", false},
        {"not_starting_with_8000", record(without(base, "8000")) + line("8000", "6302"), "gdt_file_invalid", false},
        {"other_record_type", record(with(base, "8000", "6310")), "gdt_file_invalid", false},
        {"two_records", rec + rec, "gdt_file_invalid", false},
        {"duplicate_patient", rec + line("3000", "99"), "gdt_file_invalid", false},
        {"bad_charset", record(with(base, "9206", "4")), "gdt_file_invalid", false},
        {"record_length_wrong", record(with(base, "8100", "00001")), "gdt_file_invalid", false},

        {"no_version", record(without(base, "9218")), "gdt_version_unsupported", false},
        {"version_1", record(with(base, "9218", "01.00")), "gdt_version_unsupported", false},
        {"version_words", record(with(base, "9218", "2.1a")), "gdt_version_unsupported", false},
        {"no_receiver", record(without(base, "8315")), "gdt_receiver_invalid", false},
        {"other_receiver", record(with(base, "8315", "OTHER")), "gdt_receiver_invalid", false},
        {"no_sender", record(without(base, "8316")), "gdt_sender_invalid", false},
        {"other_sender", record(with(base, "8316", "KELVO")), "gdt_sender_invalid", false},
        {"no_patient", record(without(base, "3000")), "gdt_patient_number_invalid", false},
        {"patient_blank", record(with(base, "3000", "12 45")), "gdt_patient_number_invalid", false},
        {"patient_umlaut", record(with(base, "3000", "12\xe4")), "gdt_patient_number_invalid", false},
        {"patient_21_bytes", record(with(base, "3000", std::string(21, '1'))), "gdt_patient_number_invalid", false},
    };
    // A correct record length field (the record's whole size) is accepted.
    Fields sized = base;
    sized.insert(sized.begin() + 1, {"8100", "00000"});
    std::string probe = record(sized);
    char len[6];
    std::snprintf(len, sizeof len, "%05zu", probe.size());
    sized[1].second = len;
    cases.push_back({"record_length_right", record(sized), "12345", true});
    return cases;
}

TEST(GdtRecord, TableOfRecords) {
    for (const RecordCase& c : record_cases()) {
        auto r = patient_number_from_record(c.bytes);
        if (c.ok) {
            ASSERT_TRUE(r) << c.name << ": " << r.error;
            EXPECT_EQ(*r.value, c.want) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name << " accepted";
            EXPECT_EQ(r.error, c.want) << c.name;
        }
    }
}

// Mutated records never crash the reader and never yield a patient number
// that was not in the record's patient field.
TEST(GdtRecord, MutatedRecordsEndInACode) {
    const std::string rec = handoff_record("4711");
    std::mt19937 rng(20261213);
    for (int i = 0; i < 20000; ++i) {
        std::string m = rec;
        int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            size_t at = rng() % (m.size() + 1);
            switch (rng() % 3) {
                case 0: if (at < m.size()) m[at] = static_cast<char>(rng() % 256); break;
                case 1: if (at < m.size()) m.erase(at, 1 + rng() % 8); break;
                default: m.insert(at, 1, static_cast<char>(rng() % 256)); break;
            }
        }
        auto r = patient_number_from_record(m);
        if (r) EXPECT_EQ(m.find(line("3000", *r.value)) != std::string::npos, true) << i;
        else EXPECT_FALSE(r.error.empty());
    }
}

}  // namespace

}  // namespace gdt_record_test
