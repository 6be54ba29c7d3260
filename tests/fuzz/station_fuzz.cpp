// libFuzzer target for the parsers that read files Zanto writes: the station
// XML, the client configuration's server URL and the URL parser under it.
// Besides crashes and sanitizer findings it checks the readers' promises.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url.hpp"
#include "station/station.hpp"

namespace {
void require(bool ok) {
    if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto records = station::parse_station_records(text);
    const std::vector<station::Station> none;
    const auto& list = records.ok() ? *records : none;
    require(records.ok() != list.empty());
    require(list.size() <= 32);
    for (size_t i = 0; i < list.size(); ++i) {
        const auto& s = list[i];
        require(!s.id.empty() && s.id.size() <= 128 && !s.name.empty() && s.name.size() <= 128);
        require(s.server.size() <= 253);
        for (size_t j = 0; j < i; ++j) require(!(list[j] == s));
    }

    auto server = station::active_server(text);
    require(server.error.empty() != server.host.empty());

    // A parsed URL serialises to a text that parses to the same URL.
    if (auto url = platform::parse_url(text)) {
        auto again = platform::parse_url(url->href());
        require(again && again->href() == url->href());
    }
    return 0;
}
