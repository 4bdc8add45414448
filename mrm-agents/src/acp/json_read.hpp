#pragma once
// Lenient lookups in the agent's JSON: a missing or mistyped member is simply absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "mrm/agents/rpc/peer.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::agents::acp::detail {

using Json = rpc::Json;

inline const Json* member(const Json& obj, std::string_view name) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(name);
    return it == obj.end() ? nullptr : &*it;
}

inline const std::string* string_at(const Json& obj, std::string_view name) {
    const Json* v = member(obj, name);
    return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

/// A path of object members ("/_meta/kiro/kind"); arrays are not walked.
inline const Json* pointer(const Json& v, std::string_view path) {
    const Json* cur = &v;
    while (!path.empty() && cur) {
        path.remove_prefix(1);  // the '/'
        std::size_t next = path.find('/');
        cur = member(*cur, path.substr(0, next));
        path = next == std::string_view::npos ? std::string_view{} : path.substr(next);
    }
    return cur;
}

/// An integer >= 0; larger than 64 bits is not an integer here.
inline std::optional<std::uint64_t> non_negative_integer(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        auto i = v->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

inline bool is_blank(std::string_view s) {
    return types::unicode::trim(s).empty();
}

}  // namespace mrm::agents::acp::detail
