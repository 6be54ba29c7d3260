/*
 * Checks the decisions the gateway takes from a path alone, or from a path and its direction:
 * whether a user must be signed in, which extra steps a request needs, and how long it may take.
 * The functions are called directly, with no store, session or transport, so a failure here points
 * at the rules themselves. Each table row is checked on its own and names its path on failure.
 */
#include <gtest/gtest.h>

#include "connector/gateway_rules.hpp"

namespace gateway_rules_test {

namespace {

TEST(GatewayRules, UserScopedPaths) {
    // The paths that work without a user. A query does not change the answer: practice?x=1 counts
    // as practice.
    for (const char* p : {"/v1/zanto/practice", "/v1/zanto/login-users", "/v1/zanto/chart-status",
                          "/v1/zanto/chart-logout", "/v1/zanto/chart-login", "/v1/zanto/practice?x=1"})
        EXPECT_FALSE(connector::requires_user(p)) << p;
    // Needing a user is the default, and the exemptions match exactly: a trailing slash, a capital
    // letter or an empty path already falls outside them.
    for (const char* p : {"/v1/zanto/chart-switch", "/v1/zanto/chart-select-site", "/v1/zanto/sms/options",
                          "/v1/zanto/practice/", "/v1/zanto/Practice", "/v1/templates?group=g",
                          "/v1/zanto/site-settings/options", "/v1/zanto/patient-context", ""})
        EXPECT_TRUE(connector::requires_user(p)) << p;
}

// What the gateway does besides sending: each row for the paths it names,
// writes-only rows not for reads, and nothing for a neighbouring path.
TEST(GatewayRules, PathRowsApplyToTheirPathsOnly) {
    // One path in one direction with the rule expected for it. An empty unknown means that a lost
    // reply has no outcome code of its own.
    struct Case {
        const char* path;
        bool write;
        bool permit, binding, smtp, mail;
        const char* unknown;
    };
    // Several paths appear in both directions. Checkout has its permit and outcome code as a write
    // and neither as a read, while avv/context keeps its code even as a read. The bare
    // /v1/zanto/avv gets nothing, since the rule covers what lies below it.
    for (const Case& c : std::initializer_list<Case>{
             {"/v1/zanto/wallet/checkout", true, true, false, false, false, "wallet_outcome_unknown"},
             {"/v1/zanto/wallet/method-setup", true, true, false, false, false, "wallet_outcome_unknown"},
             {"/v1/zanto/wallet/checkout", false, false, false, false, false, ""},
             {"/v1/zanto/wallet/status", true, false, false, false, false, ""},
             {"/v1/zanto/avv/accept", true, false, false, false, false, "avv_outcome_unknown"},
             {"/v1/zanto/avv/context", false, false, false, false, false, "avv_outcome_unknown"},
             {"/v1/zanto/avv", true, false, false, false, false, ""},
             {"/v1/zanto/sms/quote", true, false, true, false, false, ""},
             {"/v1/zanto/sms/send", false, false, true, false, false, ""},
             {"/v1/zanto/sms/options", false, false, false, false, false, ""},
             {"/v1/zanto/email-settings", true, false, false, true, false, ""},
             {"/v1/zanto/email-settings", false, false, false, false, false, ""},
             {"/v1/zanto/patient-context", true, false, false, false, true, ""},
             {"/v1/zanto/patient-context", false, false, false, false, false, ""},
             {"/v1/zanto/practice", false, false, false, false, false, ""},
         }) {
        auto r = connector::path_rule(c.path, c.write);
        std::string at = std::string(c.path) + (c.write ? " POST" : " GET");
        EXPECT_EQ(r.switch_permit, c.permit) << at;
        EXPECT_EQ(r.gdt_binding, c.binding) << at;
        EXPECT_EQ(r.smtp_secret, c.smtp) << at;
        EXPECT_EQ(r.mail_patient_context, c.mail) << at;
        EXPECT_EQ(r.outcome_unknown, c.unknown) << at;
    }
}

// Paths with a common beginning can differ: invoices/history gets 30 seconds, invoices/prepare 120
// and invoices/batch-preview 300. A change to a broad row must therefore leave the narrower ones
// in force.
TEST(GatewayRules, TimeoutsLaterRowsWin) {
    struct Case {
        const char* path;
        long seconds;
    };
    // The table is in seconds and the function answers in milliseconds, so 28 here means 28000
    // there. The row with ?site=a shows that a query does not hide the path from its rule.
    for (const Case& c : std::initializer_list<Case>{
             {"/v1/zanto/backups/restore", 90},
             {"/v1/zanto/email/recall-send", 300},
             {"/v1/zanto/email/recall-prepare", 300},
             {"/v1/zanto/invoices/prepare", 120},
             {"/v1/zanto/invoices/batch-preview", 300},
             {"/v1/zanto/avv/context", 45},
             {"/v1/zanto/wallet/checkout", 75},
             {"/v1/zanto/sms/quote", 90},
             {"/v1/zanto/sms-dispatch-settings", 120},
             {"/v1/zanto/recall-sms/prepare", 300},
             {"/v1/zanto/patient-selection/send", 300},
             {"/v1/zanto/combined-searches/execute", 90},
             {"/v1/zanto/site-settings/sender?site=a", 28},
             {"/v1/zanto/site-settings/options", 28},
             {"/v1/zanto/chart-login", 28},
             {"/v1/zanto/chart-select-site", 28},
             {"/v1/zanto/chart-logout", 30},
             {"/v1/zanto/invoices/history", 30},
             {"/v1/zanto/practice", 30},
         })
        EXPECT_EQ(connector::request_timeout_ms(c.path), c.seconds * 1000) << c.path;
    // This helper answers in seconds, unlike request_timeout_ms, and gives nullopt for a path it
    // has no limit for, so that another rule can apply.
    EXPECT_EQ(connector::patient_selection_timeout("/v1/zanto/combined-searches/execute"), 90);
    EXPECT_EQ(connector::patient_selection_timeout("/v1/zanto/combined-searches"), std::nullopt);
}

}  // namespace

}  // namespace gateway_rules_test
