/*
 * Cuts and reshapes short UTF-8 text by whole decoded characters, so a multi-byte character is not
 * split; the punctuation trim works on ASCII bytes alone and returns a view into its input.
 */
#include "text/short_text.hpp"

#include "mrm/types/unicode.hpp"

namespace mrm::conv::agent {

std::optional<std::string> clip_message(std::string_view in, std::size_t max_chars) {
    const std::string_view t = types::unicode::trim(in);
    std::string copy;
    std::size_t chars = 0;
    // The limit counts characters after the first trim, so leading white space uses none of it.
    // Each control character counts as one: an inner "\r\n" becomes two spaces.
    for (std::size_t i = 0; i < t.size() && chars < max_chars; ++chars) {
        const auto d = types::unicode::decode_at(t, i);
        if (d.cp <= 0x1F || (d.cp >= 0x7F && d.cp <= 0x9F))
            copy += ' ';
        else
            copy.append(t.substr(i, d.len));
        i += d.len;
    }
    // The cut can leave a space last, so the copy is trimmed again.
    const std::string_view trimmed = types::unicode::trim(copy);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace mrm::conv::agent

namespace mrm::conv::perm_grammar {

std::string capitalize_first(std::string_view t) {
    if (t.empty()) return {};
    const auto d = types::unicode::decode_at(t, 0);
    std::string out = types::unicode::to_upper(t.substr(0, d.len));
    out.append(t.substr(d.len));
    return out;
}

}  // namespace mrm::conv::perm_grammar

namespace mrm::conv::text {

std::string_view trim_wrapping_punctuation(std::string_view t) noexcept {
    constexpr std::string_view kSet = "`'\"(),:;";
    const auto b = t.find_first_not_of(kSet);
    if (b == std::string_view::npos) return t.substr(t.size());
    const auto e = t.find_last_not_of(kSet);
    return t.substr(b, e + 1 - b);
}

}  // namespace mrm::conv::text
