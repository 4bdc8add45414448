#pragma once
// Reading a message selected by its "type" member, wherever that member stands: a first pass
// checks the whole text (one JSON object, one string "type", nothing after it) and finds the
// type; a second pass reads the chosen record from the same text with its table (listed members
// by name, a repeated listed member refused, others skipped). Unknown types read no member.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include <boost/mp11/algorithm.hpp>

#include <mrm/json.hpp>

namespace mrm::voice::speech::wire::detail {

template <class U, class TagOf>
std::expected<U, json::Error> read_tagged(std::string_view text, std::string_view union_name, TagOf tag_of) {
    using V = json::variant_base_t<U>;
    json::TextReader scan(text);
    auto p = scan.peek();
    if (!p) return std::unexpected(std::move(p.error()));
    if (*p != json::Peek::Object)
        return std::unexpected(scan.invalid_type("internally tagged enum " + std::string(union_name)));
    if (auto b = scan.begin_object(); !b) return std::unexpected(std::move(b.error()));
    std::optional<std::string> type;
    for (;;) {
        auto k = scan.next_key();
        if (!k) return std::unexpected(std::move(k.error()));
        if (!*k) break;
        if (**k != "type") {
            if (auto s = scan.skip_value(); !s) return std::unexpected(std::move(s.error()));
            continue;
        }
        if (type) return std::unexpected(scan.positioned_error(json::Error::duplicate_field("type")));
        auto tp = scan.peek();
        if (!tp) return std::unexpected(std::move(tp.error()));
        if (*tp != json::Peek::String) return std::unexpected(scan.invalid_type("variant identifier"));
        auto s = scan.read_string();
        if (!s) return std::unexpected(std::move(s.error()));
        type.emplace(*s);
    }
    if (auto f = scan.finish(); !f) return std::unexpected(std::move(f.error()));
    if (!type) return std::unexpected(scan.positioned_error(json::Error::missing_field("type")));

    const std::size_t index = tag_of(*type);
    std::expected<U, json::Error> out;
    boost::mp11::mp_with_index<std::variant_size_v<V>>(index, [&](auto I) {
        using A = std::variant_alternative_t<I, V>;
        A alt{};
        json::TextReader r(text);
        if (auto e = json::read(r, alt); !e) {
            out = std::unexpected(std::move(e.error()));
            return;
        }
        out = U(std::in_place_index<I>, std::move(alt));
    });
    return out;
}

}  // namespace mrm::voice::speech::wire::detail
