// Opening the payment provider's hosted checkout and invoice pages in the
// desktop's browser. The web view never navigates there itself; the page
// hands the link it got from the connector to `open_stripe_checkout`, which
// opens it only when it leads to exactly one of the provider's two hosts.
#pragma once

#include <string>
#include <string_view>

#include "platform/command.hpp"
#include "shell/dispatcher.hpp"

namespace wallet {

// The provider and its two hosts. The credit view keeps a frozen copy of
// the pair (ui/wallet-ui.mjs) for its own check before it calls the command;
// a native test fails when the copies differ.
inline constexpr std::string_view kProviderName = "Stripe";
inline constexpr std::string_view kCheckoutHost = "checkout.stripe.com";
inline constexpr std::string_view kInvoiceHost = "invoice.stripe.com";

inline constexpr const char* kCheckoutInvalid = "Ungültiger Checkout-Link.";
inline constexpr const char* kCheckoutRefused = "Checkout-Link nicht freigegeben.";
inline constexpr const char* kBrowserFailed = "Browser konnte nicht geöffnet werden.";

enum class CheckoutLink { allowed, invalid, refused };

// The rule on the text as the page sent it: an absolute URL (WHATWG, no
// base), then scheme "https", one of the two hosts whole and exact, no user
// name or password, no port but 443, and no control character (C0, DEL, C1)
// anywhere in the text as received, since URL parsing would silently drop
// tabs and line breaks.
CheckoutLink check_checkout_link(std::string_view text);

// The desktop's handler for https links, found on PATH.
inline constexpr const char* kBrowserOpener = "xdg-open";

// The command: checks the link, then starts the opener with the unchanged
// text as its one argument (no shell), with the loader's and the AppImage
// runtime's variables dropped from its environment, and does not wait for
// it. Answers null, or one of the three German messages above.
platform::CommandResult open_stripe_checkout(const std::string& url);

// The rows of this module's page commands for the application's table.
shell::CommandRows command_rows();

}  // namespace wallet
