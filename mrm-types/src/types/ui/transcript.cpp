/*
 * Applies patches to transcript items in place. apply_patch first checks that item and patch are
 * of the same kind, then hands both to the matching apply overload, which copies over the members
 * the patch sets. The bool that comes back says whether the patch carried anything, not whether a
 * value differs from the one before.
 */
#include <mrm/types/ui/transcript.hpp>

namespace mrm::types::ui {
namespace {

// Replaces `dst` when the patch member holds a value; false, 0 and the empty
// text are values too.
template <class T, class U>
bool take(T& dst, std::optional<U> const& src) {
    if (!src) return false;
    dst = *src;
    return true;
}

bool apply(item::Sys& it, patch::Sys const& p) {
    const bool text = take(it.text, p.text);
    // The call stands left of the || so that the icon is taken even when the text was; the other
    // order would skip it.
    return take(it.icon, p.icon) || text;
}
bool apply(item::You& it, patch::You const& p) {
    return take(it.text, p.text);
}

bool apply(item::Agent& it, patch::Agent const& p) {
    bool changed = false;
    // The |= operator does not short-circuit, so each take below runs whatever came before.
    changed |= take(it.say, p.say);
    changed |= take(it.say_origin, p.say_origin);
    changed |= take(it.markdown, p.markdown);
    // Comes after the replacement above, so a patch with markdown "ab" and an append of "c" ends
    // as "abc". An empty append still counts as a change.
    if (p.markdown_append) {
        if (it.markdown)
            *it.markdown += *p.markdown_append;
        else
            it.markdown = *p.markdown_append;
        changed = true;
    }
    changed |= take(it.words, p.words);
    changed |= take(it.files, p.files);
    changed |= take(it.tests, p.tests);
    changed |= take(it.cut, p.cut);
    changed |= take(it.streaming, p.streaming);
    return changed;
}

bool apply(item::Work& it, patch::Work const& p) {
    bool changed = false;
    changed |= take(it.title, p.title);
    changed |= take(it.state, p.state);
    changed |= take(it.plan, p.plan);
    changed |= take(it.ended_at, p.ended_at);
    changed |= take(it.cut, p.cut);
    return changed;
}

bool apply(item::Perm& it, patch::Perm const& p) {
    bool changed = false;
    changed |= take(it.state, p.state);
    changed |= take(it.via, p.via);
    changed |= take(it.heard, p.heard);
    return changed;
}

// Item and patch alternatives stand in the same order, one per tag.
static_assert(std::variant_size_v<TranscriptItem::variant> == std::variant_size_v<TranscriptPatch::variant>);

}  // namespace

// The view is no copy of the id and must not outlive it.
std::string_view item_id(TranscriptItem const& item) noexcept {
    return std::visit([](auto const& it) -> std::string_view { return it.id; },
                      static_cast<TranscriptItem::variant const&>(item));
}

bool apply_patch(TranscriptItem& item, TranscriptPatch const& patch) {
    // A mismatch leaves the item as it was. Equal positions also mean that the std::get calls
    // below find the alternative they name, as long as both variants keep the same order.
    if (item.index() != patch.index()) return false;
    return std::visit(
        [&](auto& it) -> bool {
            using I = std::remove_cvref_t<decltype(it)>;
            if constexpr (std::is_same_v<I, item::Sys>)
                return apply(it, std::get<patch::Sys>(patch));
            else if constexpr (std::is_same_v<I, item::You>)
                return apply(it, std::get<patch::You>(patch));
            else if constexpr (std::is_same_v<I, item::Agent>)
                return apply(it, std::get<patch::Agent>(patch));
            else if constexpr (std::is_same_v<I, item::Work>)
                return apply(it, std::get<patch::Work>(patch));
            else
                return apply(it, std::get<patch::Perm>(patch));
        },
        static_cast<TranscriptItem::variant&>(item));
}

}  // namespace mrm::types::ui
