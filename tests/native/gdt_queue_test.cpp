/*
 * Drives the hand-off queue from an opened trigger through reading, binding and verification to
 * consumption, with the refusals met on the way. The revision that open_event returns ties the
 * later calls to one event, and a newer event makes the older number stale. Fixture tests own
 * their queue and temporary folder but share one global clock, which is moved by hand so that
 * expiry needs no waiting. The last test goes through the command functions to the process-wide
 * queue and therefore compares with an earlier reading, not with fixed revisions.
 */
#include <gtest/gtest.h>

#include "gdt_fixture.hpp"
#include "gdt_import/commands.hpp"
#include "gdt_import/queue.hpp"

namespace gdt_queue_test {

using namespace gdt_import;
using namespace gdtfixture;
using std::chrono::seconds;
using std::chrono::steady_clock;

namespace {

const Binding kB1(64, 'a');
const Binding kB2(64, 'b');

// A clock the tests move by hand.
steady_clock::time_point g_now{};
// Looks the global up on each call, so a moved g_now counts from the queue's next look at the
// clock.
steady_clock::time_point fake_now() { return g_now; }

class QueueTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The global outlives a test; without this reset the expiry test's advance would carry
        // over into the next one.
        g_now = steady_clock::time_point{} + std::chrono::hours(1);
        q.clock = &fake_now;
        make_dirs(dir.path() + "/GDT");
    }

    // A real read of a trigger file for the patient.
    Result<TriggerRead> read(const std::string& patient) {
        // The one trigger path is overwritten, so after a second read the disk holds only the
        // newer patient's record.
        write_file(file(), handoff_record(patient));
        return read_file(file());
    }
    std::string file() const { return dir.path() + "/GDT/kelvo.gdt"; }

    // An event read for the patient, selected under b and verified.
    uint64_t verified_event(const std::string& patient, const Binding& b) {
        // Opened without a binding; the selection below ties the event to b before verify names
        // it.
        uint64_t rev = *open_event({}, true, q);
        EXPECT_EQ(complete_event(rev, read(patient), q), Completion::stored);
        EXPECT_TRUE(selection(b, q));
        EXPECT_TRUE(verify(rev, b, patient, q));
        return rev;
    }

    Queue q;
    TempDir dir;
};

// The tests compare dumps as text, so the keys must be inserted in the order the queue writes
// them. A nullptr reason becomes JSON null.
nlohmann::ordered_json status_of(bool active, nlohmann::ordered_json reason, uint64_t rev) {
    nlohmann::ordered_json j;
    j["active"] = active;
    j["reason"] = reason;
    j["revision"] = rev;
    return j;
}

TEST_F(QueueTest, HandOffFromTriggerToConsumption) {
    EXPECT_EQ(gdt_status(q).dump(), status_of(false, nullptr, 0).dump());

    uint64_t rev = *open_event({}, true, q);
    EXPECT_EQ(rev, 1u);
    EXPECT_EQ(gdt_status(q).dump(), status_of(true, "gdt_import_loading", 1).dump());
    EXPECT_EQ(selection(kB1, q).error, "gdt_import_loading");
    // While the read is pending, selection names that state, but dispatch_ticket says only that no
    // verified patient is there.
    EXPECT_EQ(dispatch_ticket(kB1, q).error, "gdt_patient_unverified");

    ASSERT_EQ(complete_event(rev, read("4711"), q), Completion::stored);
    EXPECT_EQ(gdt_status(q).dump(), status_of(true, nullptr, 1).dump());
    auto sel = selection(kB1, q);  // binds the unbound event
    ASSERT_TRUE(sel);
    EXPECT_EQ(sel.value->revision, 1u);
    EXPECT_EQ(sel.value->patient, "4711");

    // Not verified yet: no dispatch, no quotes, no consumption.
    EXPECT_EQ(dispatch_ticket(kB1, q).error, "gdt_patient_unverified");
    EXPECT_EQ(remember_quote("q1", kB1, rev, q).error, "gdt_patient_unverified");
    EXPECT_EQ(consume(rev, kB1, [] { return true; }, q).error, "gdt_patient_unverified");

    // A mismatch does not spoil the event: after two refused numbers the right one still verifies.
    EXPECT_EQ(verify(rev, kB1, std::string("4712"), q).error, "gdt_patient_mismatch");
    EXPECT_EQ(verify(rev, kB1, std::nullopt, q).error, "gdt_patient_mismatch");
    EXPECT_TRUE(verify(rev, kB1, std::string("4711"), q));
    EXPECT_EQ(*dispatch_ticket(kB1, q).value, 1u);
    EXPECT_TRUE(remember_quote("q1", kB1, rev, q));
    EXPECT_TRUE(quote_ready(kB1, "q1", q));
    EXPECT_EQ(quote_ready(kB1, "q2", q).error, "gdt_event_changed");

    // Consumption removes the trigger file once; a repeat answers the same.
    EXPECT_EQ(consume(rev + 1, kB1, [] { return true; }, q).error, "gdt_event_changed");
    EXPECT_EQ(consume(rev, kB2, [] { return true; }, q).error, "gdt_binding_changed");
    // The callback has its own say: kB1 matches the event here, yet false refuses the consumption
    // and leaves the file in place.
    EXPECT_EQ(consume(rev, kB1, [] { return false; }, q).error, "gdt_binding_changed");
    EXPECT_TRUE(exists(file()));
    EXPECT_EQ(*consume(rev, kB1, [] { return true; }, q).value, rev);
    EXPECT_FALSE(exists(file()));
    write_file(file(), handoff_record("4711"));  // a later trigger's file is not touched
    EXPECT_EQ(*consume(rev, kB1, [] { return true; }, q).value, rev);
    EXPECT_TRUE(exists(file()));
    // Quoting and sending still work after consumption.
    EXPECT_TRUE(quote_ready(kB1, "q1", q));
}

TEST_F(QueueTest, ConsumeKeepsTheEventWhenCleanupFails) {
    uint64_t rev = verified_event("7", kB1);
    write_file(file(), handoff_record("88"));  // the trigger file was rewritten meanwhile
    EXPECT_EQ(consume(rev, kB1, [] { return true; }, q).error, "gdt_file_changed");
    // The second try must fail the same way. Had the first marked the event consumed, this call
    // would answer with the revision, as a repeat does.
    EXPECT_EQ(consume(rev, kB1, [] { return true; }, q).error, "gdt_file_changed");
    EXPECT_TRUE(exists(file()));
}

TEST_F(QueueTest, UnboundEventExpiresAfterFiveMinutes) {
    for (int extra_ms : {0, 1}) {
        uint64_t rev = *open_event({}, true, q);
        ASSERT_EQ(complete_event(rev, read("1"), q), Completion::stored);
        // The limit itself still counts as valid: an age of exactly 300 s passes, 300.001 s is
        // expired. Each round opens a new event, so the first round's advance does not age the
        // second.
        g_now += seconds(300) + std::chrono::milliseconds(extra_ms);
        auto sel = selection(kB1, q);
        if (extra_ms == 0) {
            EXPECT_TRUE(sel) << sel.error;
        } else {
            EXPECT_EQ(sel.error, "gdt_file_expired");
            EXPECT_EQ(selection(kB1, q).error, "gdt_file_expired");  // and stays so
            EXPECT_EQ(gdt_status(q)["reason"], "gdt_file_expired");
        }
    }
}

TEST_F(QueueTest, AnotherBindingSpoilsTheHandOff) {
    uint64_t rev = verified_event("5", kB1);
    EXPECT_EQ(*dispatch_ticket(kB1, q).value, rev);
    // One selection under a foreign binding is enough, and it lasts: the calls below show that
    // even kB1 cannot get the event back.
    EXPECT_EQ(selection(kB2, q).error, "gdt_binding_changed");
    EXPECT_EQ(dispatch_ticket(kB1, q).error, "gdt_patient_unverified");
    EXPECT_EQ(selection(kB1, q).error, "gdt_binding_changed");
    EXPECT_EQ(verify(rev, kB1, std::string("5"), q).error, "gdt_binding_changed");
    // The earlier verification is lost as well, so consume answers as for an event never verified,
    // while verify names the binding.
    EXPECT_EQ(consume(rev, kB1, [] { return true; }, q).error, "gdt_patient_unverified");
}

TEST_F(QueueTest, TriggerOpeningsAndTheirReasons) {
    // A trigger whose binding could not be computed is bound to nothing
    // and unusable; an invalid path is invalid; a signed-in user binds.
    open_event({std::nullopt, "Zanto-Sitzung gesperrt."}, true, q);
    EXPECT_EQ(gdt_status(q)["reason"], "gdt_binding_changed");
    open_event({}, false, q);
    EXPECT_EQ(gdt_status(q)["reason"], "gdt_file_invalid");
    EXPECT_EQ(selection(kB1, q).error, "gdt_file_invalid");
    uint64_t rev = *open_event({kB2, ""}, true, q);
    // The two unusable openings above took revisions 1 and 2, so a failed trigger also outdates
    // what came before it.
    EXPECT_EQ(rev, 3u);
    complete_event(rev, read("9"), q);
    // The event was bound to kB2 when it opened, so a good read does not let kB1 take it.
    EXPECT_EQ(selection(kB1, q).error, "gdt_binding_changed");

    // A reader's failure becomes the reason; an older reader is dropped.
    rev = *open_event({}, true, q);
    EXPECT_EQ(complete_event(rev - 1, read("1"), q), Completion::stale);
    // A failed read counts as stored too: the result tells whether the event was still current,
    // not whether the file could be read.
    EXPECT_EQ(complete_event(rev, Result<TriggerRead>::fail("gdt_file_unavailable"), q), Completion::stored);
    EXPECT_EQ(gdt_status(q).dump(), status_of(true, "gdt_file_unavailable", rev).dump());
}

TEST_F(QueueTest, RemembersTheNewest64Quotes) {
    // No event: the queue is settled for any binding.
    EXPECT_EQ(*dispatch_ticket(kB1, q).value, 0u);
    // q0 to q64 are 65 quotes, one more than fits, so the oldest, q0, drops out and q1 stays.
    for (int i = 0; i < 65; ++i) ASSERT_TRUE(remember_quote("q" + std::to_string(i), kB1, 0, q));
    EXPECT_EQ(quote_ready(kB1, "q0", q).error, "gdt_event_changed");
    EXPECT_TRUE(quote_ready(kB1, "q1", q));
    EXPECT_TRUE(quote_ready(kB1, "q64", q));
    // A quote belongs to the binding that remembered it, so a known id does not help kB2.
    EXPECT_EQ(quote_ready(kB2, "q64", q).error, "gdt_event_changed");

    EXPECT_EQ(remember_quote("", kB1, 0, q).error, "gdt_event_changed");
    // Ids of 1 to 128 bytes are accepted; the empty one and 129 bytes get the same code as an
    // unknown quote.
    EXPECT_EQ(remember_quote(std::string(129, 'x'), kB1, 0, q).error, "gdt_event_changed");
    EXPECT_TRUE(remember_quote(std::string(128, 'x'), kB1, 0, q));

    EXPECT_TRUE(gdt_clear(q));
    EXPECT_EQ(*revision(q).value, 1u);
    EXPECT_EQ(quote_ready(kB1, "q64", q).error, "gdt_event_changed");
    // Clearing raised the revision from 0 to 1, so a quote obtained under 0 comes too late to be
    // remembered.
    EXPECT_EQ(remember_quote("q65", kB1, 0, q).error, "gdt_event_changed");

    // A trigger drops every remembered quote too.
    ASSERT_TRUE(remember_quote("q66", kB1, 1, q));
    uint64_t rev = verified_event("3", kB1);
    EXPECT_EQ(quote_ready(kB1, "q66", q).error, "gdt_event_changed");
    EXPECT_TRUE(remember_quote("q67", kB1, rev, q));
    EXPECT_TRUE(quote_ready(kB1, "q67", q));
}

TEST_F(QueueTest, UnusableLockAnswersStateUnavailable) {
    uint64_t rev = verified_event("1", kB1);
    q.state.poison_for_test();
    // With the lock unusable the status still answers, but with active true and revision 0 in
    // place of the event's real 1.
    EXPECT_EQ(gdt_status(q).dump(), status_of(true, "gdt_state_unavailable", 0).dump());
    const std::string u = "gdt_state_unavailable";
    EXPECT_EQ(gdt_clear(q).error, u);
    EXPECT_EQ(revision(q).error, u);
    EXPECT_EQ(selection(kB1, q).error, u);
    EXPECT_EQ(verify(rev, kB1, std::string("1"), q).error, u);
    EXPECT_EQ(consume(rev, kB1, [] { return true; }, q).error, u);
    EXPECT_EQ(dispatch_ticket(kB1, q).error, u);
    EXPECT_EQ(quote_ready(kB1, "x", q).error, u);
    EXPECT_EQ(remember_quote("x", kB1, rev, q).error, u);
    EXPECT_FALSE(open_event({}, true, q));
    // The read itself works, since it touches only the disk; storing its result is what fails.
    EXPECT_EQ(complete_event(rev, read("1"), q), Completion::unusable);
    EXPECT_TRUE(exists(file()));  // consumption never ran
}

}  // namespace

namespace {

TEST(GdtCommands, AnswerFromTheProcessQueue) {
    auto before = gdt_import::gdt_status_command();
    ASSERT_TRUE(before.ok);
    EXPECT_EQ(before.value.begin().key(), "active");
    // Other code in the process may have used this queue already, so the starting revision is
    // taken as found.
    uint64_t rev = before.value["revision"].get<uint64_t>();
    auto cleared = gdt_import::gdt_clear_command();
    ASSERT_TRUE(cleared.ok);
    EXPECT_TRUE(cleared.value.is_null());
    auto after = gdt_import::gdt_status_command();
    // Clearing adds exactly one to the revision, even if no hand-off was open. The text comparison
    // also fixes the key order.
    EXPECT_EQ(after.value.dump(), (R"({"active":false,"reason":null,"revision":)" + std::to_string(rev + 1) + "}"));
}

}  // namespace

}  // namespace gdt_queue_test
