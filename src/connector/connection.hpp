// The one stored connection to a practice connector.
#pragma once

#include <string>
#include <string_view>

namespace connector {

// The connector on this machine over plain HTTP: the only plain address.
// Answers that several connector commands give.
inline constexpr std::string_view kSessionRequired = "zanto_session_required";
inline constexpr std::string_view kSignIn = "Bitte mit Ihrem Zanto-Benutzer anmelden.";
inline constexpr std::string_view kServerReplyInvalid = "Serverantwort ungültig.";

inline constexpr std::string_view kPlainLocalEndpoint = "http://127.0.0.1:4004";
// The same connector once it offers HTTPS.
inline constexpr std::string_view kLocalHttpsEndpoint = "https://127.0.0.1:4004";

struct Connection {
    std::string endpoint;        // base address, no trailing "/"
    std::string token;           // 64 hexadecimal digits
    std::string ca_pem;          // empty only for the plain local endpoint
    bool enrolled_device = false;

    Connection() = default;
    Connection(std::string e, std::string t, std::string ca, bool enrolled)
        : endpoint(std::move(e)), token(std::move(t)), ca_pem(std::move(ca)), enrolled_device(enrolled) {}
    Connection(const Connection&) = default;
    Connection(Connection&&) noexcept = default;
    Connection& operator=(const Connection&) = default;
    Connection& operator=(Connection&&) noexcept = default;
    ~Connection();  // wipes the token

    bool operator==(const Connection& o) const {
        return endpoint == o.endpoint && token == o.token && ca_pem == o.ca_pem &&
               enrolled_device == o.enrolled_device;
    }
};

// Exactly 64 characters 0-9, a-f, A-F.
bool valid_token(std::string_view token);

}  // namespace connector
