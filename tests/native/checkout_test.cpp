// The checkout opener: the link rule (against Node's URL object too), the
// provider hosts shared with the credit view, and the real start of the
// opener: found on PATH, unchanged argument, filtered environment, reaped.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

#include "gdt_fixture.hpp"
#include "run_process.hpp"
#include "scoped_env.hpp"
#include "update_support.hpp"
#include "wallet/checkout.hpp"

namespace checkout_test {

namespace {

using wallet::CheckoutLink;

// Cases are written with {c} and {i} for the checkout and invoice host, so
// the hosts live in one place only.
std::string with_hosts(std::string s) {
    for (auto [mark, host] : {std::pair{"{c}", wallet::kCheckoutHost}, std::pair{"{i}", wallet::kInvoiceHost}})
        for (size_t at; (at = s.find(mark)) != std::string::npos;) s.replace(at, 3, host);
    return s;
}

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

TEST(Checkout, LinkRuleTable) {
    struct Case { std::string link; CheckoutLink want; };
    const std::vector<Case> cases = {
        {"https://{c}/c/pay/cs_live_a1#fid", CheckoutLink::allowed},
        {"https://{i}/i/acct_1/live_x?s=em", CheckoutLink::allowed},
        {"https://{c}:443/c/pay", CheckoutLink::allowed},  // the default port vanishes in parsing
        {"https://" + upper(wallet::kCheckoutHost) + "/c/pay", CheckoutLink::allowed},
        {"https://{c}:443@evil.example/", CheckoutLink::refused},
        {"https://{c}./c/pay", CheckoutLink::refused},
        {"https://pay.{c}/", CheckoutLink::refused},
        {"https://{c}.evil.example/", CheckoutLink::refused},
        {"https://127.0.0.1/c/pay", CheckoutLink::refused},
        {"https://[::1]/", CheckoutLink::refused},
        {"https://{c}:8443/", CheckoutLink::refused},
        {"https://{c}:80/", CheckoutLink::refused},
        {"http://{c}/c/pay", CheckoutLink::refused},
        {"https://user@{c}/", CheckoutLink::refused},
        {"https://:secret@{c}/", CheckoutLink::refused},
        {"https://{c}/c\tpay", CheckoutLink::refused},  // parsing would drop the tab
        {"https://{c}/c\npay", CheckoutLink::refused},
        {"https://{c}/c/pay\x7f", CheckoutLink::refused},
        {"https://{c}/c/pay\xc2\x85", CheckoutLink::refused},  // U+0085, a C1 control
        {"https://{c}/c/pay\xc2\xa0", CheckoutLink::allowed},  // U+00A0 is none
        {"javascript:alert(1)", CheckoutLink::refused},
        {"/c/pay/cs_live_a1", CheckoutLink::invalid},
        {"//{c}/c/pay", CheckoutLink::invalid},
        {"https://", CheckoutLink::invalid},
        {"http:", CheckoutLink::invalid},
        {"", CheckoutLink::invalid},
        {"https://{c}/\xff", CheckoutLink::invalid},  // not UTF-8
    };
    for (const auto& c : cases) {
        std::string link = with_hosts(c.link);
        EXPECT_EQ(wallet::check_checkout_link(link), c.want) << nlohmann::json(link).dump(-1, ' ', true);
    }
}

TEST(Checkout, RuleAgreesWithNodeUrl) {
    auto r = testsupport::run_process({"/usr/bin/env", "node",
                                       std::string(KELVO_SOURCE_DIR) + "/tests/native/oracles/checkout_cases.mjs",
                                       std::string(wallet::kCheckoutHost), std::string(wallet::kInvoiceHost)});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    auto cases = nlohmann::json::parse(r.out);
    ASSERT_GE(cases.size(), 60u);
    const char* names[] = {"allowed", "invalid", "refused"};
    for (const auto& c : cases) {
        const std::string link = c[0];
        EXPECT_EQ(names[static_cast<int>(wallet::check_checkout_link(link))], c[1].get<std::string>())
            << nlohmann::json(link).dump(-1, ' ', true);
    }
}

// The credit view checks links before it calls the command; its frozen copy
// of the hosts must be this pair.
TEST(Checkout, CreditViewHoldsTheSameHosts) {
    std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/ui/wallet-ui.mjs");
    ASSERT_TRUE(in) << "ui/wallet-ui.mjs missing";
    std::stringstream text;
    text << in.rdbuf();
    std::smatch m;
    const std::string src = text.str();
    ASSERT_TRUE(std::regex_search(src, m, std::regex(
        R"(PAYMENT_PROVIDER\s*=\s*Object\.freeze\(\{\s*name:\s*'([^']*)',\s*checkoutHost:\s*'([^']*)',\s*invoiceHost:\s*'([^']*)')")));
    EXPECT_EQ(m[1].str(), wallet::kProviderName);
    EXPECT_EQ(m[2].str(), wallet::kCheckoutHost);
    EXPECT_EQ(m[3].str(), wallet::kInvoiceHost);
    EXPECT_EQ(wallet::kCheckoutHost.size(), 19u);
    EXPECT_EQ(wallet::kInvoiceHost.size(), 18u);
}

using testsupport::slurp;

std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> out;
    size_t b = 0;
    for (size_t e; (e = s.find('\0', b)) != std::string::npos; b = e + 1) out.push_back(s.substr(b, e - b));
    return out;
}

// Waits for the recorder's first .args file; answers its pid ("" on time-out).
std::string await_record(const std::string& dir) {
    for (int i = 0; i < 500; ++i) {
        if (DIR* d = opendir(dir.c_str())) {
            std::string found;
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n.size() > 5 && n.ends_with(".args")) found = n.substr(0, n.size() - 5);
            }
            closedir(d);
            if (!found.empty()) return found;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
}

// True once the process is gone (reaped); a zombie keeps its /proc entry.
bool gone(const std::string& pid) {
    for (int i = 0; i < 500; ++i) {
        struct stat st;
        if (stat(("/proc/" + pid).c_str(), &st) != 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Checkout, StartsTheOpenerFromPathWithTheTextUnchangedAndReapsIt) {
    gdtfixture::TempDir record;
    testsupport::ScopedEnv path("PATH", std::string(KELVO_SOURCE_DIR) + "/tests/fixtures/opener:/usr/bin:/bin");
    testsupport::ScopedEnv out("KELVO_OPEN_RECORD", record.path());
    testsupport::ScopedEnv preload("LD_PRELOAD", "");
    testsupport::ScopedEnv libs("LD_LIBRARY_PATH", "/opt/app/lib");
    testsupport::ScopedEnv appimage("APPIMAGE", "/tmp/app.AppImage");
    testsupport::ScopedEnv kept("KELVO_KEPT", "yes");

    // A refused link starts nothing.
    auto refused = wallet::open_stripe_checkout(with_hosts("https://{c}:8443/c/pay"));
    EXPECT_EQ(refused.error, "Checkout-Link nicht freigegeben.");
    auto invalid = wallet::open_stripe_checkout("/c/pay");
    EXPECT_EQ(invalid.error, "Ungültiger Checkout-Link.");

    // Spaces, quotes, "$" and ";" would change a shell's reading; none is used.
    const std::string link = with_hosts("https://{c}/c/pay/cs_live_a1 'x' \"$HOME\";`id`?q=ä#fid");
    auto started = wallet::open_stripe_checkout(link);
    ASSERT_TRUE(started.ok) << started.error;
    EXPECT_TRUE(started.value.is_null());
    std::string pid = await_record(record.path());
    ASSERT_FALSE(pid.empty()) << "the opener did not run";
    EXPECT_EQ(split_nul(slurp(record.path() + "/" + pid + ".args")), std::vector<std::string>{link});
    auto env = split_nul(slurp(record.path() + "/" + pid + ".env"));
    bool saw_kept = false;
    for (const auto& e : env) {
        EXPECT_FALSE(e.starts_with("LD_") || e.starts_with("APPIMAGE=")) << e;
        saw_kept |= e == "KELVO_KEPT=yes";
    }
    EXPECT_TRUE(saw_kept);
    EXPECT_TRUE(gone(pid)) << "the opener was left a zombie";
}

TEST(Checkout, WithoutAnOpenerOnPathTheBrowserCannotBeOpened) {
    gdtfixture::TempDir empty;
    testsupport::ScopedEnv path("PATH", empty.path());
    auto r = wallet::open_stripe_checkout(with_hosts("https://{i}/i/acct_1/live_x"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "Browser konnte nicht geöffnet werden.");
}

}  // namespace

}  // namespace checkout_test
