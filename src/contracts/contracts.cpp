/*
 * Resolves contract URLs to the documents compiled into the executable and checks that a caller
 * means the same text. The table is built on first use from the embedded index, joining each entry
 * with its HTML source and its PDF. Lookups, verification and the page commands all read that one
 * table, which does not change afterwards. Saving runs through verify_document, so a PDF is handed
 * on only after the fingerprint of its HTML has matched.
 */
#include "contracts/contracts.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <utility>

#include "contracts/embedded_contracts.hpp"
#include "platform/crypto.hpp"
#include "shell/assets.hpp"

namespace contracts {
namespace {

constexpr std::string_view kNotAvailable = "contract_not_available";
constexpr std::string_view kVersionChanged = "contract_version_changed";

// The HTML sources compiled in, by their path in this repository.
struct Source {
    std::string_view path;
    std::string_view (*bytes)();
};
// The path is the key that the index names as "source". A version added to the index also needs
// its row here, otherwise load() gives up the whole table.
constexpr std::array<Source, 5> kSources = {{
    {"contracts/terms-1.0.html", embedded::contract_terms_1_0_html},
    {"contracts/terms-1.1.html", embedded::contract_terms_1_1_html},
    {"contracts/terms-1.2.html", embedded::contract_terms_1_2_html},
    {"contracts/avv-1.1.html", embedded::contract_avv_1_1_html},
    {"contracts/avv-1.2.html", embedded::contract_avv_1_2_html},
}};

struct Loaded {
    std::string origin;
    std::vector<Document> documents;
};

// Built once from the same index the renderer reads; the PDFs are the
// served files of the embedded front end.
Loaded load() {
    Loaded out;
    try {
        const auto index = nlohmann::json::parse(embedded::contract_documents_json());
        out.origin = index.at("origin").get<std::string>();
        for (const auto& d : index.at("documents")) {
            Document doc;
            doc.kind = d.at("kind").get<std::string>();
            doc.version = d.at("version").get<std::string>();
            doc.name = d.at("name").get<std::string>();
            doc.source = d.at("source").get<std::string>();
            doc.file = d.at("file").get<std::string>();
            // Kind "terms" with version "1.1" gives the origin followed by "/contracts/terms/1.1";
            // document() compares against this exact string.
            doc.url = out.origin + "/contracts/" + doc.kind + "/" + doc.version;
            const auto src = std::find_if(kSources.begin(), kSources.end(),
                                          [&](const Source& s) { return s.path == doc.source; });
            auto pdf = shell::assets::lookup("/contracts/" + doc.file);
            if (src == kSources.end() || !pdf) return {};
            doc.html = src->bytes();
            doc.pdf = std::move(*pdf);
            out.documents.push_back(std::move(doc));
        }
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

const Loaded& loaded() {
    // Initialised once, even when several threads call first. An empty result is kept as well, so
    // a failed load is not retried while the process runs.
    static const Loaded l = load();
    return l;
}

// Folds A to Z only and does not depend on the locale, which is enough for hexadecimal digits.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

const std::string& service_origin() { return loaded().origin; }

const std::vector<Document>& table() { return loaded().documents; }

platform::Result<Document> document(std::string_view url) {
    for (const Document& d : table())
        if (d.url == url) return platform::Result<Document>::ok(d);
    return platform::Result<Document>::fail(std::string(kNotAvailable));
}

platform::Result<Verified> verify_document(std::string_view url, std::string_view sha256) {
    using R = platform::Result<Verified>;
    auto doc = document(url);
    if (!doc) return R::fail(doc.error);
    // A malformed fingerprint gets the same answer as a wrong one; an unknown URL has already
    // failed with its own code.
    if (!avv_download::is_sha256_hex(sha256)) return R::fail(std::string(kVersionChanged));
    const std::string expected = platform::sha256_hex(doc.value->html);
    // Only the given digits are folded, so "AB" matches "ab"; this relies on sha256_hex writing
    // lower case.
    if (!std::equal(expected.begin(), expected.end(), sha256.begin(), [](char e, char g) { return e == lower(g); }))
        return R::fail(std::string(kVersionChanged));
    return R::ok({std::move(doc.value->name), std::move(doc.value->pdf)});
}

bool is_test_document(std::string_view url) {
    const std::string& origin = service_origin();
    // Without the check for an empty origin, a failed load would make the bare path
    // "/test-notices" count as a test document.
    return !origin.empty() && (url == origin + "/test-notices" || url == origin + "/test-avv");
}

platform::CommandResult open_contract_document(std::string_view url) {
    // The two codes keep an unknown URL apart from a known one that cannot be opened here.
    if (!document(url) && !is_test_document(url))
        return platform::CommandResult::failure(std::string(kNotAvailable));
    // No document opener on this platform.
    return platform::CommandResult::failure("contract_open_unsupported");
}

platform::CommandResult save_contract_pdf(const std::string& url, const std::string& sha256) {
    // The lambda refers to url and sha256 of this call, so it must not be kept beyond it. A failed
    // verification returns its own code as the error of the save.
    return avv_download::run_save(
        [&]() -> platform::Result<avv_download::SaveResult> {
            auto verified = verify_document(url, sha256);
            if (!verified) return platform::Result<avv_download::SaveResult>::fail(verified.error);
            return avv_download::save_contract_bytes(verified.value->pdf, verified.value->name);
        },
        "contract_save_failed");
}

namespace {
using namespace shell::rows;

const shell::Command kRows[] = {
    {"save_contract_pdf", T, {shell::str("url"), shell::str("sha256")}, [](const C&, const A& a) { return save_contract_pdf(a.str("url"), a.str("sha256")); }},
    {"open_contract_document", G, {shell::str("url")}, [](const C&, const A& a) { return open_contract_document(a.str("url")); }},
};
}  // namespace

shell::CommandRows command_rows() { return kRows; }

}  // namespace contracts
