/*
 * Tests connector::ca_fingerprint and connector::connection_http without starting a server. A
 * shell running openssl creates the certificates and also hashes their DER form, so the expected
 * fingerprint is computed independently of the code under test. The second test sets two accepted
 * connection records against five refused ones, which differ from a good record in one respect
 * apiece and must all give the same error text.
 */
#include <gtest/gtest.h>

#include <regex>

#include "connector/client.hpp"
#include "platform/crypto.hpp"
#include "run_process.hpp"

namespace connector_client_test {

namespace {

using connector::Connection;

const std::string kToken(64, 'c');

struct Ca {
    std::string pem;
    std::string der_sha256;  // lower-case hex
};

// The script prints the PEM, a line "@@" and 64 hex digits; at + 3 skips the marker and its
// newline. "@" is not a base64 character, so the marker cannot occur inside the certificate body.
// cn goes unquoted into the shell text, so pass a plain word.
Ca make_ca(const char* cn) {
    std::string script = std::string(
                             "d=$(mktemp -d) && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
                             "-nodes -keyout $d/k -out $d/c -subj /CN=") +
                         cn +
                         " -days 2 2>/dev/null && cat $d/c && echo @@ && openssl x509 -in $d/c -outform der | "
                         "sha256sum | cut -c1-64 && rm -rf $d";
    auto out = testsupport::run_process({"/bin/sh", "-c", script}).out;
    auto at = out.find("@@\n");
    return {out.substr(0, at), out.substr(at + 3, 64)};
}

// The space goes in front of indexes 4, 8 and so on, never index 0, so 64 digits give 16 groups
// and 79 characters with no space at either end.
std::string grouped_upper(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i < hex.size(); ++i) {
        if (i && i % 4 == 0) out.push_back(' ');
        out.push_back(static_cast<char>(std::toupper(hex[i])));
    }
    return out;
}

TEST(CaFingerprint, HashesTheFirstCertificatesDer) {
    Ca a = make_ca("A"), b = make_ca("B");
    const std::string expected = grouped_upper(a.der_sha256);
    EXPECT_EQ(connector::ca_fingerprint(a.pem), expected);
    EXPECT_TRUE(std::regex_match(expected, std::regex("([0-9A-F]{4} ){15}[0-9A-F]{4}")));

    // Line endings are not part of the DER, so CRLF must not change the fingerprint.
    std::string crlf;
    for (char c : a.pem) {
        if (c == '\n') crlf += "\r\n";
        else crlf += c;
    }
    EXPECT_EQ(connector::ca_fingerprint(crlf), expected);
    EXPECT_EQ(connector::ca_fingerprint(a.pem + b.pem), expected);  // only the first certificate
    EXPECT_EQ(connector::ca_fingerprint("preamble\n" + a.pem), expected);

    // A body that is not canonical base64: the hash of the whole text.
    std::string spaced = a.pem;
    // The offset lands after the first four base64 characters of the body, so the PEM header line
    // stays intact.
    spaced.insert(spaced.find('\n') + 5, " ");
    EXPECT_EQ(connector::ca_fingerprint(spaced), grouped_upper(platform::sha256_hex(spaced)));
    EXPECT_EQ(connector::ca_fingerprint("no certificate"), grouped_upper(platform::sha256_hex("no certificate")));
    EXPECT_EQ(connector::ca_fingerprint(""), grouped_upper(platform::sha256_hex("")));
}

TEST(ConnectorClient, BuildsOnlyForValidConnections) {
    Ca a = make_ca("A");
    EXPECT_TRUE(connector::connection_http({"http://127.0.0.1:4004", kToken, "", false}).ok());
    EXPECT_TRUE(connector::connection_http({"https://192.168.0.9:4004", kToken, a.pem, false}).ok());
    const std::string invalid(connector::kClientConnectionInvalid);
    for (const Connection& c : {Connection("http://127.0.0.1:4004", kToken, a.pem, false),
                                Connection("https://192.168.0.9:4004", kToken, "", false),
                                Connection("https://192.168.0.9:4004", kToken, "not a pem", false),
                                Connection("https://8.8.8.8:4004", kToken, a.pem, false),
                                Connection("https://192.168.0.9:4004", "short", a.pem, false)}) {
        auto r = connector::connection_http(c);
        ASSERT_FALSE(r.ok()) << c.endpoint;
        EXPECT_EQ(r.error, invalid);
    }
}

}  // namespace

}  // namespace connector_client_test
