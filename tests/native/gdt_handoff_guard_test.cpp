/*
 * Tests the guard on SMS quote and send requests against a queue of its own and real trigger
 * files. A hand-off is opened, read from disk and, where wanted, verified; the guard then rewrites
 * or refuses the JSON body. A quote that passes yields a ticket with the revision, and accepting
 * the reply under that ticket stores the quote id in the same queue. A send passes only after
 * that, for the same binding and revision.
 */
#include <gtest/gtest.h>

#include "gdt_fixture.hpp"
#include "gdt_import/handoff_guard.hpp"

namespace gdt_handoff_guard_test {

using namespace gdt_import;
using namespace gdtfixture;
using nlohmann::ordered_json;

namespace {

const Binding kB1(64, 'd');
const Binding kB2(64, 'e');

class HandoffGuardTest : public ::testing::Test {
protected:
    void SetUp() override { make_dirs(dir.path() + "/GDT"); }
    // The event is opened already bound to kB1, so verify needs no selection call first and a
    // request under kB2 counts as foreign at once.
    uint64_t pending_patient(const std::string& patient, bool verified) {
        uint64_t rev = *open_event({kB1, ""}, true, q);
        write_file(dir.path() + "/GDT/kelvo.gdt", handoff_record(patient));
        complete_event(rev, read_file(dir.path() + "/GDT/kelvo.gdt"), q);
        if (verified) verify(rev, kB1, patient, q);
        return rev;
    }
    Queue q;
    TempDir dir;
};

TEST_F(HandoffGuardTest, QuoteCarriesOnlyTheHandedOverPatient) {
    ordered_json body = ordered_json::parse(R"({"text":"Hallo","gdtPatientNumber":"666"})");
    auto t = guard_sms_request(kSmsQuotePath, body, kB1, q);
    ASSERT_TRUE(t) << t.error;
    EXPECT_EQ(body.dump(), R"({"text":"Hallo"})");  // no hand-off: removed

    uint64_t rev = pending_patient("4711", true);
    body = ordered_json::parse(R"({"gdtPatientNumber":"666","text":"Hallo"})");
    t = guard_sms_request(kSmsQuotePath, body, kB1, q);
    ASSERT_TRUE(t) << t.error;
    // The caller's 666 gives way to the queue's 4711. The member also moves behind "text":
    // ordered_json dumps in insertion order, so this text comparison pins the position too.
    EXPECT_EQ(body.dump(), R"({"text":"Hallo","gdtPatientNumber":"4711"})");
    EXPECT_EQ(t.value->revision, rev);

    ordered_json not_object = ordered_json::array();
    EXPECT_EQ(guard_sms_request(kSmsQuotePath, not_object, kB1, q).error, "sms_input_invalid");
}

TEST_F(HandoffGuardTest, UnverifiedOrForeignHandOffBlocksBoth) {
    pending_patient("4711", false);
    ordered_json body = ordered_json::object();
    EXPECT_EQ(guard_sms_request(kSmsQuotePath, body, kB1, q).error, "gdt_patient_unverified");
    EXPECT_EQ(guard_sms_request(kSmsQuotePath, body, kB2, q).error, "gdt_binding_changed");
    // Under its own binding the same unverified event answers a send with another code than a
    // quote.
    EXPECT_EQ(guard_sms_request(kSmsSendPath, body, kB1, q).error, "gdt_binding_changed");
}

TEST_F(HandoffGuardTest, SendNeedsAQuoteOfThisBindingAndRevision) {
    uint64_t rev = pending_patient("1", true);
    ordered_json body = ordered_json::object();
    auto t = guard_sms_request(kSmsQuotePath, body, kB1, q);
    ASSERT_TRUE(t);

    // The quote reply is remembered only while the binding holds.
    nlohmann::json reply = {{"available", true}, {"quoteId", "Q-1"}};
    EXPECT_EQ(accept_sms_quote(*t.value, {kB2, ""}, reply, q).error, "gdt_binding_changed");
    EXPECT_EQ(accept_sms_quote(*t.value, {}, reply, q).error, "gdt_binding_changed");
    // A binding that could not be computed brings its own message, which is returned in place of a
    // code.
    EXPECT_EQ(accept_sms_quote(*t.value, {std::nullopt, "Zanto-Sitzung gesperrt."}, reply, q).error,
              "Zanto-Sitzung gesperrt.");
    EXPECT_EQ(accept_sms_quote(*t.value, {kB1, ""}, {{"available", true}, {"quoteId", 7}}, q).error,
              "gdt_patient_unverified");
    EXPECT_TRUE(accept_sms_quote(*t.value, {kB1, ""}, reply, q));

    struct Case {
        const char* body;
        const char* want;  // empty: passes
    };
    const Case cases[] = {
        {R"({"quoteId":"Q-1"})", ""},
        {R"({"quoteId":"Q-2"})", "gdt_event_changed"},
        {R"({"quoteId":1})", "gdt_patient_unverified"},
        {R"({})", "gdt_patient_unverified"},
        {R"(["Q-1"])", "gdt_patient_unverified"},
    };
    for (const Case& c : cases) {
        ordered_json b = ordered_json::parse(c.body);
        // The error is empty on success, so one comparison covers passing and refused bodies.
        EXPECT_EQ(guard_sms_request(kSmsSendPath, b, kB1, q).error, c.want) << c.body;
    }
    EXPECT_EQ(rev, t.value->revision);
    // A new hand-off invalidates the quote.
    pending_patient("2", true);
    ordered_json b = ordered_json::parse(R"({"quoteId":"Q-1"})");
    // The second event is bound to kB1 and verified as well, so only the changed revision can
    // refuse Q-1.
    EXPECT_EQ(guard_sms_request(kSmsSendPath, b, kB1, q).error, "gdt_event_changed");
}

}  // namespace

}  // namespace gdt_handoff_guard_test
