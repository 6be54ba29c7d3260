// The embedded contract table: it agrees with the released files and the
// manifest, resolves exactly the five contract URLs, and verifies the
// fingerprint before anything is saved.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <nlohmann/json.hpp>
#include <vector>

#include "app/command_table.hpp"
#include "avv_download/avv_download.hpp"
#include "contracts/contracts.hpp"
#include "platform/crypto.hpp"
#include "shell/dispatcher.hpp"
#include "update_support.hpp"

namespace contracts_test {

namespace fs = std::filesystem;

namespace {

const fs::path kRepo = KELVO_SOURCE_DIR;
const std::string kOrigin = "https://api.velquaris.de";

using testsupport::slurp;

// Gives a null value when no entry names the file. Reading a key of that null from a const
// variable throws, and so does converting the resulting null to a string, so a missing entry fails
// the calling test instead of passing quietly.
nlohmann::json manifest_entry(const std::string& file) {
    const auto manifest = nlohmann::json::parse(slurp(kRepo / "ui/contracts/manifest.json"));
    for (const auto& c : manifest["contracts"])
        if (c["file"] == file) return c;
    return {};
}

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The fingerprint is the hash of the HTML source, not of the PDF. An unknown URL gives an empty
// string, which is why the test below first asserts a length of 64.
std::string fingerprint(const std::string& url) {
    auto d = contracts::document(url);
    return d ? platform::sha256_hex(d.value->html) : "";
}

// Looks the command up in the real table and calls its body directly. Success and failure are
// folded into one string, the dumped JSON or the error code, so a test can compare either with a
// single check.
std::string run(const char* command, const nlohmann::ordered_json& args) {
    const shell::Command* cmd = shell::find_command(app::command_table(), command);
    if (!cmd) return "no command";
    const auto r = cmd->body({"main"}, shell::Args(args));
    return r.ok ? r.value.dump() : r.error;
}

}  // namespace

TEST(ContractTable, AgreesWithTheReleasedFilesAndTheManifest) {
    EXPECT_EQ(contracts::service_origin(), kOrigin);
    const auto& table = contracts::table();
    std::vector<std::pair<std::string, std::string>> entries;
    // Each embedded entry is compared twice, byte for byte with the file on disk and by hash with
    // the manifest, so changing a contract means updating all three together.
    for (const auto& d : table) {
        entries.emplace_back(d.url, d.name);
        const auto m = manifest_entry(d.file);
        EXPECT_EQ(d.pdf, slurp(kRepo / "ui/contracts" / d.file)) << d.file;
        EXPECT_EQ(d.html, slurp(kRepo / d.source)) << d.source;
        EXPECT_EQ(m["htmlSourceSha256"], platform::sha256_hex(d.html)) << d.file;
        EXPECT_EQ(m["pdfSha256"], platform::sha256_hex(d.pdf)) << d.file;
        EXPECT_EQ(m["kind"], d.kind);
        EXPECT_EQ(m["version"], d.version);
    }
    const std::string c = kOrigin + "/contracts/";
    // Order counts as well as content. The first release of each kind has a bare name, "terms" or
    // "avv", and later ones carry their version.
    EXPECT_EQ(entries, (std::vector<std::pair<std::string, std::string>>{{c + "terms/1.0", "terms"},
                                                                           {c + "terms/1.1", "terms-1.1"},
                                                                           {c + "avv/1.1", "avv"},
                                                                           {c + "terms/1.2", "terms-1.2"},
                                                                           {c + "avv/1.2", "avv-1.2"}}));
}

TEST(ContractTable, UrlsMatchWholeAndExactlyAndFingerprintsAreCheckedBeforeSaving) {
    const std::string url = kOrigin + "/contracts/avv/1.2";
    const std::string good = fingerprint(url);
    // Must stop the test on failure: the substr(1) calls further down throw on an empty string.
    ASSERT_EQ(good.size(), 64u);
    // Each variant departs from a known address in one respect, such as a trailing slash, a query,
    // the scheme, the case of host or path, or a version that does not exist.
    for (const std::string& other : {url + "/", url + "?v=1", std::string("http://api.velquaris.de/contracts/avv/1.2"),
                                     std::string("https://API.velquaris.de/contracts/avv/1.2"),
                                     kOrigin + "/contracts/AVV/1.2", kOrigin + "/contracts/terms/1.3",
                                     kOrigin + "/test-avv", std::string()}) {
        // Unknown URLs are refused before the hash is looked at, whatever it is.
        EXPECT_EQ(contracts::verify_document(other, good).error, "contract_not_available") << other;
        EXPECT_EQ(contracts::verify_document(other, "bad").error, "contract_not_available") << other;
    }
    // Hex digits are accepted in either case, so the upper-case form of the right hash still
    // verifies.
    auto verified = contracts::verify_document(url, upper(good));
    ASSERT_TRUE(verified) << verified.error;
    EXPECT_EQ(verified.value->name, "avv-1.2");
    const std::string pdf_hash = manifest_entry("avv-1.2.pdf")["pdfSha256"];
    // In turn: 63 digits, 65 digits, 64 characters with a non-hex one in front, the hash of the
    // PDF instead of the HTML, and the valid hash of an older version.
    for (const std::string& bad : {good.substr(1), good + "0", "g" + good.substr(1), pdf_hash,
                                   fingerprint(kOrigin + "/contracts/avv/1.1")})
        EXPECT_EQ(contracts::verify_document(url, bad).error, "contract_version_changed") << bad;
}

TEST(ContractCommands, SaveAndOpenAnswerThroughTheirTableRows) {
    const std::string url = kOrigin + "/contracts/terms/1.0";
    const std::string pdf_hash = manifest_entry("terms-1.0.pdf")["pdfSha256"];
    std::vector<std::string> offered;
    // Stands in for the question where to save. It records the offered name and returns no path,
    // which the command reports as not saved with a null file name.
    avv_download::set_destination_asker([&](std::string_view name) {
        offered.emplace_back(name);
        return std::optional<std::string>();  // cancelled
    });
    EXPECT_EQ(run("save_contract_pdf", {{"url", url}, {"sha256", upper(fingerprint(url))}}),
              R"({"saved":false,"fileName":null})");
    // The asker holds a reference to the local vector, so it has to be removed before the test
    // ends.
    avv_download::set_destination_asker({});
    EXPECT_EQ(offered, std::vector<std::string>{"terms.pdf"});
    // This hash is well formed and belongs to the same contract, but to its PDF, so it is refused
    // as a changed version.
    EXPECT_EQ(run("save_contract_pdf", {{"url", url}, {"sha256", pdf_hash}}), "contract_version_changed");
    EXPECT_EQ(run("save_contract_pdf", {{"url", url + "/"}, {"sha256", fingerprint(url)}}), "contract_not_available");
    EXPECT_EQ(run("save_contract_pdf", {{"url", kOrigin + "/test-notices"}, {"sha256", fingerprint(url)}}),
              "contract_not_available");

    // The two test pages are known to the open command although saving refuses test-notices above.
    // Known addresses get the unsupported answer, unknown ones the not-available answer.
    for (const std::string& known : {url, kOrigin + "/contracts/avv/1.1", kOrigin + "/test-notices", kOrigin + "/test-avv"})
        EXPECT_EQ(run("open_contract_document", {{"url", known}}), "contract_open_unsupported") << known;
    for (const std::string& unknown : {kOrigin + "/test-avv/", kOrigin + "/contracts/avv", std::string("https://example.org/test-avv")})
        EXPECT_EQ(run("open_contract_document", {{"url", unknown}}), "contract_not_available") << unknown;
}

}  // namespace contracts_test
