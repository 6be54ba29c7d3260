/*
 * Limits a page call to one answer and writes that answer as JSON. Copies of a Responder share one
 * Once, so the limit holds across all of them.
 */
#include "shell/page_call.hpp"

#include <atomic>

namespace shell {

struct Responder::Once {
    Sink sink;
    std::atomic<bool> answered{false};
};

Responder::Responder(Sink sink) : once_(std::make_shared<Once>()) { once_->sink = std::move(sink); }

void Responder::operator()(const platform::CommandResult& result) const {
    // exchange returns the old value, false for the first caller alone. A default-made Responder
    // drops the answer.
    if (!once_ || once_->answered.exchange(true)) return;
    if (once_->sink) once_->sink(result);
}

std::string envelope(const platform::CommandResult& result) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    e["ok"] = result.ok;
    if (result.ok)
        e["value"] = result.value;
    else
        e["error"] = result.error;
    return e.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace shell
