/*
 * Drives patient_context_with, consume_gdt_import_with and configure_gdt_launch_with against a
 * HandoffDeps whose parts are lambdas over plain fixture fields. A hand-off enters through
 * gdt_import's queue, the context call compares it with a canned gateway reply, and consuming it
 * afterwards removes the trigger file. Tests steer a call by changing the fields beforehand, or in
 * the middle of it through a hook that runs inside the fake request. Every request is recorded, so
 * the tests can tell a refusal made before asking the connector from one made on its reply.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "connector/patient_context.hpp"
#include "gdt_fixture.hpp"

namespace patient_context_test {

using namespace connector;
using namespace gdtfixture;
using nlohmann::json;

namespace {

// The id must agree with the one in confirmed(): a reply naming another station, such as st_9, is
// refused with station_session_changed.
const station::Station kStation{"st_1", "Empfang", "zanto.local"};

// A connector, a session and a workstation made of plain values.
class PatientContextTest : public ::testing::Test {
protected:
    // The lambdas capture this and read the fields when called, so a test can change reply,
    // binding or program after this has run. The refusal table calls it again for each case, on
    // the same folder, to put back a dependency that a case replaced.
    void SetUp() override {
        make_dirs(dir.path() + "/GDT");
        deps.queue = &q;
        deps.binding = [this](std::string_view group) -> Binding {
            if (group != "praxis_1") return Binding::fail("Bitte mit Ihrem Zanto-Benutzer anmelden.");
            return Binding(binding);
        };
        deps.stations = [] { return station::Stations(std::vector<station::Station>{kStation}); };
        deps.post = [this](const std::string& path, const nlohmann::ordered_json& body) -> GatewayReply {
            // Recorded before the hook and the error check, so a request that fails still counts
            // as sent.
            sent.push_back(path + " " + body.dump());
            // Runs after the request was built and before the caller sees the reply, which is the
            // window in which a new trigger or another login can slip in.
            if (during_request) during_request();
            if (!reply_error.empty()) return GatewayReply::fail(reply_error);
            return GatewayReply(reply);
        };
        // The two levels differ: an empty outer value means the session could not be read, an
        // empty inner one that nobody is signed in.
        deps.session_group = [this]() -> std::optional<std::optional<std::string>> { return session_group; };
        deps.program_path = [this] { return program; };
    }

    // A hand-off of the patient, read from a real trigger file.
    uint64_t pending(const std::string& patient) {
        // Follows the order the queue expects: open the event, then complete it under the same
        // revision with the file's content. On a fresh queue the revision is 1, which the expected
        // JSON texts rely on.
        uint64_t rev = *gdt_import::open_event({}, true, q);
        write_file(dir.path() + "/GDT/kelvo.gdt", handoff_record(patient));
        gdt_import::complete_event(rev, gdt_import::read_file(dir.path() + "/GDT/kelvo.gdt"), q);
        return rev;
    }

    // The reply that matches a hand-off of the same number. The patient id is always p7, so the
    // mail cases pass p7 to match and p8 to differ.
    json confirmed(const std::string& number) {
        return {{"available", true}, {"source", "gdt_patient_number"}, {"station", {{"id", "st_1"}, {"name", "Empfang"}}},
                {"patient", {{"id", "p7"}, {"number", number}}}};
    }

    TempDir dir;
    gdt_import::Queue q;
    HandoffDeps deps;
    // Tests swap in 64 of another letter, so that the value differs while the length stays the
    // same.
    std::string binding = std::string(64, 'a');
    json reply = json::object();
    std::string reply_error;
    std::function<void()> during_request;
    std::vector<std::string> sent;
    std::optional<std::optional<std::string>> session_group = std::optional<std::string>("praxis_1");
    std::optional<std::string> program;
};

TEST_F(PatientContextTest, WithoutHandOffAsksOnlyForTheWorkstation) {
    reply = {{"available", false}, {"reason", "station_history_empty"}};
    auto r = patient_context_with(deps, "praxis_1", std::nullopt);
    ASSERT_TRUE(r.ok) << r.error;
    // Comparing the whole vector also proves that exactly one request went out and that it carried
    // no gdtPatientNumber.
    EXPECT_EQ(sent, std::vector<std::string>{
        R"(/v1/zanto/patient-context {"groupId":"praxis_1","stations":[{"id":"st_1","name":"Empfang","server":"zanto.local"}]})"});
    EXPECT_EQ(r.value.dump(), R"({"available":false,"gdt":{"active":false,"revision":0},"reason":"station_history_empty"})");
}

TEST_F(PatientContextTest, ConfirmsTheHandedOverPatient) {
    uint64_t rev = pending("4711");
    reply = confirmed("4711");
    // A gdt value in the reply must not reach the page; the check below expects the locally built
    // object in its place.
    reply["gdt"] = "from the connector";
    auto r = patient_context_with(deps, "praxis_1", std::nullopt);
    ASSERT_TRUE(r.ok) << r.error;
    // rfind with position 0 matches at the start alone, so this is a prefix test that leaves the
    // station list open.
    EXPECT_EQ(sent.at(0).rfind(R"(/v1/zanto/patient-context {"gdtPatientNumber":"4711","groupId":"praxis_1")", 0), 0u);
    EXPECT_EQ(r.value["gdt"].dump(), R"({"active":true,"revision":1,"verified":true})");
    // The ticket is issued because the context call marked the hand-off as verified; without that,
    // dispatch_ticket answers gdt_patient_unverified.
    EXPECT_EQ(*gdt_import::dispatch_ticket(binding, q).value, rev);

    // Now the page takes it over; the trigger file goes.
    EXPECT_EQ(consume_gdt_import_with(deps, "praxis-1", rev).error, "gdt_binding_changed");
    // The refused attempt with the wrong group must have left the hand-off in place, or this one
    // could not succeed.
    auto c = consume_gdt_import_with(deps, "praxis_1", rev);
    ASSERT_TRUE(c.ok) << c.error;
    EXPECT_EQ(c.value.dump(), R"({"consumed":true,"revision":1})");
    EXPECT_FALSE(exists(dir.path() + "/GDT/kelvo.gdt"));
}

// Each row arranges one fault and names the exact error, plus whether the connector may have been
// asked by then. Faults in the input, the login, the hand-off's state or the station list must
// stop the call before any request.
TEST_F(PatientContextTest, RefusalsOfThePatientContext) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string group = "praxis_1";
        std::optional<std::string> mail;
        const char* want;
        bool asks_connector = true;
    };
    const std::vector<Case> cases = {
        {"bad_group", [] {}, "praxis-1", std::nullopt, "Praxisgruppe ungültig.", false},
        {"bad_mail_id", [] {}, "praxis_1", "p 7", "combined_results_input_invalid", false},
        {"other_group", [] {}, "praxis_2", std::nullopt, "Bitte mit Ihrem Zanto-Benutzer anmelden.", false},
        {"unreadable_file", [&] {
             // Completing the event with a failed read keeps it in the queue, and the read's own
             // error is what the context call returns.
             uint64_t rev = *gdt_import::open_event({}, true, q);
             gdt_import::complete_event(rev, gdt_import::Result<gdt_import::TriggerRead>::fail("gdt_file_unavailable"), q);
         }, "praxis_1", std::nullopt, "gdt_file_unavailable", false},
        {"loading", [&] { gdt_import::open_event({}, true, q); }, "praxis_1", std::nullopt, "gdt_import_loading", false},
        {"no_station", [&] { deps.stations = [] { return station::Stations::fail("Zanto-Station nicht gefunden."); }; },
         "praxis_1", std::nullopt, "Zanto-Station nicht gefunden.", false},
        {"request_error", [&] { reply_error = "Serverantwort ungültig."; }, "praxis_1", std::nullopt,
         "Serverantwort ungültig.", true},
        {"reply_not_object", [&] { reply = json::array(); }, "praxis_1", std::nullopt, "Serverantwort ungültig.", true},
        {"foreign_station", [&] { reply = confirmed("1"); reply["station"]["id"] = "st_9"; }, "praxis_1",
         std::nullopt, "station_session_changed", true},
        {"station_missing", [&] { reply = {{"available", true}}; }, "praxis_1", std::nullopt,
         "station_session_changed", true},
        {"source_missing", [&] { pending("1"); reply = confirmed("1"); reply.erase("source"); }, "praxis_1",
         std::nullopt, "gdt_connector_update_required", true},
        {"other_patient", [&] { pending("1"); reply = confirmed("2"); }, "praxis_1", std::nullopt,
         "gdt_patient_mismatch", true},
        {"trigger_during_request", [&] {
             // The reply does match patient 1, but the event opened during the request replaces
             // the hand-off it was asked for, so the match must not be credited to the new one.
             pending("1");
             reply = confirmed("1");
             during_request = [&] { gdt_import::open_event({}, true, q); };
         }, "praxis_1", std::nullopt, "gdt_binding_changed", true},
        {"login_during_request", [&] { during_request = [&] { binding = std::string(64, 'b'); }; }, "praxis_1",
         std::nullopt, "gdt_binding_changed", true},
        {"mail_two_items", [&] {
             // A mail selection must hold the one requested patient; p8 beside p7 makes it a
             // changed result.
             reply = confirmed("1");
             reply["mailSelection"] = {{"resultId", "adhoc-mail:p7"}, {"items", {{{"id", "p7"}, {"revision", 1}},
                                                                                 {{"id", "p8"}, {"revision", 1}}}}};
         }, "praxis_1", "p7", "combined_results_changed", true},
        {"mail_old_connector", [&] {
             // The resultId lacks the adhoc-mail: prefix that the accepted form adhoc-mail:p7 has,
             // which is reported as a connector needing an update.
             reply = confirmed("1");
             reply["mailSelection"] = {{"resultId", "p7"}, {"items", {{{"id", "p7"}, {"revision", 1}}}}};
         }, "praxis_1", "p7", "adhoc_mail_connector_update_required", true},
        {"mail_other_patient", [&] { reply = confirmed("1"); }, "praxis_1", "p8", "combined_results_changed", true},
        {"mail_unverified_handoff", [&] { pending("1"); }, "praxis_1", "p7", "gdt_patient_unverified", false},
    };
    for (const Case& c : cases) {
        // The queue is shared by all rows, so a hand-off left by the previous one would otherwise
        // change the outcome of the next.
        gdt_import::gdt_clear(q);
        sent.clear();
        reply = json::object();
        reply_error.clear();
        during_request = nullptr;
        binding = std::string(64, 'a');
        // Needed because the no_station row replaces deps.stations. It must come before arrange,
        // or it would undo the row's own replacement.
        SetUp();
        c.arrange();
        auto r = patient_context_with(deps, c.group, c.mail);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.want) << c.name;
        EXPECT_EQ(!sent.empty(), c.asks_connector) << c.name;
    }
}

// A patient that is not open is no error: the call succeeds and the hand-off stays active, but it
// earns no ticket.
TEST_F(PatientContextTest, PatientNotOpenLeavesTheHandOffUnverified) {
    pending("4711");
    reply = {{"available", false}};
    auto r = patient_context_with(deps, "praxis_1", std::nullopt);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["gdt"].dump(), R"({"active":true,"revision":1,"verified":false})");
    EXPECT_EQ(gdt_import::dispatch_ticket(binding, q).error, "gdt_patient_unverified");
}

TEST_F(PatientContextTest, MailPatientContext) {
    reply = confirmed("1");
    reply["source"] = "station_history";
    // The accepted counterpart of the mail rows in the refusal table: prefixed resultId and a
    // single item whose id equals the requested patient.
    reply["mailSelection"] = {{"resultId", "adhoc-mail:p7"}, {"items", {{{"id", "p7"}, {"revision", 3}}}}};
    auto r = patient_context_with(deps, "praxis_1", std::string("p7"));
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_NE(sent.at(0).find(R"("groupId":"praxis_1","mailPatientId":"p7","stations")"), std::string::npos);
}

TEST_F(PatientContextTest, ConsumeNeedsTheSameBindingThroughout) {
    uint64_t rev = pending("1");
    reply = confirmed("1");
    ASSERT_TRUE(patient_context_with(deps, "praxis_1", std::nullopt).ok);
    // The binding moves between the first computation and the re-check.
    int calls = 0;
    // Call one returns the value the hand-off was verified under, each later call a different one.
    // A consume that computed the binding just once would pass and delete the file.
    deps.binding = [&](std::string_view) -> Binding { return Binding(std::string(64, ++calls == 1 ? 'a' : 'c')); };
    EXPECT_EQ(consume_gdt_import_with(deps, "praxis_1", rev).error, "gdt_binding_changed");
    EXPECT_TRUE(exists(dir.path() + "/GDT/kelvo.gdt"));
    // A revision that is not the current one is reported as such, although the binding has changed
    // as well.
    EXPECT_EQ(consume_gdt_import_with(deps, "praxis_1", rev + 1).error, "gdt_event_changed");
}

TEST_F(PatientContextTest, LaunchRegistersTheRealProgramFile) {
    std::string exe = dir.path() + "/KELVO.AppImage";
    write_file(exe, "x");
    std::string link = dir.path() + "/link";
    symlink(exe.c_str(), link.c_str());

    program = exe;
    reply = {{"launchConfigured", true}};
    auto r = configure_gdt_launch_with(deps);
    ASSERT_TRUE(r.ok) << r.error;
    // The exact text fixes the key order too, program before launcherVersion.
    EXPECT_EQ(sent.at(0), "/v1/zanto/gdt/launch {\"program\":\"" + exe + "\",\"launcherVersion\":1}");
    EXPECT_EQ(r.value.dump(), R"({"launchConfigured":true})");

    struct Case {
        const char* name;
        std::function<void()> arrange;
        const char* want;
    };
    const std::vector<Case> cases = {
        {"through_link", [&] { program = link; }, "gdt_launch_program_invalid"},
        {"relative", [&] { program = "KELVO.AppImage"; }, "gdt_launch_program_invalid"},
        {"unknown", [&] { program.reset(); }, "gdt_launch_program_invalid"},
        {"not_utf8", [&] { program = dir.path() + "/\xff"; write_file(*program, "x"); }, "gdt_launch_program_invalid"},
        {"nobody_signed_in", [&] { session_group = std::optional<std::string>(); }, "zanto_session_required"},
        {"session_lock_unusable", [&] { session_group.reset(); }, "zanto_session_required"},
        {"not_confirmed", [&] { reply = {{"launchConfigured", false}}; }, "gdt_launch_unverified"},
        {"no_confirmation", [&] { reply = json::object(); }, "gdt_launch_unverified"},
        {"logout_during_request", [&] { during_request = [&] { binding = std::string(64, 'f'); }; }, "gdt_binding_changed"},
    };
    // Resets the fields the rows change; deps itself needs no rebuilding, as no row replaces one
    // of its lambdas.
    for (const Case& c : cases) {
        program = exe;
        reply = {{"launchConfigured", true}};
        session_group = std::optional<std::string>("praxis_1");
        during_request = nullptr;
        binding = std::string(64, 'a');
        sent.clear();
        c.arrange();
        auto res = configure_gdt_launch_with(deps);
        EXPECT_EQ(res.error, c.want) << c.name;
        // These two outcomes depend on the reply or on what happens while waiting for it, so a
        // request is expected there. Every other refusal must come before anything is sent.
        if (std::string(c.want) != "gdt_launch_unverified" && std::string(c.want) != "gdt_binding_changed") {
            EXPECT_TRUE(sent.empty()) << c.name;
        }
    }
}

// A given AppImage path is returned as it stands, without the file having to exist here; with
// none, the result is an absolute path found by the function itself.
TEST(LaunchProgramPath, AnAppImageRegistersItsFileNotTheMount) {
    EXPECT_EQ(launch_program_path(std::string("/home/praxis/KELVO.AppImage")), "/home/praxis/KELVO.AppImage");
    auto own = launch_program_path(std::nullopt);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->front(), '/');
}

}  // namespace

}  // namespace patient_context_test
