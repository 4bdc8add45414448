/*
 * Picks one short caption line, either from the step list or from raw thought text; both functions
 * are stateless and return nothing when no line fits.
 */
#include "engine/caption.hpp"

#include <algorithm>

#include "mrm/conv/speakable/speakable.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::engine {

namespace {
constexpr std::size_t kThoughtCaptionChars = 80;
}

std::optional<std::string> step_caption(std::span<const types::work::WorkStep> steps,
                                        const std::optional<std::string>& current_step) {
    if (!current_step) return std::nullopt;
    const auto it = std::ranges::find(steps, *current_step, &types::work::WorkStep::id);
    // An id that matches no step gives no caption, just like a missing id.
    if (it == steps.end()) return std::nullopt;
    return it->now;
}

std::optional<std::string> thought_caption(std::string_view thoughts) {
    std::string t(thoughts);
    types::unicode::replace_all(t, "<say>", "");
    types::unicode::replace_all(t, "</say>", "");
    std::optional<std::string_view> last;
    // `last` will point into `t`, so `t` must not change until the result is cut from it.
    const std::string_view all = t;
    // With `<=`, text ending in a newline gets one more, empty line, which is skipped: "a\n" still
    // gives "a".
    for (std::size_t start = 0; start <= all.size();) {
        const auto nl = all.find('\n', start);
        std::string_view line =
            all.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (const auto trimmed = types::unicode::trim(line); !trimmed.empty()) last = trimmed;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    if (!last) return std::nullopt;
    return speakable::truncate_chars(*last, kThoughtCaptionChars);
}

}  // namespace mrm::conv::engine
