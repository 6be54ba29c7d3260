// libFuzzer target for the discovery reply parser: whatever arrives on the
// discovery socket must neither crash the client nor be half accepted.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lan_discovery/protocol.hpp"

namespace {
constexpr std::string_view NONCE = "0123456789abcdef0123456789abcdef";
constexpr lan_discovery::Ipv4 SOURCE = (10u << 24) | (77u << 16) | 2u;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (const auto c = lan_discovery::parse_candidate(input, NONCE, "production", SOURCE)) {
        // An accepted reply is whole: its id is the CA's, its address the sender's.
        if (!lan_discovery::hex32(c->server_id) || lan_discovery::ca_server_id(c->ca_pem) != c->server_id ||
            c->endpoint != "https://10.77.0.2:4004" || size > lan_discovery::MAX_REPLY_SIZE)
            std::abort();
    }
    (void)lan_discovery::ca_server_id(input);
    (void)lan_discovery::certificate_envelope(input);
    return 0;
}
