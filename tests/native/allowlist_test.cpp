/*
 * Compares the connector's path allowlist with a copy of the page contract kept by hand. The
 * contract is held as three lists, for reading, for writing and for both, which are split from
 * text before the tests run. The first test asks about each listed path with both methods and then
 * about near misses, and the next two probe the paths that end in a site or group id and their
 * length limits. The last covers the separate wallet check. A path added to or dropped from the
 * allowlist has to be changed here too.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "connector/allowlist.hpp"

namespace allowlist_test {

namespace {

// Splits at whitespace, so the line breaks and indentation of the raw strings below vanish and
// each path becomes one non-empty entry. A path containing a space would fall apart into two.
std::vector<std::string> words(const char* text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// The page contract, written out once more by hand so that a slip in the
// table of the implementation shows up here.
const auto kGet = words(R"(
  /v1/zanto/practice /v1/zanto/login-users /v1/zanto/site-settings/options /v1/zanto/gdt/status
  /v1/zanto/backups/status /v1/zanto/sms/options /v1/zanto/message-history /v1/zanto/summary /v1/zanto/types
  /v1/zanto/cockpit /v1/zanto/reminders/outlook /v1/zanto/reminder-runtime/status /v1/zanto/reminder-rules/status
  /v1/zanto/reminder-practice/calendar /v1/zanto/reminder-practice/status /v1/zanto/combined-searches
  /v1/zanto/combined-searches/options /v1/zanto/email/history /v1/zanto/invoices/options /v1/zanto/wallet/snapshot
  /v1/zanto/wallet/status /v1/zanto/avv/context)");
// wallet/challenge and wallet/confirm belong here as writes, although the wallet management check
// at the end does not count wallet/challenge.
const auto kPost = words(R"(
  /v1/zanto/gdt/setup /v1/zanto/gdt/remove /v1/zanto/fhir/context /v1/zanto/backups/create /v1/zanto/backups/inspect
  /v1/zanto/backups/restore /v1/zanto/sms/quote /v1/zanto/sms/send /v1/zanto/sms/status /v1/reminders/preview
  /v1/reminders/forecast /v1/zanto/reminder-rules/import /v1/zanto/recalls /v1/zanto/recall-sms/prepare
  /v1/zanto/recall-sms/send /v1/zanto/email/recall-prepare /v1/zanto/email/recall-send /v1/zanto/patient-lists
  /v1/zanto/combined-searches/execute /v1/zanto/patient-selection/prepare /v1/zanto/patient-selection/send
  /v1/zanto/email/status /v1/zanto/email/verify /v1/zanto/email/test /v1/zanto/email/deactivate
  /v1/zanto/invoices/settings /v1/zanto/invoices/list /v1/zanto/invoices/prepare /v1/zanto/invoices/send
  /v1/zanto/invoices/batch-preview /v1/zanto/invoices/batch-step /v1/zanto/wallet/challenge /v1/zanto/wallet/confirm
  /v1/zanto/wallet/checkout /v1/zanto/wallet/poll /v1/zanto/wallet/method-setup /v1/zanto/wallet/settings
  /v1/zanto/avv/access-challenge /v1/zanto/avv/access-confirm /v1/zanto/avv/prepare /v1/zanto/avv/accept
  /v1/zanto/avv/download)");
// The entries with a query stand for whole families of paths. Their sample ids cover upper and
// lower case, digits, an underscore and a length of one character. The hyphen in praxis-1_A
// appears only under /v1/templates, because the other families refuse it.
const auto kBoth = words(R"(
  /v1/reminder-rules /v1/zanto/appointment-assignments /v1/zanto/reminder-practice/rules /v1/zanto/chart-preferences
  /v1/zanto/consent-settings /v1/zanto/sender-settings /v1/zanto/signature-settings /v1/zanto/sms-dispatch-settings
  /v1/zanto/email-settings /v1/zanto/invoices/history /v1/zanto/invoices/templates /v1/zanto/recall-templates
  /v1/zanto/patient-selection/templates /v1/zanto/tutorial
  /v1/zanto/site-settings/sender?site=Site_01 /v1/zanto/site-settings/signature?site=a
  /v1/zanto/site-settings/templates?site=B /v1/zanto/site-settings/recall-templates?site=x_y
  /v1/zanto/site-settings/invoice-templates?site=9 /v1/zanto/site-settings/selection-templates?site=Z
  /v1/zanto/chart-settings?group=praxis_1 /v1/templates?group=praxis-1_A)");

TEST(Allowlist, EveryListedPathWithItsMethodsOnly) {
    // The counts catch an entry lost or run together with its neighbour, which the loops below
    // could not notice: they check just what the lists contain.
    EXPECT_EQ(kGet.size(), 22u);
    EXPECT_EQ(kPost.size(), 42u);
    for (const auto& p : kGet) {
        // The second argument is the method, false for reading and true for writing. Each path is
        // asked both ways, so an entry permitted for too much fails as well as a missing one.
        EXPECT_TRUE(connector::permitted(p, false)) << p;
        EXPECT_FALSE(connector::permitted(p, true)) << p;
    }
    for (const auto& p : kPost) {
        EXPECT_FALSE(connector::permitted(p, false)) << p;
        EXPECT_TRUE(connector::permitted(p, true)) << p;
    }
    for (const auto& p : kBoth) {
        EXPECT_TRUE(connector::permitted(p, false)) << p;
        EXPECT_TRUE(connector::permitted(p, true)) << p;
    }
    // No prefix of a listed path admits a longer one, in any form.
    for (const auto* list : {&kGet, &kPost, &kBoth}) {
        for (const auto& p : *list) {
            // Six near misses for each path: a slash, a letter, a query or a fragment added, a
            // space in front, and the last character cut off. For /v1/zanto/types the last one is
            // /v1/zanto/type. A new contract path that equals such a variant of another would fail
            // here.
            for (const std::string& variant : {p + "/", p + "x", p + "?a=1", p + "#", " " + p, p.substr(0, p.size() - 1)}) {
                // Changing the end of an id can give another valid id: Site_01 becomes Site_01x or
                // Site_0. The marker survives in all six variants, so family paths skip this loop
                // entirely.
                if (variant.find("?site=") != std::string::npos || variant.find("?group=") != std::string::npos)
                    continue;  // family paths: checked below
                EXPECT_FALSE(connector::permitted(variant, false)) << variant;
                EXPECT_FALSE(connector::permitted(variant, true)) << variant;
            }
        }
    }
}

TEST(Allowlist, RefusalsOfTheFamiliesAndExactMatching) {
    // The two ids sit on either side of the limit: 128 characters pass, 129 are refused.
    const std::string id128(128, 'a'), id129(129, 'a');
    // The ids are matched as raw text: a%62 is refused, not decoded to ab, and neither &x=1 nor a
    // second ?site= may follow. Case counts, and a family path without its query or with an empty
    // id is no match. The std::string wrappers give all elements one type, which the braced list
    // needs.
    for (const std::string& p : {
             std::string("/v1/zanto/site-settings/sender?site="),
             "/v1/zanto/site-settings/sender?site=" + id129,
             std::string("/v1/zanto/site-settings/sender?site=a-b"),
             std::string("/v1/zanto/site-settings/sender?site=a%62"),
             std::string("/v1/zanto/site-settings/sender?site=a&x=1"),
             std::string("/v1/zanto/site-settings/sender?site=a?site=b"),
             std::string("/v1/zanto/site-settings/sender"),
             std::string("/v1/zanto/site-settings/consent?site=a"),
             std::string("/v1/zanto/site-settings/Sender?site=a"),
             std::string("/v1/zanto/site-settings/options?site=a"),
             std::string("/v1/zanto/site-settings/"),
             std::string("/v1/templates?group="),
             std::string("/v1/templates"),
             "/v1/templates?group=" + id129,
             std::string("/v1/templates?group=a.b"),
             std::string("/v1/zanto/chart-settings?group=a-b"),
             std::string("/v1/zanto/chart-settings?group="),
             std::string("/v1/zanto/chart-settings"),
             std::string("/v1/zanto/practice?x=1"),
             std::string("/v1/zanto/practice/"),
             std::string("/v1/zanto/Practice"),
             std::string("/v1/zanto/reminder-test/status"),
             std::string("/v1/zanto/reminder-test/arm"),
             std::string("/v1/zanto/reminder-test/cancel"),
             std::string("/v1/zanto/reminder-move-test"),
             std::string("/v1/zanto/reminder-delete-test"),
             std::string("/v1/zanto/sandbox-message"),
             std::string("/v1/zanto/sandbox-options"),
             std::string("/v1/zanto/chart-login"),
             std::string("/v1/zanto/chart-status"),
             std::string("/v1/zanto/patient-context"),
             std::string("/v1/zanto/gdt/launch"),
             std::string("/health"),
             std::string(""),
         }) {
        EXPECT_FALSE(connector::permitted(p, false)) << p;
        EXPECT_FALSE(connector::permitted(p, true)) << p;
    }
    // This fixed path shares its prefix with the site families but is for reading only, and it
    // takes no site query, as the list above shows.
    EXPECT_TRUE(connector::permitted("/v1/zanto/site-settings/options", false));
    EXPECT_FALSE(connector::permitted("/v1/zanto/site-settings/options", true));
    EXPECT_TRUE(connector::permitted("/v1/zanto/site-settings/sender?site=" + id128, true));
    EXPECT_TRUE(connector::valid_templates_path("/v1/templates?group=" + id128));
    // The prefix has 20 characters, so the longest accepted templates path has 20 + 128 = 148.
    EXPECT_EQ(("/v1/templates?group=" + id128).size(), 148u);
}

TEST(Allowlist, LongestFamilyPathsPassAndLongPathsAreRefused) {
    // 49 characters of prefix and 128 of id make 177, the longest path accepted in these tests.
    // The group id consists of hyphens alone, which the templates family allows even in first
    // place.
    const std::string site = "/v1/zanto/site-settings/selection-templates?site=" + std::string(128, 'a');
    const std::string group = "/v1/templates?group=" + std::string(128, '-');
    EXPECT_TRUE(connector::permitted(site, false));
    EXPECT_TRUE(connector::permitted(group, true));
    EXPECT_FALSE(connector::permitted(std::string(251, '/'), false));
    // Here the path has a valid family prefix of 31 characters, but 251 more follow, 282 in all.
    EXPECT_FALSE(connector::permitted("/v1/zanto/chart-settings?group=" + std::string(251, 'a'), true));
}

TEST(Allowlist, WalletManagementWrites) {
    // All four are also in the write list above. This check takes no method, just the path.
    for (const char* p : {"/v1/zanto/wallet/checkout", "/v1/zanto/wallet/settings", "/v1/zanto/wallet/poll",
                          "/v1/zanto/wallet/method-setup"})
        EXPECT_TRUE(connector::wallet_management_post(p)) << p;
    // Being a wallet path is not enough: snapshot is a read, and challenge is a permitted write
    // outside this group. The trailing slash shows that the match is exact.
    for (const char* p : {"/v1/zanto/wallet/snapshot", "/v1/zanto/wallet/challenge", "/v1/zanto/wallet/checkout/",
                          "/v1/zanto/wallet/"})
        EXPECT_FALSE(connector::wallet_management_post(p)) << p;
}

}  // namespace

}  // namespace allowlist_test
