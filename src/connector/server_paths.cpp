#include "connector/server_paths.hpp"

#include <cstdlib>

namespace server_paths {
namespace {

std::vector<std::string> below_program_data(std::initializer_list<const char*> relative) {
    const char* root = std::getenv("ProgramData");
    // An empty value names no folder (joining it would read below the
    // working directory).
    if (!root || !*root) return {};
    std::string base(root);
    if (base.back() != '/') base.push_back('/');
    std::vector<std::string> out;
    for (const char* r : relative) out.push_back(base + r);
    return out;
}

}  // namespace

std::vector<std::string> certificate_paths() {
    return below_program_data({"KELVO/Server/recovery/status/connector-ca.pem", "KELVO/config/connector-ca.pem"});
}

std::vector<std::string> configuration_paths() {
    return below_program_data({"KELVO/Server/bootstrap/service.json", "KELVO/config/service.json"});
}

}  // namespace server_paths
