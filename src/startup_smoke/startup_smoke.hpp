// The start-up self-test (--startup-smoke NONCE): the real window with the
// real start page, a probe inside the page, one JSON report line.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "shell/app_context.hpp"

namespace startup_smoke {

// Managed state of the mode: the nonce exactly as given.
struct SmokeNonce {
    std::string value;
};

// What the probe acknowledged.
struct Ack {
    std::string nonce;
    bool assets = false;
    bool dom = false;
    bool styles = false;
    bool logo = false;
};

// The report line's content (keys come out in byte order).
nlohmann::json report(const Ack& ack, bool window_visible);

// The probe evaluated in the page after each finished load.
std::string probe_script(const std::string& nonce_json);

// Runs the mode; answers the process exit code (0 passed, 1 failed, 3 no
// acknowledgement in time). Fatal failures end the process with 101.
int run(const std::string& nonce, shell::AppContext ctx);

}  // namespace startup_smoke
