// The released contract PDFs: the committed files are what the renderer
// makes of the sources (page count, page size and text; the bytes may differ
// after a library update), they are sound PDFs, and the manifest and the AVV
// template modules describe exactly the committed files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "platform/crypto.hpp"
#include "run_process.hpp"
#include "update_support.hpp"

namespace contract_render_test {

namespace fs = std::filesystem;
using testsupport::run_process;

namespace {

const fs::path kRepo = KELVO_SOURCE_DIR;

using testsupport::slurp;

// A poppler or qpdf program by name, from PATH.
std::string tool(const std::string& name) {
    // Pieces of the path list are joined with the name in order, and the first existing file wins;
    // no hit gives an empty string, which SetUp turns into a skip. For "/a:/b" the pieces start at
    // 0 and 3, then start becomes 6, past the size of 5, and the loop ends. The min matters:
    // without it a missing colon would leave end at npos, and end + 1 would wrap to 0.
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / name;
        if (fs::exists(candidate)) return candidate.string();
        start = end + 1;
    }
    return {};
}

struct PdfFacts {
    std::string pages;
    std::string size;
    std::string text;
};

// Uses EXPECT rather than ASSERT, since gtest's fatal checks need a function returning void. A
// pattern that finds nothing leaves its field empty.
PdfFacts facts(const fs::path& pdf) {
    const auto info = run_process({tool("pdfinfo"), pdf.string()});
    EXPECT_EQ(info.exit_code, 0) << info.err;
    std::smatch m;
    PdfFacts f;
    if (std::regex_search(info.out, m, std::regex("Pages:\\s+(\\d+)"))) f.pages = m[1];
    if (std::regex_search(info.out, m, std::regex("Page size:\\s+([^\\n]+)"))) f.size = m[1];
    // The final "-" sends the text to standard output, where run_process collects it. UTF-8 is
    // requested because the tests search this text for a literal with an umlaut and an en dash.
    f.text = run_process({tool("pdftotext"), "-enc", "UTF-8", pdf.string(), "-"}).out;
    return f;
}

nlohmann::json manifest() { return nlohmann::json::parse(slurp(kRepo / "ui/contracts/manifest.json")); }

class ContractRender : public ::testing::Test {
protected:
    // A skip raised in SetUp keeps the test body from running, so the bodies can call tool()
    // without checking for an empty result.
    void SetUp() override {
        if (tool("pdfinfo").empty() || tool("pdftotext").empty() || tool("qpdf").empty())
            GTEST_SKIP() << "poppler-utils and qpdf are installed by scripts/bootstrap";
    }
};

TEST_F(ContractRender, ReRenderingTheSourcesGivesThePagesSizeAndTextOfTheCommittedFiles) {
    // The process id keeps runs going on at the same time out of each other's folder, and the
    // removal clears what an earlier process with the same id may have left.
    const fs::path out = fs::temp_directory_path() / ("kelvo-contracts-" + std::to_string(::getpid()));
    fs::remove_all(out);
    const auto run = run_process({KELVO_RENDER_CONTRACTS_BIN, kRepo.string(), out.string()});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    // The parsed manifest needs a name: looping over manifest()["contracts"] directly would,
    // before C++23, iterate into a temporary that is already destroyed.
    const auto m = manifest();
    for (const auto& c : m["contracts"]) {
        const std::string file = c["file"];
        const PdfFacts committed = facts(kRepo / "ui/contracts" / file);
        const PdfFacts fresh = facts(out / "contracts" / file);
        EXPECT_EQ(fresh.pages, committed.pages) << file;
        EXPECT_EQ(fresh.size, committed.size) << file;
        EXPECT_EQ(fresh.text, committed.text) << file;
    }
    // The template modules carry the sources as they stand.
    for (const char* module : {"avv-template.mjs", "avv-template-v1.2.mjs"})
        EXPECT_EQ(slurp(out / module), slurp(kRepo / "ui" / module)) << module;
    fs::remove_all(out);
}

TEST_F(ContractRender, CommittedPdfsAreSoundA4SamplesOfTheDeclaredPageCount) {
    const auto m = manifest();
    for (const auto& c : m["contracts"]) {
        const fs::path pdf = kRepo / "ui/contracts" / c["file"].get<std::string>();
        const PdfFacts f = facts(pdf);
        // Page counts are fixed per kind, so a text change that adds or drops a page has to be
        // matched here.
        EXPECT_EQ(f.pages, c["kind"] == "terms" ? "7" : "9") << pdf;
        // A4 is 210 x 297 mm; at 72 points to 25.4 mm that gives 595.28 x 841.89.
        EXPECT_EQ(f.size, "595.28 x 841.89 pts (A4)") << pdf;
        EXPECT_NE(f.text.find("Mustertext – nicht für den Vertragsschluss bestimmt."), std::string::npos) << pdf;
        // qpdf also exits with a nonzero code for mere warnings, so these fail the test too.
        const auto check = run_process({tool("qpdf"), "--check", pdf.string()});
        EXPECT_EQ(check.exit_code, 0) << pdf << check.out << check.err;
    }
}

// Stands outside the fixture because it needs no external program, and so it runs even where the
// rendering tests are skipped.
TEST(ContractManifest, DescribesTheCommittedFilesAndSourcesInOrder) {
    const auto m = manifest();
    EXPECT_EQ(m["schemaVersion"], 1);
    EXPECT_EQ(m["publicTemplates"], true);
    EXPECT_EQ(m["acceptanceEvidence"], false);
    EXPECT_EQ(m["pageFormat"], "A4");
    EXPECT_NE(m["renderer"].get<std::string>().find("render_contracts"), std::string::npos);
    std::vector<std::string> order;
    for (const auto& c : m["contracts"]) {
        order.push_back(c["kind"].get<std::string>() + " " + c["version"].get<std::string>());
        const std::string pdf = slurp(kRepo / "ui/contracts" / c["file"].get<std::string>());
        const std::string html = slurp(kRepo / c["source"].get<std::string>());
        EXPECT_EQ(c["pdfSha256"], platform::sha256_hex(pdf)) << c["file"];
        EXPECT_EQ(c["bytes"], pdf.size()) << c["file"];
        EXPECT_EQ(c["htmlSourceSha256"], platform::sha256_hex(html)) << c["source"];
        // Searching from the last 8 bytes lets at most 3 bytes follow the 5-byte end marker,
        // enough for a line break.
        EXPECT_TRUE(pdf.starts_with("%PDF-") && pdf.find("%%EOF", pdf.size() - 8) != std::string::npos) << c["file"];
        EXPECT_NE(html.find("<html lang=\"de\">"), std::string::npos) << c["source"];
    }
    EXPECT_EQ(order, (std::vector<std::string>{"terms 1.0", "terms 1.1", "avv 1.1", "terms 1.2", "avv 1.2"}));
    // The served folder holds exactly the manifest and its files.
    size_t files = 0;
    // Each regular file adds 1 and a subfolder adds 0, so the five contracts and the manifest must
    // make 6; a stray file breaks the sum.
    for (const auto& e : fs::directory_iterator(kRepo / "ui/contracts")) files += e.is_regular_file();
    EXPECT_EQ(files, m["contracts"].size() + 1);
}

}  // namespace

}  // namespace contract_render_test
