// The hand-off on its real readers: the trigger takes the binding of the
// signed-in session when it arrives, and the patient context, the take-over
// and the launch registration go through the gateway with the stored
// connection, the session and this workstation's station.
#include <gtest/gtest.h>

#include "connector/patient_context.hpp"
#include "connector/session_commands.hpp"
#include "gateway_fixture.hpp"
#include "gdt_fixture.hpp"
#include "gdt_import/intake.hpp"

namespace handoff_wiring_test {

namespace {

using testsupport::FakeTransport;
using testsupport::Sent;
using nlohmann::json;

const std::vector<std::string> kTrigger = {"kelvo-client", "--gdt-import", "C:/GDT/kelvo.gdt"};

class HandoffWiring : public testsupport::GatewayTest {
protected:
    void SetUp() override {
        GatewayTest::SetUp();
        gdt_import::set_binding_source(connector::gdt_binding);  // as the application wires it
        gdtfixture::make_dirs((home_ / ".wine/drive_c/GDT").string());
        gdt_import::set_read_pause_for_test(std::chrono::milliseconds(5));
        ASSERT_TRUE(gdt_import::gdt_clear());
    }
    void TearDown() override {
        gdt_import::wait_for_readers_for_test();
        gdt_import::set_read_pause_for_test(gdt_import::kReadPause);
        GatewayTest::TearDown();
    }
    void sign_in(char id) {
        transport->on([=](const Sent&) { return FakeTransport::reply(200, testsupport::session_reply(testsupport::sid(id), "praxis_1")); });
        ASSERT_TRUE(connector::chart_login("praxis_1", "anna", "geheim").ok);
    }
    void hand_over(const std::string& patient) {
        gdtfixture::write_file((home_ / ".wine/drive_c/GDT/kelvo.gdt").string(), gdtfixture::handoff_record(patient));
        gdt_import::receive(nullptr, kTrigger);
        gdt_import::wait_for_readers_for_test();
    }
    // The connector's patient context: this station, the patient `number`.
    void connector_confirms(const std::string& number) {
        transport->on([=](const Sent& s) {
            if (s.request.url.find("/v1/zanto/patient-context") == std::string::npos)
                return FakeTransport::reply(200, R"({"launchConfigured":true})");
            json reply = {{"available", true}, {"source", "gdt_patient_number"},
                          {"station", {{"id", "S1"}, {"name", "Empfang"}}},
                          {"patient", {{"id", "p1"}, {"number", number}}}};
            return FakeTransport::reply(200, reply.dump());
        });
    }
    std::vector<Sent> sent_to(const std::string& path) {
        std::vector<Sent> out;
        for (auto& s : transport->sent())
            if (s.request.url == testsupport::kLocalEndpoint + path) out.push_back(s);
        return out;
    }
};

TEST_F(HandoffWiring, TheHandOffCountsForTheSessionItArrivedIn) {
    EXPECT_FALSE(gdt_import::current_binding().binding);  // nobody signed in: unbound
    sign_in('a');
    auto at_arrival = gdt_import::current_binding();
    ASSERT_TRUE(at_arrival.binding);
    EXPECT_EQ(*at_arrival.binding, connector::context_binding("praxis_1").value);

    hand_over("4711");
    const uint64_t rev = *gdt_import::revision().value;
    connector_confirms("4711");
    auto context = connector::patient_context("praxis_1", std::nullopt);
    ASSERT_TRUE(context.ok) << context.error;
    EXPECT_EQ(context.value["gdt"], (nlohmann::ordered_json{{"active", true}, {"revision", rev}, {"verified", true}}));
    auto asked = sent_to("/v1/zanto/patient-context");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].request.body,
              R"({"gdtPatientNumber":"4711","groupId":"praxis_1","stations":[{"id":"S1","name":"Empfang",)"
              R"("server":"zanto.local"}]})");
    EXPECT_EQ(asked[0].header("X-KELVO-User-Session"), testsupport::sid('a'));
    auto taken = connector::consume_gdt_import("praxis_1", rev);
    ASSERT_TRUE(taken.ok) << taken.error;
    EXPECT_FALSE(gdtfixture::exists((home_ / ".wine/drive_c/GDT/kelvo.gdt").string()));

    // A hand-off that arrived before another login belongs to nobody now,
    // even though the page asks for it only after that login.
    hand_over("4712");
    sign_in('b');
    EXPECT_EQ(connector::patient_context("praxis_1", std::nullopt).error, "gdt_binding_changed");
    EXPECT_EQ(sent_to("/v1/zanto/patient-context").size(), 1u);
}

TEST_F(HandoffWiring, TheLaunchRegistersThisProgramUnderTheSession) {
    EXPECT_EQ(connector::configure_gdt_launch().error, "zanto_session_required");
    EXPECT_TRUE(sent_to("/v1/zanto/gdt/launch").empty());
    sign_in('a');
    connector_confirms("0");
    auto r = connector::configure_gdt_launch();
    ASSERT_TRUE(r.ok) << r.error;
    auto sent = sent_to("/v1/zanto/gdt/launch");
    ASSERT_EQ(sent.size(), 1u);
    auto body = sent[0].body();
    EXPECT_EQ(body["launcherVersion"], 1);
    char self[4096] = {0};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(body["program"], std::string(self));
    EXPECT_EQ(sent[0].header("X-KELVO-User-Session"), testsupport::sid('a'));
}

bool trigger_with_poisoned_session_lock() {
    connector::CHART_SESSION.poison_for_test();
    if (gdt_import::current_binding().error != "gdt_state_unavailable") return false;
    gdt_import::receive(nullptr, kTrigger);
    return gdt_import::gdt_status()["reason"] == "gdt_binding_changed";
}

TEST_F(HandoffWiring, AnUnusableSessionLockRejectsTheTrigger) {
    EXPECT_EXIT(std::exit(trigger_with_poisoned_session_lock() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace

}  // namespace handoff_wiring_test
