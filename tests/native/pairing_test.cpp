#include <gtest/gtest.h>

#include "connector/pairing_candidate.hpp"

namespace {

TEST(PairingCandidate, PageRecordKeepsItsKeyOrder) {
    connector::Candidate c = connector::plain_candidate("https://10.0.0.2:4004", connector::LABEL_LAN_CONNECT, false);
    EXPECT_EQ(connector::to_json(c).dump(),
              R"({"id":"https://10.0.0.2:4004","name":"Velquaris Praxisserver","address":"https://10.0.0.2:4004",)"
              R"("local":false,"requiresTrust":false,"certificateChanged":false,"certificateFingerprint":null})");
    c.certificate_changed = true;
    c.certificate_fingerprint = "AB12";
    EXPECT_EQ(connector::to_json(c)["certificateFingerprint"], "AB12");
}

}  // namespace
