/*
 * Trims text and brings it to a clean end: cut to a byte limit, given a missing full stop, or cut
 * to a count of characters with an ellipsis. A separate check tells whether a text is nothing but
 * a word for silence. The functions share no state, and cuts fall on UTF-8 character boundaries.
 */
#include "mrm/conv/speakable/speakable.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::speakable {
namespace {

bool ends_sentence(std::string_view s) {
    return !s.empty() && (s.back() == '.' || s.back() == '!' || s.back() == '?');
}

}  // namespace

// max counts bytes, and text that fits after trimming gets no full stop added. With max 20, "Build
// finished, all tests passed" has the head "Build finished, all"; its comma at 14 is not below 20
// / 3 = 6, so the result is "Build finished."
std::string clip_to_length(std::string_view text, std::size_t max) {
    const std::string_view t = types::unicode::trim(text);
    if (t.size() <= max) return std::string(t);
    // One byte is held back for the full stop.
    const std::size_t cut = max <= 1 ? 0 : types::unicode::floor_boundary(t, max - 1);
    const std::string_view head = t.substr(0, cut);
    std::size_t brk = cut;
    const auto mark = head.find_last_of(",:;");
    if (mark != std::string_view::npos && mark >= max / 3) {
        brk = mark;
    } else {
        const auto space = head.rfind(' ');
        brk = space == std::string_view::npos ? cut : space;
    }
    std::string_view piece = t.substr(0, brk);
    for (;;) {
        const std::string_view trimmed = types::unicode::trim_end(piece);
        if (!trimmed.empty() && (trimmed.back() == ',' || trimmed.back() == ';' || trimmed.back() == ':' ||
                                 trimmed.back() == '-')) {
            piece = trimmed.substr(0, trimmed.size() - 1);
            continue;
        }
        piece = trimmed;
        break;
    }
    // Stripping can use up the piece, as when "- " stands before one long word; the head is then
    // taken uncut.
    if (piece.empty()) piece = types::unicode::trim_end(head);
    if (ends_sentence(piece)) return std::string(piece);
    std::string out(piece);
    out += '.';
    return out;
}

std::string ensure_full_stop(std::string_view text) {
    const std::string_view s = types::unicode::trim_end(text);
    if (s.empty()) return {};
    // Closing quotes and brackets are stepped over to find the real end, so "(Done.)" is left
    // alone while "(see below)" gets its full stop after the bracket.
    std::size_t e = s.size();
    while (e > 0) {
        const std::size_t p = types::unicode::prev_boundary(s, e);
        const char32_t c = types::unicode::decode_at(s, p).cp;
        if (c == '"' || c == '\'' || c == ')' || c == ']' || c == 0x2019 || c == 0x201D)
            e = p;
        else
            break;
    }
    if (e > 0) {
        const char32_t c = types::unicode::decode_at(s, types::unicode::prev_boundary(s, e)).cp;
        if (c == '.' || c == '!' || c == '?' || c == 0x2026) return std::string(s);
    }
    std::string_view rest = s;
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == ',' || rest.back() == '-' ||
                             rest.back() == ':' || rest.back() == ';'))
        rest.remove_suffix(1);
    if (rest.empty()) return {};
    std::string out(rest);
    out += '.';
    return out;
}

// max counts code points and the ellipsis comes on top: "alpha beta gamma" at 8 has the head
// "alpha be" and gives "alpha…".
std::string truncate_chars(std::string_view text, std::size_t max) {
    const std::string_view t = types::unicode::trim(text);
    std::size_t i = 0;
    std::size_t n = 0;
    while (i < t.size() && n < max) {
        i += types::unicode::decode_at(t, i).len;
        ++n;
    }
    if (i >= t.size()) return std::string(t);
    std::string_view head = t.substr(0, i);
    const auto space = head.rfind(' ');
    if (space != std::string_view::npos) head = head.substr(0, space);
    std::string out(types::unicode::trim_end(head));
    out += "\u2026";
    return out;
}

bool is_silence_marker(std::string_view text) {
    constexpr std::string_view kStrip = "()[]{}\"'`.,;:!?";
    std::string_view t = types::unicode::trim(text);
    const auto b = t.find_first_not_of(kStrip);
    if (b == std::string_view::npos) return false;
    t = t.substr(b, t.find_last_not_of(kStrip) + 1 - b);
    if (t.size() > 7 * 4) return false;  // longer than any marker even after lower-casing
    const std::string lower = types::unicode::to_lower(t);
    return lower == "none" || lower == "skip" || lower == "pass" || lower == "silent" || lower == "silence" ||
           lower == "nothing";
}

}  // namespace mrm::conv::speakable
