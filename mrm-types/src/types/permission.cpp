#include <mrm/types/permission.hpp>

namespace mrm::types::permission {
namespace {

PermOption const* first_of(std::span<PermOption const> options, PermOptionKind kind) noexcept {
    for (auto const& o : options)
        if (o.kind == kind) return &o;
    return nullptr;
}

// The kind an answer falls back to when the asked kind is not offered; the
// fallback stays on the same side (allow or reject).
PermOptionKind fallback_of(PermOptionKind k) noexcept {
    switch (k) {
        case PermOptionKind::AllowOnce:
            return PermOptionKind::AllowOnce;  // no fallback
        case PermOptionKind::AllowAlways:
            return PermOptionKind::AllowOnce;
        case PermOptionKind::RejectOnce:
            return PermOptionKind::RejectAlways;
        case PermOptionKind::RejectAlways:
            return PermOptionKind::RejectOnce;
    }
    return k;
}

}  // namespace

std::optional<ResolvedOption> PermChoice::resolve_option(std::span<PermOption const> options) const noexcept {
    if (auto const* by_id = std::get_if<choice::OptionId>(this)) {
        for (auto const& o : options)
            if (o.option_id == by_id->value) return ResolvedOption{&o, false};
        return std::nullopt;
    }
    PermOptionKind asked = std::get<choice::Kind>(*this).value;
    // Each pass walks the whole list, so the asked kind wins over an earlier
    // option of the fallback kind.
    if (auto const* o = first_of(options, asked)) return ResolvedOption{o, false};
    PermOptionKind fb = fallback_of(asked);
    if (fb == asked) return std::nullopt;
    if (auto const* o = first_of(options, fb)) return ResolvedOption{o, asked == PermOptionKind::AllowAlways};
    return std::nullopt;
}

}  // namespace mrm::types::permission
