#include <gtest/gtest.h>

#include "connector/gateway_rules.hpp"

namespace {

TEST(GatewayRules, UserScopedPaths) {
    for (const char* p : {"/v1/zanto/practice", "/v1/zanto/login-users", "/v1/zanto/chart-status",
                          "/v1/zanto/chart-logout", "/v1/zanto/chart-login", "/v1/zanto/practice?x=1"})
        EXPECT_FALSE(connector::requires_user(p)) << p;
    for (const char* p : {"/v1/zanto/chart-switch", "/v1/zanto/chart-select-site", "/v1/zanto/sms/options",
                          "/v1/zanto/practice/", "/v1/zanto/Practice", "/v1/templates?group=g",
                          "/v1/zanto/site-settings/options", "/v1/zanto/patient-context", ""})
        EXPECT_TRUE(connector::requires_user(p)) << p;
}

TEST(GatewayRules, TimeoutsLaterRowsWin) {
    struct Case {
        const char* path;
        long seconds;
    };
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
    EXPECT_EQ(connector::patient_selection_timeout("/v1/zanto/combined-searches/execute"), 90);
    EXPECT_EQ(connector::patient_selection_timeout("/v1/zanto/combined-searches"), std::nullopt);
}

}  // namespace
