#include "avv_download/avv_download.hpp"

#include <algorithm>
#include <array>

namespace avv_download {
namespace {

constexpr std::string_view kTooLarge = "avv_pdf_too_large";
constexpr std::string_view kInvalid = "avv_pdf_invalid";
constexpr std::string_view kMismatch = "avv_pdf_hash_mismatch";
constexpr std::string_view kUnsupported = "avv_save_unsupported";

// The base names of the embedded contract documents.
constexpr std::array<std::string_view, 5> kContractNames = {"avv", "terms", "avv-1.2", "terms-1.1", "terms-1.2"};

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

}  // namespace

nlohmann::ordered_json SaveResult::to_json() const {
    nlohmann::ordered_json j;
    j["saved"] = saved;
    j["fileName"] = file_name ? nlohmann::ordered_json(*file_name) : nlohmann::ordered_json(nullptr);
    return j;
}

bool is_sha256_hex(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

Result<ValidatedPdf> validate_pdf(std::string_view base64, std::string_view sha256) {
    using R = Result<ValidatedPdf>;
    // The length test comes before any decoding: it bounds what one call holds.
    if (base64.size() > kMaxBase64Chars) return R::fail(std::string(kTooLarge));
    if (!is_sha256_hex(sha256)) return R::fail(std::string(kInvalid));
    // Strict: standard alphabet, "=" fill required, no blanks or line breaks,
    // no bits left over in the last character.
    std::optional<platform::Bytes> bytes = platform::base64_decode(base64);
    if (!bytes) return R::fail(std::string(kInvalid));
    if (bytes->size() > kMaxPdfBytes) return R::fail(std::string(kTooLarge));
    static constexpr std::string_view kMagic = "%PDF-";
    if (bytes->size() < kMagic.size() || !std::equal(kMagic.begin(), kMagic.end(), bytes->begin()))
        return R::fail(std::string(kInvalid));
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // Only the one canonical text of these bytes is accepted.
    if (platform::base64_encode(raw) != base64) return R::fail(std::string(kInvalid));
    platform::Bytes digest = platform::sha256(raw);
    if (!equal_ignoring_case(platform::hex_lower(digest), sha256)) return R::fail(std::string(kMismatch));
    return R::ok({std::move(*bytes), std::move(digest)});
}

Result<SaveResult> save_with_dialog(std::string_view base64, std::string_view sha256) {
    const auto valid = validate_pdf(base64, sha256);
    if (!valid) return Result<SaveResult>::fail(valid.error);
    // No native save dialog on this platform.
    return Result<SaveResult>::fail(std::string(kUnsupported));
}

Result<SaveResult> save_contract_bytes(std::string_view bytes, std::string_view name) {
    if (std::find(kContractNames.begin(), kContractNames.end(), name) == kContractNames.end())
        return Result<SaveResult>::fail("contract_not_available");
    // An embedded document passes the same gate as a downloaded one.
    return save_with_dialog(platform::base64_encode(bytes), platform::sha256_hex(bytes));
}

platform::CommandResult run_save(const std::function<Result<SaveResult>()>& step, std::string_view failure) {
    try {
        auto result = step();
        if (!result) return platform::CommandResult::failure(std::move(result.error));
        return platform::CommandResult::success(result.value->to_json());
    } catch (...) {
        return platform::CommandResult::failure(std::string(failure));
    }
}

platform::CommandResult save_avv_pdf(const std::string& base64, const std::string& sha256) {
    return run_save([&] { return save_with_dialog(base64, sha256); }, "avv_save_failed");
}

namespace {
using namespace shell::rows;

const shell::Command kRows[] = {
    {"save_avv_pdf", T, {shell::str("base64"), shell::str("sha256")}, [](const C&, const A& a) { return save_avv_pdf(a.str("base64"), a.str("sha256")); }},
};
}  // namespace

shell::CommandRows command_rows() { return kRows; }

}  // namespace avv_download
