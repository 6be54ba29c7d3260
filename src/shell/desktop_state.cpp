/*
 * Turns the update status into the JSON object the pages read; an unknown total is written as
 * null, so its key stays present.
 */
#include "shell/desktop_state.hpp"

namespace shell {

nlohmann::ordered_json to_json(const UpdateStatus& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["phase"] = s.phase;
    j["message"] = s.message;
    j["version"] = s.version;
    j["platform"] = s.platform;
    j["downloaded"] = s.downloaded;
    j["total"] = s.total ? nlohmann::ordered_json(*s.total) : nlohmann::ordered_json(nullptr);
    return j;
}

}  // namespace shell
