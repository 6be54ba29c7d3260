// The PDF gate of both save commands: the order of the checks, the size
// limits at their exact edges, the strict base64 rules, the save behind the
// dialog (never replacing a file) and the save step's failure codes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "app/command_table.hpp"
#include "avv_download/avv_download.hpp"
#include "platform/crypto.hpp"
#include "shell/dispatcher.hpp"
#include "update_support.hpp"

namespace avv_download_test {

using namespace avv_download;

namespace {

const std::string kPdf = "%PDF-1.7\n1 0 obj\n<<>>\nendobj\n%%EOF\n";
const std::string kPdfBase64 = platform::base64_encode(kPdf);
const std::string kPdfHash = platform::sha256_hex(kPdf);

std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string error_of(std::string_view base64, std::string_view hash) {
    auto r = validate_pdf(base64, hash);
    return r ? "ok" : r.error;
}

namespace fs = std::filesystem;

struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/kelvo-avv-save-XXXXXX";
        if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
        path = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path, ec);
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(path)) out.insert(e.path().filename().string());
        return out;
    }
};

using testsupport::slurp;
using testsupport::spill;

// Stands in for the user at the dialog: records what was offered and answers
// the given path (nullopt: cancel).
struct FakeUser {
    std::optional<std::string> answer;
    std::vector<std::string> offered;
    FakeUser() {
        set_destination_asker([this](std::string_view name) {
            offered.emplace_back(name);
            return answer;
        });
    }
    ~FakeUser() { set_destination_asker({}); }
};

// A "PDF" of the given size: the magic, then filler.
std::string pdf_of_size(size_t n) {
    std::string s(n, 'x');
    s.replace(0, 5, "%PDF-");
    return s;
}

}  // namespace

TEST(ValidatePdf, BadInputsGiveTheirCodes) {
    const std::string eight = platform::base64_encode("%PDF-1.7");  // "JVBERi0xLjc="
    ASSERT_EQ(eight, "JVBERi0xLjc=");
    const std::string no_dash = "%PDF1.7 and more";
    struct Case {
        const char* what;
        std::string base64;
        std::string hash;
        const char* error;
    } cases[] = {
        {"valid", kPdfBase64, kPdfHash, "ok"},
        {"upper-case hash", kPdfBase64, upper(kPdfHash), "ok"},
        {"empty text", "", platform::sha256_hex(""), "avv_pdf_invalid"},
        {"unpadded text", "JVBERi0xLjc", platform::sha256_hex("%PDF-1.7"), "avv_pdf_invalid"},
        {"spare bits in the last character", "JVBERi0xLjd=", platform::sha256_hex("%PDF-1.7"), "avv_pdf_invalid"},
        {"line break", kPdfBase64.substr(0, 8) + "\n" + kPdfBase64.substr(8), kPdfHash, "avv_pdf_invalid"},
        {"blank", kPdfBase64.substr(0, 8) + " " + kPdfBase64.substr(8), kPdfHash, "avv_pdf_invalid"},
        {"url-safe alphabet", "JVBERi0x-_==", kPdfHash, "avv_pdf_invalid"},
        {"\"%PDF\" without \"-\"", platform::base64_encode(no_dash), platform::sha256_hex(no_dash), "avv_pdf_invalid"},
        {"fewer than five bytes", platform::base64_encode("%PDF"), platform::sha256_hex("%PDF"), "avv_pdf_invalid"},
        {"hash of 63", kPdfBase64, kPdfHash.substr(1), "avv_pdf_invalid"},
        {"hash of 65", kPdfBase64, kPdfHash + "0", "avv_pdf_invalid"},
        {"hash with g", kPdfBase64, "g" + kPdfHash.substr(1), "avv_pdf_invalid"},
        {"other hash", kPdfBase64, platform::sha256_hex("other"), "avv_pdf_hash_mismatch"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(c.base64, c.hash), c.error) << c.what;
}

TEST(ValidatePdf, SizeLimitsHoldAtTheirExactEdgesInTheirOrder) {
    // The text limit comes first, before the hash and before any decoding.
    std::string text(kMaxBase64Chars, 'A');
    EXPECT_EQ(error_of(text, "not a hash"), "avv_pdf_invalid") << "44,739,244 characters pass the length test";
    text.push_back('A');
    EXPECT_EQ(error_of(text, "not a hash"), "avv_pdf_too_large");
    text.clear();

    // 33,554,433 bytes still encode to 44,739,244 characters: too large at the size test.
    const std::string over = pdf_of_size(kMaxPdfBytes + 1);
    const std::string over_text = platform::base64_encode(over);
    ASSERT_EQ(over_text.size(), kMaxBase64Chars);
    EXPECT_EQ(error_of(over_text, platform::sha256_hex(over)), "avv_pdf_too_large");
    // A malformed hash is reported before the text is decoded.
    EXPECT_EQ(error_of(over_text, std::string(64, 'g')), "avv_pdf_invalid");

    const std::string limit = pdf_of_size(kMaxPdfBytes);
    auto ok = validate_pdf(platform::base64_encode(limit), platform::sha256_hex(limit));
    ASSERT_TRUE(ok) << ok.error;
    EXPECT_EQ(ok.value->bytes.size(), kMaxPdfBytes);
    EXPECT_EQ(platform::hex_lower(ok.value->digest), platform::sha256_hex(limit));
}

TEST(SavePdf, TheChosenFileHoldsExactlyTheValidatedBytes) {
    TempDir dir;
    FakeUser user;
    struct Case {
        const char* what;
        std::string answer;     // relative to the folder
        std::string file_name;  // what the answer reports and the folder holds
    } cases[] = {
        {"a name with the extension", "Praxis-AVV.pdf", "Praxis-AVV.pdf"},
        {"the extension in capitals", "AVV.PDF", "AVV.PDF"},
        {"a name typed without the extension", "vertrag", "vertrag.pdf"},
    };
    for (const auto& c : cases) {
        user.answer = (dir.path / c.answer).string();
        auto saved = save_with_dialog(kPdfBase64, upper(kPdfHash));
        ASSERT_TRUE(saved) << c.what << ": " << saved.error;
        EXPECT_EQ(saved.value->to_json().dump(), R"({"saved":true,"fileName":")" + c.file_name + R"("})") << c.what;
        EXPECT_EQ(slurp(dir.path / c.file_name), kPdf) << c.what;
    }
    EXPECT_EQ(dir.names(), (std::set<std::string>{"Praxis-AVV.pdf", "AVV.PDF", "vertrag.pdf"})) << "no temporary file is left";
    EXPECT_EQ(user.offered, std::vector<std::string>(3, std::string(kAvvFileName)));

    // Cancelled: nothing written. Taken: the file keeps its content.
    user.answer.reset();
    EXPECT_EQ(save_with_dialog(kPdfBase64, kPdfHash).value->to_json().dump(), R"({"saved":false,"fileName":null})");
    spill(dir.path / "vertrag.pdf", "mine");
    user.answer = (dir.path / "vertrag").string();
    EXPECT_EQ(save_with_dialog(kPdfBase64, kPdfHash).error, "avv_destination_exists");
    EXPECT_EQ(slurp(dir.path / "vertrag.pdf"), "mine");
    EXPECT_EQ(dir.names().size(), 3u);
}

TEST(SavePdf, TheDialogOpensOnlyAfterTheCheckAndContractsOfferTheirName) {
    TempDir dir;
    FakeUser user;
    user.answer = (dir.path / "x.pdf").string();
    EXPECT_EQ(save_with_dialog(kPdfBase64, platform::sha256_hex("x")).error, "avv_pdf_hash_mismatch");
    EXPECT_EQ(save_contract_bytes("not a pdf", "avv").error, "avv_pdf_invalid") << "an embedded document passes the same gate";
    EXPECT_TRUE(user.offered.empty());
    for (const char* name : {"avv-1.1", "terms-1.0", "AVV", "", "avv.pdf"})
        EXPECT_EQ(save_contract_bytes(kPdf, name).error, "contract_not_available") << name;

    user.answer.reset();
    for (const char* name : {"avv", "terms", "avv-1.2", "terms-1.1", "terms-1.2"}) {
        auto r = save_contract_bytes(kPdf, name);
        ASSERT_TRUE(r) << name << ": " << r.error;
        EXPECT_FALSE(r.value->saved);
    }
    EXPECT_EQ(user.offered, (std::vector<std::string>{"avv.pdf", "terms.pdf", "avv-1.2.pdf", "terms-1.1.pdf", "terms-1.2.pdf"}));
    EXPECT_TRUE(dir.names().empty());
}

TEST(WriteNewFile, NeverReplacesAndLeavesNothingBehind) {
    TempDir dir;
    // As root every folder is writable; the kernel's own /sys refuses new
    // files to everyone.
    fs::path locked = dir.path / "locked";
    fs::create_directory(locked);
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    if (geteuid() == 0) locked = "/sys";
    spill(dir.path / "taken.pdf", "old");

    struct Case {
        const char* what;
        std::string path;
        bool appear_before_move;
        const char* result;  // file name or error
    } cases[] = {
        {"fresh path", (dir.path / "neu.pdf").string(), false, "neu.pdf"},
        {"existing path", (dir.path / "taken.pdf").string(), false, "avv_destination_exists"},
        {"path appearing between check and move", (dir.path / "race.pdf").string(), true, "avv_destination_exists"},
        {"unwritable folder", (locked / "neu.pdf").string(), false, "avv_write_failed"},
        {"missing folder", (dir.path / "fehlt" / "neu.pdf").string(), false, "avv_write_failed"},
        {"relative path", "neu.pdf", false, "avv_write_failed"},
        {"folder only", dir.path.string() + "/", false, "avv_write_failed"},
    };
    for (const auto& c : cases) {
        auto r = write_new_file(c.path, kPdf, [&] {
            if (c.appear_before_move) spill(c.path, "theirs");
        });
        EXPECT_EQ(r ? *r.value : r.error, c.result) << c.what;
    }
    EXPECT_EQ(slurp(dir.path / "neu.pdf"), kPdf);
    EXPECT_EQ(slurp(dir.path / "taken.pdf"), "old");
    EXPECT_EQ(slurp(dir.path / "race.pdf"), "theirs");
    EXPECT_EQ(dir.names(), (std::set<std::string>{"locked", "neu.pdf", "race.pdf", "taken.pdf"}));
}

TEST(SavePdf, CommandBodiesAnswerValuesErrorsAndTheirOwnCodeForAFault) {
    const auto saved = run_save([] { return Result<SaveResult>::ok({false, std::nullopt}); }, "avv_save_failed");
    ASSERT_TRUE(saved.ok);
    EXPECT_EQ(saved.value.dump(), R"({"saved":false,"fileName":null})");
    EXPECT_EQ(run_save([] { return Result<SaveResult>::ok({true, "AVV.pdf"}); }, "x").value.dump(),
              R"({"saved":true,"fileName":"AVV.pdf"})");
    EXPECT_EQ(run_save([]() -> Result<SaveResult> { throw std::bad_alloc(); }, "avv_save_failed").error,
              "avv_save_failed");
    EXPECT_EQ(run_save([]() -> Result<SaveResult> { throw std::bad_alloc(); }, "contract_save_failed").error,
              "contract_save_failed");

    // The page command reaches the gate and the dialog through its table row.
    FakeUser user;
    const shell::Command* cmd = shell::find_command(app::command_table(), "save_avv_pdf");
    ASSERT_NE(cmd, nullptr);
    const nlohmann::ordered_json args{{"base64", kPdfBase64}, {"sha256", upper(kPdfHash)}};
    const auto answer = cmd->body({"main"}, shell::Args(args));
    ASSERT_TRUE(answer.ok) << answer.error;
    EXPECT_EQ(answer.value.dump(), R"({"saved":false,"fileName":null})");
    EXPECT_EQ(user.offered, std::vector<std::string>{std::string(kAvvFileName)});
    const nlohmann::ordered_json broken{{"base64", kPdfBase64 + "\n"}, {"sha256", kPdfHash}};
    EXPECT_EQ(cmd->body({"main"}, shell::Args(broken)).error, "avv_pdf_invalid");
}

}  // namespace avv_download_test
