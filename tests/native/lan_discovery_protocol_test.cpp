/*
 * Checks the messages of the LAN search as plain data, without sockets: the probe that goes out
 * and the reply that comes back. A reply becomes a candidate only if its size, source address,
 * JSON shape, nonce, mode and certificate all fit, and its server id must be the one computed from
 * that certificate. The tests therefore build up from random nonces, address ranges and
 * certificate parsing to whole replies. Most refusal cases take a valid input and change one
 * thing, so the valid input must itself be accepted for them to mean anything.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "lan_discovery/protocol.hpp"

namespace lan_discovery_protocol_test {

namespace {

using namespace lan_discovery;

// Binary mode keeps the bytes as they are, which matters for line-ending and size checks. A file
// that cannot be opened gives an empty string rather than an error.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(KELVO_SOURCE_DIR) + "/tests/native/fixtures/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The test CA's server id: the first half of SHA-256 over its DER
// (checked independently with `openssl x509 -outform DER | sha256sum`).
const std::string CA_ID = "d3727335e4eade224336088257420fb3";
// A well-formed id that belongs to lan_other_ca.pem. Paired with the certificate of lan_ca.pem, it
// can only be refused by comparing the two.
const std::string OTHER_CA_ID = "2743e6c965965cbd3bf4bab89b5c232f";
// 32 lower-case hex digits, the form that request and parse_candidate accept. The refused nonces
// below differ from it in letter case or length.
const std::string NONCE = "0123456789abcdef0123456789abcdef";

Ipv4 ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text. Otherwise replacing "\n" by "\r\n" would find
    // its own line feed again and not end. from must not be empty, as an empty string matches at
    // each position.
    for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
    return s;
}

TEST(LanProtocol, RandomHexIsFreshHexAndReportsAnUnusableDevice) {
    const auto a = random_hex(), b = random_hex();
    ASSERT_TRUE(a && b);
    EXPECT_TRUE(hex32(*a.value));
    // Two nonces of 32 hex digits carry 128 bits, so a chance match is out of the question in
    // practice.
    EXPECT_NE(*a.value, *b.value);
    for (const char* device : {"/nonexistent/urandom", "/dev/null"}) {  // cannot open / short read
        const auto r = random_hex_from(device);
        EXPECT_FALSE(r) << device;
        EXPECT_EQ(r.error, "Sichere LAN-Suchkennung nicht verfügbar.");
    }
}

TEST(LanProtocol, ProbeIsExactlyTheOrderedObjectPaddedWithSpaces) {
    for (const std::string mode : {"production", "sandbox"}) {
        const auto probe = request(NONCE, mode);
        ASSERT_TRUE(probe) << probe.error;
        const std::string head =
            R"({"protocol":"kelvo-discovery-v2","kind":"probe","nonce":")" + NONCE + R"(","mode":")" + mode +
            R"(","padding":")";
        ASSERT_EQ(probe.value->size(), 3072u);
        EXPECT_EQ(probe.value->substr(0, head.size()), head);
        // The padding fills what the head and the closing quote and brace leave of 3072 bytes.
        EXPECT_EQ(probe.value->substr(head.size()), std::string(3072 - head.size() - 2, ' ') + "\"}");
        // Worked sizes: the head is 122 bytes for "production", and 3072 - 122 - 2 is 2948.
        // "sandbox" is three letters shorter, so it gets 2951 spaces.
        EXPECT_EQ(3072 - head.size() - 2, mode == "production" ? 2948u : 2951u);
    }
    // In order: mixed case, 31 digits, 33 digits and nothing.
    const std::string bad_nonces[] = {"0123456789ABCDEF0123456789abcdef", NONCE.substr(1), NONCE + "0", ""};
    for (const auto& nonce : bad_nonces) EXPECT_EQ(request(nonce, "production").error, "Ungültige LAN-Suchparameter.");
    for (const char* mode : {"Production", "", "sandbox ", "test"})
        EXPECT_EQ(request(NONCE, mode).error, "Ungültige LAN-Suchparameter.") << mode;
}

TEST(LanProtocol, PrivateAddressesAreExactlyTheThreeRanges) {
    // The cases sit on the edges of the ranges. For 172.x the second octet must be 16 to 31, so 15
    // and 32 are the nearest refusals.
    const std::pair<Ipv4, bool> cases[] = {
        {ip(10, 0, 0, 1), true},        {ip(172, 16, 0, 9), true},   {ip(172, 31, 255, 254), true},
        {ip(192, 168, 178, 65), true},  {ip(172, 15, 0, 9), false},  {ip(172, 32, 0, 9), false},
        {ip(127, 0, 0, 1), false},      {ip(169, 254, 1, 1), false}, {ip(100, 64, 0, 1), false},
        {ip(192, 169, 0, 1), false},    {ip(11, 0, 0, 1), false},
    };
    for (const auto& [address, expected] : cases) EXPECT_EQ(is_private_ipv4(address), expected) << ipv4_text(address);
}

TEST(LanProtocol, ServerIdAcceptsEveryCanonicalWrappingOfOneCertificate) {
    const std::string pem = read_fixture("lan_ca.pem");
    ASSERT_FALSE(pem.empty());
    // The base64 body runs from behind the BEGIN line up to the END marker. Joined to one line, it
    // gives the unwrapped variants below.
    const auto body_start = pem.find('\n') + 1, body_end = pem.find("-----END");
    std::string one_line = pem.substr(body_start, body_end - body_start);
    one_line.erase(std::remove(one_line.begin(), one_line.end(), '\n'), one_line.end());
    const std::string accepted[] = {
        pem,
        replace_all(pem, "\n", "\r\n"),
        "-----BEGIN CERTIFICATE-----\n" + one_line + "\n-----END CERTIFICATE-----",
        "-----BEGIN CERTIFICATE-----" + one_line + "-----END CERTIFICATE-----",
        " \t\n" + pem + "\n\n\v\f",
    };
    // The id is taken over the decoded certificate, so line breaks and outer white space do not
    // change it.
    for (const auto& text : accepted) EXPECT_EQ(ca_server_id(text), CA_ID) << text;
    EXPECT_EQ(ca_server_id(read_fixture("lan_other_ca.pem")), OTHER_CA_ID);
}

TEST(LanProtocol, ServerIdRefusesAnythingButOneCleanCertificateBlock) {
    const std::string pem = read_fixture("lan_ca.pem");
    const std::string last = "8Q==";  // the end of the fixture's base64
    // Guards the padding cases below: if the fixture did not contain this text, replace_all would
    // return it unchanged and the cases would test a valid certificate.
    ASSERT_NE(pem.find(last), std::string::npos);
    // The BEGIN line has 27 characters with its line feed at index 27. Searching from 30 skips
    // that one and finds the end of the first base64 line.
    const auto first_line_end = pem.find('\n', 30);
    // In "8Q==" only the first 12 bits are present and 8 of them make a byte, so the last four
    // must be zero. "R" is one higher than "Q" and sets the lowest of them, a second spelling of
    // the same byte that is refused.
    const std::pair<std::string, std::string> refused[] = {
        {"trailing space on a line", pem.substr(0, first_line_end) + " " + pem.substr(first_line_end)},
        {"tab inside the body", pem.substr(0, first_line_end) + "\t" + pem.substr(first_line_end)},
        {"missing padding", replace_all(pem, last, "8Q=")},
        {"surplus padding", replace_all(pem, last, "8Q===")},
        {"non-zero trailing bits", replace_all(pem, last, "8R==")},
        {"two certificates", pem + pem},
        {"non-ASCII byte", replace_all(pem, "CERTIFICATE-----\n", "CERTIFICATE-----\n\xc3\xa4")},
        {"over 2400 bytes", pem + std::string(2401 - pem.size(), '\n')},
        {"empty body", "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----"},
        {"not a certificate", "-----BEGIN CERTIFICATE-----\naGVsbG8gd29ybGQ=\n-----END CERTIFICATE-----"},
        {"other label", replace_all(pem, "CERTIFICATE", "PUBLIC KEY")},
        {"text before the block", "x" + pem},
        {"empty", ""},
    };
    for (const auto& [why, text] : refused) EXPECT_FALSE(ca_server_id(text)) << why;
    // Exactly 2400 bytes (the PEM padded with white space) is still accepted.
    EXPECT_EQ(ca_server_id(pem + std::string(2400 - pem.size(), '\n')), CA_ID);
}

TEST(LanProtocol, CertificateEnvelopeChecksTheOuterDerShape) {
    using B = std::string;
    // The lengths are given explicitly because the literals contain zero bytes, where a plain C
    // string would end.
    const B tbs = B("\x30\x01\x00", 3), alg = B("\x30\x01\x00", 3), sig = B("\x03\x02\x00\x00", 4);
    // 3 + 3 + 4 = 10 bytes, hence the outer length byte 0x0a in most cases.
    const B content = tbs + alg + sig;
    EXPECT_TRUE(certificate_envelope(B("\x30\x0a", 2) + content));
    // A long-form length of at least 128 is fine.
    const B big_tbs = B("\x30\x81\x80", 3) + B(128, '\x05');
    const B big = big_tbs + alg + sig;
    // The first part is 3 + 128 = 131 bytes and the whole 131 + 3 + 4 = 138. That no longer fits
    // the short form, which ends at 127, so 0x81 announces one length byte.
    EXPECT_TRUE(certificate_envelope(B("\x30\x81", 2) + B(1, static_cast<char>(big.size())) + big));
    // Where a part is shortened or added, the outer length is adjusted to match, so that only the
    // named defect can cause the refusal. Without the to-be-signed content it is 2 + 3 + 4 = 9,
    // and with two extra bytes at the end 12, or 0x0c.
    const std::pair<const char*, B> refused[] = {
        {"long form below 128", B("\x30\x81\x0a", 3) + content},
        {"leading zero length byte", B("\x30\x82\x00\x0a", 4) + content},
        {"indefinite length", B("\x30\x80", 2) + content + B("\x00\x00", 2)},
        {"one byte after the outer sequence", B("\x30\x0a", 2) + content + B(1, '\x00')},
        {"length beyond the input", B("\x30\x0b", 2) + content},
        {"outer tag not a sequence", B("\x31\x0a", 2) + content},
        {"empty to-be-signed part", B("\x30\x09", 2) + B("\x30\x00", 2) + alg + sig},
        {"empty algorithm", B("\x30\x09", 2) + tbs + B("\x30\x00", 2) + sig},
        {"bit string with unused bits", B("\x30\x0a", 2) + tbs + alg + B("\x03\x02\x01\x00", 4)},
        {"bit string too short", B("\x30\x09", 2) + tbs + alg + B("\x03\x01\x00", 3)},
        {"signature not a bit string", B("\x30\x0a", 2) + tbs + alg + B("\x04\x02\x00\x00", 4)},
        {"bit string not last", B("\x30\x0c", 2) + tbs + alg + sig + B("\x05\x00", 2)},
        {"empty", B()},
    };
    for (const auto& [why, der] : refused) EXPECT_FALSE(certificate_envelope(der)) << why;
}

class LanReply : public ::testing::Test {
protected:
    // Declared before reply, whose initialiser copies it. Members are initialised in declaration
    // order.
    std::string pem = read_fixture("lan_ca.pem");
    // The ordered type keeps the keys as written when dumped. Tests copy this reply before
    // changing it.
    nlohmann::ordered_json reply = {{"protocol", "kelvo-discovery-v2"}, {"kind", "candidate"}, {"nonce", NONCE},
                                    {"mode", "production"},         {"serverId", CA_ID},    {"port", 4004},
                                    {"caPem", pem}};
    // Fixes the nonce and mode of the search, so a test varies only the datagram and its sender.
    std::optional<LanCandidate> parse(const std::string& datagram, Ipv4 from = ip(192, 168, 178, 65)) {
        return parse_candidate(datagram, NONCE, "production", from);
    }
};

TEST_F(LanReply, AValidReplyBecomesACandidateOfItsSourceAddress) {
    const auto c = parse(reply.dump());
    ASSERT_TRUE(c);
    EXPECT_EQ(c->endpoint, "https://192.168.178.65:4004");
    EXPECT_EQ(c->server_id, CA_ID);
    EXPECT_EQ(c->ca_pem, pem);  // unchanged, trailing line feed included
    // Key order is free; surrounding white space is allowed.
    nlohmann::json sorted = nlohmann::json::parse(reply.dump());
    // The plain json type sorts its keys, so caPem comes first here. dump(2) adds line breaks and
    // indentation inside the object as well.
    EXPECT_TRUE(parse(" \n" + sorted.dump(2) + "\r\n\t "));
    EXPECT_EQ(parse_candidate(reply.dump(), NONCE, "production", ip(172, 16, 0, 9))->endpoint,
              "https://172.16.0.9:4004");
    EXPECT_TRUE(parse_candidate(reply.dump(), NONCE, "production", ip(172, 31, 255, 254)));
}

TEST_F(LanReply, AnyDeviationDropsTheWholeReply) {
    // Works on a copy. Assigning through the key replaces an existing value or appends a new key,
    // so the same helper makes the extra-key case.
    auto with = [&](const char* key, nlohmann::ordered_json value) {
        auto r = reply;
        r[key] = std::move(value);
        return r.dump();
    };
    auto without = [&](const char* key) {
        auto r = reply;
        r.erase(key);
        return r.dump();
    };
    std::string body = reply.dump();
    // Drops the closing brace so that a second "kind" can be appended as text, since a JSON object
    // in memory cannot hold a key twice. The repeated value is the correct one, so the repetition
    // alone is refused.
    body.pop_back();
    const std::pair<const char*, std::string> refused[] = {
        {"extra key", with("name", "Praxis")},
        {"port as a string", with("port", "4004")},
        {"other port", with("port", 4005)},
        {"negative port", with("port", -4004)},
        {"missing key", without("mode")},
        {"duplicate key", body + R"(,"kind":"candidate"})"},
        {"wrong nonce", with("nonce", "fedcba9876543210fedcba9876543210")},
        {"wrong mode", with("mode", "sandbox")},
        {"wrong kind", with("kind", "probe")},
        {"wrong protocol", with("protocol", "kelvo-discovery-v1")},
        {"server id in upper case", with("serverId", "D3727335E4EADE224336088257420FB3")},
        {"foreign server id", with("serverId", OTHER_CA_ID)},
        {"short server id", with("serverId", CA_ID.substr(1))},
        {"invalid certificate", with("caPem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----")},
        {"null value", with("caPem", nullptr)},
        {"text after the object", reply.dump() + " x"},
        {"two objects", reply.dump() + reply.dump()},
        {"array", nlohmann::json::array({reply}).dump()},
        {"not JSON", "hello"},
        {"empty", ""},
    };
    for (const auto& [why, datagram] : refused) EXPECT_FALSE(parse(datagram)) << why;
    // A port written as a float is refused, whatever its value.
    std::string float_port = reply.dump();
    // The replaced text is 11 characters long, then 13 in the second step. Both new spellings
    // equal 4004 in value, so the number's type decides and not its size.
    float_port.replace(float_port.find("\"port\":4004"), 11, "\"port\":4004.0");
    EXPECT_FALSE(parse(float_port));
    float_port.replace(float_port.find("\"port\":4004.0"), 13, "\"port\":4.004e3");
    EXPECT_FALSE(parse(float_port));
}

TEST_F(LanReply, SizeSourceAndProbeParametersAreChecked) {
    const std::string dump = reply.dump();
    // Keeps the unsigned subtractions below from wrapping if the fixture grows.
    ASSERT_LT(dump.size(), 3072u);
    EXPECT_TRUE(parse(dump + std::string(3072 - dump.size(), ' ')));
    // The padding is white space, which is allowed after the object, so the one byte over 3072 is
    // the sole reason for the refusal.
    EXPECT_FALSE(parse(dump + std::string(3073 - dump.size(), ' ')));
    for (Ipv4 from : {ip(172, 15, 0, 9), ip(172, 32, 0, 9), ip(127, 0, 0, 1), ip(169, 254, 1, 1), ip(8, 8, 8, 8)})
        EXPECT_FALSE(parse(dump, from)) << ipv4_text(from);
    // These two calls differ from the reply's nonce and mode in letter case only, which is enough
    // to refuse it.
    EXPECT_FALSE(parse_candidate(dump, "0123456789ABCDEF0123456789ABCDEF", "production", ip(10, 0, 0, 2)));
    EXPECT_FALSE(parse_candidate(dump, NONCE, "Production", ip(10, 0, 0, 2)));
    auto sandbox = reply;
    sandbox["mode"] = "sandbox";
    // The mode must match the one searched for. A sandbox reply is dropped by a production search
    // above and accepted by a sandbox search here.
    EXPECT_TRUE(parse_candidate(sandbox.dump(), NONCE, "sandbox", ip(10, 0, 0, 2)));
}

}  // namespace

}  // namespace lan_discovery_protocol_test
