// The contract index and HTML sources compiled into the executable
// (generated at build time from contracts/).
#pragma once

#include <string_view>

namespace embedded {
std::string_view contract_documents_json();
std::string_view contract_terms_1_0_html();
std::string_view contract_terms_1_1_html();
std::string_view contract_terms_1_2_html();
std::string_view contract_avv_1_1_html();
std::string_view contract_avv_1_2_html();
}  // namespace embedded
