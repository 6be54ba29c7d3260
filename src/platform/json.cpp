#include "platform/json.hpp"

#include <string.h>

#include <memory>
#include <set>
#include <vector>

namespace platform {
namespace {

// Zeroes every block before it goes back to the heap.
template <typename T>
struct WipingAllocator {
    using value_type = T;
    WipingAllocator() = default;
    template <typename U>
    WipingAllocator(const WipingAllocator<U>&) {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) {
        explicit_bzero(p, n * sizeof(T));
        std::allocator<T>().deallocate(p, n);
    }
    bool operator==(const WipingAllocator&) const { return true; }
    bool operator!=(const WipingAllocator&) const { return false; }
};
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// Tracks the keys of every open object and refuses a key seen twice.
template <typename Json>
class DuplicateKeyGuard {
public:
    bool operator()(int /*depth*/, typename Json::parse_event_t event, Json& parsed) {
        using E = typename Json::parse_event_t;
        switch (event) {
            case E::object_start:
                keys_.emplace_back();
                break;
            case E::object_end:
                if (!keys_.empty()) keys_.pop_back();
                break;
            case E::key:
                if (!keys_.empty() && !keys_.back().insert(parsed.template get<std::string>()).second)
                    duplicate = true;
                break;
            default:
                break;
        }
        return true;
    }
    bool duplicate = false;

private:
    std::vector<std::set<std::string>> keys_;
};

template <typename Json>
std::optional<Json> parse_strict_impl(std::string_view text) {
    DuplicateKeyGuard<Json> guard;
    Json out = Json::parse(text.begin(), text.end(),
                           [&guard](int d, typename Json::parse_event_t e, Json& p) { return guard(d, e, p); },
                           /*allow_exceptions=*/false);
    if (out.is_discarded() || guard.duplicate) return std::nullopt;
    return out;
}

}  // namespace

nlohmann::ordered_json to_ordered(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::object: {
            nlohmann::ordered_json o = nlohmann::ordered_json::object();
            for (auto it = j.begin(); it != j.end(); ++it) o[it.key()] = to_ordered(it.value());
            return o;
        }
        case nlohmann::json::value_t::array: {
            nlohmann::ordered_json a = nlohmann::ordered_json::array();
            for (const auto& v : j) a.push_back(to_ordered(v));
            return a;
        }
        default:
            return nlohmann::ordered_json::parse(j.dump());
    }
}

std::optional<nlohmann::json> parse_strict(std::string_view text) {
    return parse_strict_impl<nlohmann::json>(text);
}

std::optional<nlohmann::ordered_json> parse_strict_ordered(std::string_view text) {
    return parse_strict_impl<nlohmann::ordered_json>(text);
}

std::string dump_secret(const nlohmann::ordered_json& j) {
    WipingString text;
    // On the heap from the start: the in-object buffer of a short string
    // would not be wiped by the allocator.
    text.reserve(64);
    nlohmann::detail::serializer<nlohmann::ordered_json> writer(
        nlohmann::detail::output_adapter<char, WipingString>(text), ' ', nlohmann::detail::error_handler_t::strict);
    writer.dump(j, false, false, 0);
    return std::string(text.data(), text.size());
}

}  // namespace platform
