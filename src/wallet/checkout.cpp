#include "wallet/checkout.hpp"

#include <cctype>

#include "linux_desktop_app/linux_desktop_app.hpp"
#include "platform/spawn.hpp"
#include "platform/url.hpp"

extern char** environ;

namespace wallet {

namespace {

bool control_free(std::string_view text) {
    auto cps = platform::utf8_decode(text);
    if (!cps) return false;
    for (char32_t c : *cps)
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
    return true;
}

// What the URL parser does before it reads a scheme: outer C0 controls and
// spaces trimmed, tabs and line breaks removed anywhere.
std::string url_prelude(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
    std::string out;
    for (char c : text.substr(b, e - b))
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    return out;
}

// True when the text begins with a scheme ("javascript:", "mailto:",
// "file:"): then it is an absolute URL, just not one of the network kind
// that platform::parse_url reads, and it is refused rather than called
// invalid.
bool has_other_scheme(std::string_view text) {
    std::string s = url_prelude(text);
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (size_t i = 1; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == ':') {
            // The network schemes are the parser's own: a failure there is
            // a broken link ("https://" without a host).
            std::string scheme = platform::ascii_lower(s.substr(0, i));
            for (const char* own : {"http", "https", "ws", "wss", "ftp"})
                if (scheme == own) return false;
            return true;
        }
        if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return false;
    }
    return false;
}

}  // namespace

CheckoutLink check_checkout_link(std::string_view text) {
    auto url = platform::parse_url(text);
    if (!url) return has_other_scheme(text) ? CheckoutLink::refused : CheckoutLink::invalid;
    if (url->scheme != "https") return CheckoutLink::refused;
    if (url->host != kCheckoutHost && url->host != kInvoiceHost) return CheckoutLink::refused;
    if (!url->username.empty() || !url->password.empty()) return CheckoutLink::refused;
    if (url->port && *url->port != 443) return CheckoutLink::refused;
    if (!control_free(text)) return CheckoutLink::refused;
    return CheckoutLink::allowed;
}

platform::CommandResult open_stripe_checkout(const std::string& url) {
    switch (check_checkout_link(url)) {
        case CheckoutLink::invalid: return platform::CommandResult::failure(kCheckoutInvalid);
        case CheckoutLink::refused: return platform::CommandResult::failure(kCheckoutRefused);
        case CheckoutLink::allowed: break;
    }
    std::vector<std::string> env = linux_desktop_app::launch_environment(environ);
    std::vector<char*> cenv;
    cenv.reserve(env.size() + 1);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (!platform::spawn_detached({kBrowserOpener, url}, cenv.data()))
        return platform::CommandResult::failure(kBrowserFailed);
    return platform::CommandResult::success(nullptr);
}

namespace {
using namespace shell::rows;

const shell::Command kRows[] = {
    {"open_stripe_checkout", G, {shell::str("url")}, [](const C&, const A& a) { return open_stripe_checkout(a.str("url")); }},
};
}  // namespace

shell::CommandRows command_rows() { return kRows; }

}  // namespace wallet
