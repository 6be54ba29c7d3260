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

// Builds the value through the library's own DOM builder, but stops the
// parse at once when containers nest deeper than kMaxJsonDepth and, for a
// strict parse, at a key seen twice in one object. The parse is iterative;
// what follows it (conversion, dump) recurses once per level.
template <typename Json>
class BoundedBuilder {
public:
    BoundedBuilder(Json& out, bool refuse_duplicates) : dom_(out, false), refuse_duplicates_(refuse_duplicates) {}

    bool null() { return dom_.null(); }
    bool boolean(bool v) { return dom_.boolean(v); }
    bool number_integer(typename Json::number_integer_t v) { return dom_.number_integer(v); }
    bool number_unsigned(typename Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
    bool number_float(typename Json::number_float_t v, const typename Json::string_t& s) {
        return dom_.number_float(v, s);
    }
    bool string(typename Json::string_t& v) { return dom_.string(v); }
    bool binary(typename Json::binary_t& v) { return dom_.binary(v); }
    bool start_object(std::size_t n) {
        if (!open()) return false;
        if (refuse_duplicates_) keys_.emplace_back();
        return dom_.start_object(n);
    }
    bool key(typename Json::string_t& k) {
        if (refuse_duplicates_ && !keys_.back().insert(k).second) return false;
        return dom_.key(k);
    }
    bool end_object() {
        --depth_;
        if (refuse_duplicates_) keys_.pop_back();
        return dom_.end_object();
    }
    bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
    bool end_array() {
        --depth_;
        return dom_.end_array();
    }
    template <typename Exception>
    bool parse_error(std::size_t, const std::string&, const Exception&) {
        return false;
    }

private:
    bool open() { return ++depth_ <= kMaxJsonDepth; }

    nlohmann::detail::json_sax_dom_parser<Json> dom_;
    bool refuse_duplicates_;
    size_t depth_ = 0;
    std::vector<std::set<std::string>> keys_;
};

template <typename Json>
std::optional<Json> parse_bounded_impl(std::string_view text, bool refuse_duplicates) {
    Json out;
    BoundedBuilder<Json> builder(out, refuse_duplicates);
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::json::input_format_t::json, /*strict=*/true))
        return std::nullopt;
    return out;
}

}  // namespace

nlohmann::ordered_json to_ordered(const nlohmann::json& j) {
    switch (j.type()) {
        case nlohmann::json::value_t::object: {
            // The source's keys are unique and already sorted, so each entry
            // goes straight to the end. The ordered map's own insert (and
            // operator[]) first walks every entry for an equal key: n² key
            // comparisons for one object, hours for a hostile reply of a few
            // hundred thousand keys.
            nlohmann::ordered_json o = nlohmann::ordered_json::object();
            auto& entries = o.get_ref<nlohmann::ordered_json::object_t&>();
            entries.reserve(j.size());
            for (auto it = j.begin(); it != j.end(); ++it)
                entries.nlohmann::ordered_json::object_t::Container::emplace_back(it.key(), to_ordered(it.value()));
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
    return parse_bounded_impl<nlohmann::json>(text, true);
}

std::optional<nlohmann::ordered_json> parse_strict_ordered(std::string_view text) {
    return parse_bounded_impl<nlohmann::ordered_json>(text, true);
}

std::optional<nlohmann::json> parse_bounded(std::string_view text) {
    return parse_bounded_impl<nlohmann::json>(text, false);
}

std::optional<nlohmann::ordered_json> parse_bounded_ordered(std::string_view text) {
    return parse_bounded_impl<nlohmann::ordered_json>(text, false);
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
