// The contract documents carried in the executable: every released version of
// the terms of use and of the AVV template, each as its HTML source and the
// PDF rendered from it. A contract URL that the central service reports for
// the practice resolves to one version here, and its fingerprint (SHA-256 of
// the HTML source) proves that the service means exactly these bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "avv_download/avv_download.hpp"
#include "platform/command.hpp"
#include "shell/dispatcher.hpp"

namespace contracts {

struct Document {
    std::string url;      // origin + "/contracts/<kind>/<version>"
    std::string name;     // base name for saving ("terms", "avv-1.2", …)
    std::string kind;     // "terms" or "avv"
    std::string version;  // "1.0", "1.1", "1.2"
    std::string source;   // path of the HTML source in this repository
    std::string file;     // served PDF file name under /contracts/
    std::string_view html;
    std::string pdf;
};

// The central service's HTTPS origin ("https://api.velquaris.de").
const std::string& service_origin();

// Every embedded version, in manifest order; empty when the embedded index
// cannot be read (then every lookup answers "contract_not_available").
const std::vector<Document>& table();

// Exact, case-sensitive comparison of the whole URL with the contract URLs.
platform::Result<Document> document(std::string_view url);

struct Verified {
    std::string name;
    std::string pdf;
};

// document(url), then the fingerprint: 64 hexadecimal digits equal (ASCII
// case ignored) to the SHA-256 of the HTML source, else
// "contract_version_changed".
platform::Result<Verified> verify_document(std::string_view url, std::string_view sha256);

// origin + "/test-notices" and origin + "/test-avv": sandbox documents
// without an entry (and without a PDF).
bool is_test_document(std::string_view url);

// Commands. Opening is not offered on this platform: a known URL ends in
// "contract_open_unsupported".
platform::CommandResult open_contract_document(std::string_view url);
platform::CommandResult save_contract_pdf(const std::string& url, const std::string& sha256);

// The rows of this module's page commands for the application's table.
shell::CommandRows command_rows();

}  // namespace contracts
