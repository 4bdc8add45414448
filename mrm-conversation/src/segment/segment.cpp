#include "mrm/conv/segment/segment.hpp"

#include <array>

#include "mrm/conv/text/unicode.hpp"

namespace mrm::conv::segment {
namespace {

using text::decode_at;

bool is_terminator(char32_t c) { return c == '.' || c == '!' || c == '?' || c == 0x2026; }

bool is_closer(char32_t c) {
  switch (c) {
    case '.': case '!': case '?': case '"': case '\'': case ')': case ']':
    case 0x2026: case 0x2019: case 0x201D:
      return true;
    default:
      return false;
  }
}

constexpr std::array<std::string_view, 17> kAbbreviations = {
    "eg", "ie", "vs", "mr", "ms", "dr", "st", "cf", "al", "e.g", "i.e", "mrs", "fig", "min", "max", "incl", "approx"};

bool is_abbreviation(std::string_view word) {
  // Lower-casing never shortens a text, so a word of more than six characters
  // cannot become one of the abbreviations.
  if (word.empty() || word.size() > 24 || text::count_chars(word) > 6) return false;
  const std::string lower = text::to_lower(word);
  for (auto a : kAbbreviations)
    if (a == lower) return true;
  return false;
}

}  // namespace

std::optional<std::size_t> next_sentence_end(std::string_view t, bool final) {
  const std::size_t n = t.size();
  // The word before a full stop is the run of letters, digits and full stops
  // ending right before it; tracked while scanning so that long dotted runs
  // stay linear. core_end is the end of its last letter or digit.
  std::size_t word_start = 0;
  std::size_t core_end = 0;
  // A run of closers is shared by every terminator inside it: remember where
  // it ends (E) and where the next non-space character is (N, n for none).
  std::size_t cached_e = 0;
  std::size_t cached_n = 0;
  for (std::size_t i = 0; i < n;) {
    const auto d = decode_at(t, i);
    const char32_t cp = d.cp;
    if (cp == '\n' && i + 1 < n && t[i + 1] == '\n') return i + 1;
    if (is_terminator(cp)) {
      if (i >= cached_e) {
        std::size_t e = i;
        while (e < n) {
          const auto c = decode_at(t, e);
          if (!is_closer(c.cp)) break;
          e += c.len;
        }
        std::size_t next = e;
        if (e < n && text::is_white_space(decode_at(t, e).cp)) {
          while (next < n) {
            const auto c = decode_at(t, next);
            if (!text::is_white_space(c.cp)) break;
            next += c.len;
          }
        }
        cached_e = e;
        cached_n = next;
      }
      const std::size_t e = cached_e;
      const std::size_t next = cached_n;
      if (e == n) return final ? std::optional<std::size_t>(e) : std::nullopt;
      if (next != e) {  // white space follows the run
        if (next == n) return final ? std::optional<std::size_t>(e) : std::nullopt;
        if (cp != '.') return e;
        bool guard = text::is_lowercase(decode_at(t, next).cp);
        if (!guard && word_start < i) {
          const std::string_view word = t.substr(word_start, i - word_start);
          const auto first = decode_at(word, 0);
          if (first.len == word.size() && text::is_uppercase(first.cp)) guard = true;  // an initial
          if (!guard && core_end > word_start) guard = is_abbreviation(t.substr(word_start, core_end - word_start));
        }
        if (!guard) return e;
      }
    }
    if (cp == '.') {
      // stays in the word; core_end unchanged
    } else if (text::is_alphanumeric(cp)) {
      core_end = i + d.len;
    } else {
      word_start = core_end = i + d.len;
    }
    i += d.len;
  }
  return std::nullopt;
}

std::vector<std::string> split_sentences(std::string& buffer, bool flush) {
  std::vector<std::string> out;
  const std::string_view all(buffer);
  std::size_t off = 0;
  while (off < all.size()) {
    const auto end = next_sentence_end(all.substr(off), flush);
    if (!end || *end == 0) break;
    const std::string_view piece = text::trim(all.substr(off, *end));
    if (!piece.empty()) out.emplace_back(piece);
    off += *end;
  }
  if (flush) {
    const std::string_view piece = text::trim(all.substr(off));
    if (!piece.empty()) out.emplace_back(piece);
    buffer.clear();
  } else {
    buffer.erase(0, off);
  }
  return out;
}

}  // namespace mrm::conv::segment

namespace mrm::conv::floor {

std::vector<std::string> sentences(std::string_view text) {
  std::string buffer(text);
  auto out = segment::split_sentences(buffer, false);
  for (auto& s : segment::split_sentences(buffer, true)) out.push_back(std::move(s));
  return out;
}

}  // namespace mrm::conv::floor
