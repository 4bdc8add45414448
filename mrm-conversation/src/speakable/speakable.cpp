#include "mrm/conv/speakable/speakable.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#include <unicode/uidna.h>
#include <unicode/uset.h>
#include <unicode/uspoof.h>

#include "mrm/conv/regex.hpp"
#include "mrm/types/unicode.hpp"
#include "speakable/markup.hpp"
#include "speakable/paths.hpp"
#include "speakable/rules.hpp"

namespace mrm::conv::speakable {
namespace {

using regex::LazyRegex;
using regex::Match;

constinit const LazyRegex URL{R"((?i)\b(?:https?://|www\.)[^\s<>"'`]+)"};
constinit const LazyRegex BARE_LOCALHOST{R"((?i)\blocalhost:(\d{2,5})\b)"};
constinit const LazyRegex HTML_TAG{R"(</?[A-Za-z][A-Za-z0-9-]*(?:\s[^<>]*)?/?>)"};

// Protected texts stand in the working text as U+E000, the entry number
// written in base 0x1800 with the private-use digits U+E100..U+F8FF, and
// U+E001. Entries below 0x1800 take the three-character form; larger
// numbers take more digits instead of leaving the private-use area, where a
// later step could rewrite them.
constexpr char32_t kOpen = 0xE000, kClose = 0xE001, kDigit0 = 0xE100, kBase = 0x1800;

class Protected {
  public:
    void add(std::string spoken, std::string& out) {
        std::size_t i = texts_.size();
        texts_.push_back(std::move(spoken));
        char32_t digits[8];
        int n = 0;
        do {
            digits[n++] = kDigit0 + static_cast<char32_t>(i % kBase);
            i /= kBase;
        } while (i > 0);
        types::unicode::append_utf8(out, kOpen);
        while (n > 0) types::unicode::append_utf8(out, digits[--n]);
        types::unicode::append_utf8(out, kClose);
    }
    bool empty() const { return texts_.empty(); }

    // Every placeholder replaced by its text, in one left-to-right pass.
    std::string restore(std::string_view t) const {
        std::string out;
        out.reserve(t.size());
        for (std::size_t i = 0; i < t.size();) {
            const auto d = types::unicode::decode_at(t, i);
            if (d.cp == kOpen) {
                std::size_t j = i + d.len;
                std::size_t index = 0;
                bool digits = false;
                bool overflow = false;
                while (j < t.size()) {
                    const auto c = types::unicode::decode_at(t, j);
                    if (c.cp < kDigit0 || c.cp >= kDigit0 + kBase) break;
                    if (index > texts_.size()) overflow = true;
                    index = index * kBase + (c.cp - kDigit0);
                    digits = true;
                    j += c.len;
                }
                if (digits && !overflow && j < t.size() && types::unicode::decode_at(t, j).cp == kClose &&
                    index < texts_.size()) {
                    out += texts_[index];
                    i = j + types::unicode::decode_at(t, j).len;
                    continue;
                }
            }
            out.append(t.substr(i, d.len));
            i += d.len;
        }
        return out;
    }

  private:
    std::vector<std::string> texts_;
};

// Valid UTF-8 without the two placeholder brackets, so that only our own
// placeholders are ever restored.
std::string prepare(std::string_view in) {
    bool clean = types::unicode::is_valid_utf8(in);
    if (clean && in.find("\xEE\x80\x80") == std::string_view::npos &&
        in.find("\xEE\x80\x81") == std::string_view::npos)
        return std::string(in);
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const auto d = types::unicode::decode_at(in, i);
        if (d.cp == kOpen || d.cp == kClose) {
            // dropped: private-use characters have nothing to say
        } else if (d.cp == 0xFFFD && d.len == 1) {
            types::unicode::append_utf8(out, 0xFFFD);
        } else {
            out.append(in.substr(i, d.len));
        }
        i += d.len;
    }
    return out;
}

// A pattern that needs a character the text lacks cannot match: skip it.
bool has(std::string_view t, char c) {
    return t.find(c) != std::string_view::npos;
}

// Whether the text holds `word` (lower-case ASCII letters and marks) in any
// case. Under Unicode folding only 'k' and 's' have other forms outside
// ASCII, so words to look for hold neither. Only the places of its first
// letter, in either case, are looked at.
bool has_word(std::string_view t, std::string_view word) {
    if (word.empty() || t.size() < word.size()) return false;
    const auto at = [&](std::size_t i) {
        std::size_t k = 1;
        while (k < word.size() && (t[i + k] == word[k] || (t[i + k] | 0x20) == word[k])) ++k;
        return k == word.size();
    };
    const std::size_t last = t.size() - word.size();
    const char lower = word[0];
    const bool letter = lower >= 'a' && lower <= 'z';
    for (const char first : {lower, letter ? static_cast<char>(lower - 32) : lower}) {
        for (auto i = t.find(first); i != std::string_view::npos && i <= last; i = t.find(first, i + 1))
            if (at(i)) return true;
        if (!letter) break;
    }
    return false;
}

// A label's own letters ("xn--mnchen-3ya" is "münchen") when they are letters, marks and digits
// of one script (Japanese and Korean count theirs as one) that cannot pass for a name in ASCII
// letters ("аррӏе" looks like apple); other labels are said as written.
std::optional<std::string> unicode_label(std::string_view label) {
    struct Icu {
        UIDNA* idna = nullptr;
        USpoofChecker* spoof = nullptr;
    };
    static const Icu icu = [] {  // shared read-only until exit
        Icu made;
        UErrorCode err = U_ZERO_ERROR;
        made.idna =
            uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_UNICODE, &err);
        made.spoof = uspoof_open(&err);
        USet* letters = uset_openPattern(u"[[:L:][:M:][:Nd:]\\-]", -1, &err);
        if (U_SUCCESS(err)) {
            uspoof_setRestrictionLevel(made.spoof, USPOOF_SINGLE_SCRIPT_RESTRICTIVE);
            uspoof_setAllowedChars(made.spoof, letters, &err);
            uspoof_setChecks(
                made.spoof,
                USPOOF_RESTRICTION_LEVEL | USPOOF_CHAR_LIMIT | USPOOF_INVISIBLE | USPOOF_MIXED_NUMBERS, &err);
        }
        uset_close(letters);
        if (U_FAILURE(err)) made = {};
        return made;
    }();
    // A label holds at most 63 bytes; each of its characters takes at most 4 bytes in UTF-8.
    if (!icu.idna || !icu.spoof || label.size() > 63) return std::nullopt;
    char own[4 * 63], skeleton[4 * 4 * 63];
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    UErrorCode err = U_ZERO_ERROR;
    const std::int32_t n =
        uidna_labelToUnicodeUTF8(icu.idna, label.data(), static_cast<std::int32_t>(label.size()), own,
                                 static_cast<std::int32_t>(sizeof own), &info, &err);
    if (U_FAILURE(err) || info.errors != 0 || n <= 0) return std::nullopt;
    if (uspoof_checkUTF8(icu.spoof, own, n, nullptr, &err) != 0 || U_FAILURE(err)) return std::nullopt;
    const std::int32_t k = uspoof_getSkeletonUTF8(icu.spoof, 0, own, n, skeleton,
                                                  static_cast<std::int32_t>(sizeof skeleton), &err);
    if (U_FAILURE(err) || std::all_of(skeleton, skeleton + k, [](char c) { return (c & 0x80) == 0; }))
        return std::nullopt;
    return std::string(own, static_cast<std::size_t>(n));
}

bool is_tidy_edge(char c) {
    return c == ',' || c == ';' || c == ':';
}

}  // namespace

std::string speak_url(std::string_view url) {
    std::string u = types::unicode::to_lower(url);
    std::string_view s(u);
    if (const auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
    std::string_view host = s.substr(0, s.find_first_of("/?#"));
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    std::string_view port;
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        const std::string_view after = host.substr(colon + 1);
        if (!after.empty() && after.find_first_not_of("0123456789") == std::string_view::npos) {
            port = after;
            host = host.substr(0, colon);
        }
    }
    // A host's escapes name its characters ("%65xample.com" is example.com); one left undecoded (or
    // a lone '%'), or one that decodes to what no host holds (white space, a separator), leaves no
    // name to say, like an empty host. The name is restored after tidying, so white space in it
    // would stay as it came.
    std::string unescaped;
    if (host.find('%') != std::string_view::npos) {
        unescaped = paths::percent_decoded(host);
        for (std::size_t i = 0; i < unescaped.size();) {
            const auto d = types::unicode::decode_at(unescaped, i);
            if (types::unicode::is_white_space(d.cp) ||
                (d.cp < 0x80 &&
                 std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(d.cp)) != std::string_view::npos))
                return "a link";
            i += d.len;
        }
        host = unescaped;
    }
    if (host.size() >= 4 && host.starts_with("www.")) host.remove_prefix(4);
    if (host.empty()) return "a link";
    if (host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "[::1]") {
        if (port.empty()) return "localhost";
        std::string out = "localhost port ";
        out.append(port);
        return out;
    }
    if (host.size() >= 25) return "a link";
    // Labels in their ASCII form ("xn--mnchen-3ya.de") are said in their letters ("münchen.de").
    std::string out;
    for (std::size_t i = 0; i <= host.size();) {
        const std::size_t dot = std::min(host.find('.', i), host.size());
        const std::string_view label = host.substr(i, dot - i);
        const auto letters = label.starts_with("xn--") ? unicode_label(label) : std::nullopt;
        if (letters)
            out += *letters;
        else
            out.append(label);
        if (dot < host.size()) out += '.';
        i = dot + 1;
    }
    return out;
}

// Only ASCII spaces and the three marks can remain at the ends once the white-space
// pass has turned every Unicode space into U+0020.
static std::string trim_tidy_edges(std::string t) {
    std::size_t b = 0, e = t.size();
    while (b < e && (t[b] == ' ' || is_tidy_edge(t[b]))) ++b;
    while (e > b && (t[e - 1] == ' ' || is_tidy_edge(t[e - 1]))) --e;
    t.resize(e);
    t.erase(0, b);
    return t;
}

bool is_stop_mark(char c) {
    return c == ',' || c == '.' || c == ';' || c == ':' || c == '!' || c == '?';
}
bool is_ascii_word(char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}
bool is_the(std::string_view t, std::size_t i) {
    return i + 3 <= t.size() && (t[i] | 0x20) == 't' && (t[i + 1] | 0x20) == 'h' && (t[i + 2] | 0x20) == 'e';
}

// A dot that begins a path or a number ("run ./build.sh", "cd ../x", ".5") is no full stop: the
// space before it stays.
static bool starts_word(std::string_view t, std::size_t dot) {
    auto at = [t](std::size_t i) { return i < t.size() ? t[i] : '\0'; };
    if (t[dot] != '.') return false;
    const char next = at(dot + 1);
    const bool sep = next == '/' || next == '\\';
    return sep || is_ascii_word(next) || (next == '.' && (at(dot + 2) == '/' || at(dot + 2) == '\\'));
}

// Whether a comma stands next to another comma or a mark, the only places
// the comma steps of tidy change.
static bool comma_needs_rewrite(std::string_view t) {
    auto is_mark = [](char c) {
        return c == ',' || c == '.' || c == '!' || c == '?' || c == ';' || c == ':';
    };
    for (auto i = t.find(','); i != std::string_view::npos; i = t.find(',', i + 1)) {
        if (i + 1 < t.size() && is_mark(t[i + 1])) return true;
        if (i > 0 && (t[i - 1] == ';' || t[i - 1] == ':')) return true;
    }
    return false;
}

// Whether some "the" ends right before a space and another starts after the
// spaces that follow, the least the "the the" step needs.
static bool may_hold_the_the(std::string_view t) {
    for (auto i = t.find(' '); i != std::string_view::npos; i = t.find(' ', i + 1)) {
        if (i < 3 || !is_the(t, i - 3)) continue;
        std::size_t j = i + 1;
        while (j < t.size() && t[j] == ' ') ++j;
        if (is_the(t, j)) return true;
    }
    return false;
}

// Without regular expressions, step by step what these replacements did:
// \s+ -> " "; \s+([,.;:!?]) -> $1; ,(\s*,)+ -> ","; ,\s*([.!?;:]) -> $1;
// ([;:])\s*, -> $1; (?i)\b(the)\s+the\b -> $1; \s+ -> " "; then the edges.
// A dot that begins a word is no mark to any of them. Once the first pass
// has made every white-space run one space and dropped it before a mark, no
// mark follows white space, so the later steps need only look at
// neighbouring bytes, in place.
std::string tidy(std::string_view in) {
    // 0: a byte that stays, 1: ASCII white space, 2: a byte outside ASCII
    // (the start of a character that may be white space).
    static constexpr auto kClass = [] {
        std::array<std::uint8_t, 256> k{};
        for (std::size_t c = 0x09; c <= 0x0D; ++c) k[c] = 1;
        k[' '] = 1;
        for (std::size_t c = 0x80; c < 0x100; ++c) k[c] = 2;
        return k;
    }();
    auto cls = [&](std::size_t i) { return kClass[static_cast<unsigned char>(in[i])]; };
    // Whether a white-space character starts at j, and its length.
    auto white_at = [&](std::size_t j, std::size_t& len) {
        len = 1;
        const std::uint8_t k = cls(j);
        if (k != 2) return k == 1;
        const auto d = types::unicode::decode_at(in, j);
        len = d.len;
        return types::unicode::is_white_space(d.cp);
    };
    std::string t(in.size(), '\0');
    char* w = t.data();
    for (std::size_t i = 0; i < in.size();) {
        // Bytes that stay go over at once.
        while (i < in.size() && cls(i) == 0) *w++ = in[i++];
        if (i == in.size()) break;
        std::size_t len = 0;
        if (!white_at(i, len)) {
            for (std::size_t k = 0; k < len; ++k) *w++ = in[i++];
            continue;
        }
        std::size_t j = i + len;
        while (j < in.size() && white_at(j, len)) j += len;
        if (j == in.size() || !is_stop_mark(in[j]) || starts_word(in, j)) *w++ = ' ';
        i = j;
    }
    t.resize(static_cast<std::size_t>(w - t.data()));
    // The comma steps change text only next to a comma: each goes from comma
    // to comma, moving what lies between in place.
    auto around_commas = [&t](auto at_comma) {
        std::size_t r = 0, wr = 0;
        for (;;) {
            const std::size_t c = t.find(',', r);
            const std::size_t end = c == std::string::npos ? t.size() : c;
            std::memmove(t.data() + wr, t.data() + r, end - r);
            wr += end - r;
            if (c == std::string::npos) break;
            r = at_comma(c, wr);
        }
        t.resize(wr);
    };
    if (comma_needs_rewrite(t)) {
        around_commas([&t](std::size_t c, std::size_t& wr) {  // ,,+ -> ,
            t[wr++] = ',';
            std::size_t r = c + 1;
            while (r < t.size() && t[r] == ',') ++r;
            return r;
        });
        around_commas([&t](std::size_t c, std::size_t& wr) {  // ,[.!?;:] -> the mark
            const char n = c + 1 < t.size() ? t[c + 1] : '\0';
            if (n == '.' || n == '!' || n == '?' || n == ';' || n == ':') {
                t[wr++] = n;
                return c + 2;
            }
            t[wr++] = ',';
            return c + 1;
        });
        // [;:], -> the mark: the mark before the comma has just been moved.
        around_commas([&t](std::size_t c, std::size_t& wr) {
            if (!(c > 0 && (t[c - 1] == ';' || t[c - 1] == ':'))) t[wr++] = ',';
            return c + 1;
        });
    }
    // One step over t in place: step(r, w) reads from r, writes what stays at
    // w and returns the bytes it read.
    auto rewrite = [&t](auto step) {
        std::size_t wr = 0;
        for (std::size_t r = 0; r < t.size();) r += step(r, wr);
        t.resize(wr);
    };
    if (may_hold_the_the(t))
        rewrite([&t](std::size_t r, std::size_t& wr) -> std::size_t {  // "the the" -> the first
            if (is_the(t, r) && (r == 0 || !is_ascii_word(t[r - 1])) && r + 3 < t.size() && t[r + 3] == ' ') {
                std::size_t j = r + 4;
                while (j < t.size() && t[j] == ' ') ++j;
                if (is_the(t, j) && (j + 3 == t.size() || !is_ascii_word(t[j + 3]))) {
                    for (std::size_t k = 0; k < 3; ++k) t[wr++] = t[r + k];
                    return j + 3 - r;
                }
            }
            t[wr++] = t[r];
            return 1;
        });
    if (std::adjacent_find(t.begin(), t.end(), [](char x, char y) { return x == ' ' && y == ' '; }) !=
        t.end())
        rewrite([&t](std::size_t r, std::size_t& wr) -> std::size_t {  // runs of spaces -> one
            if (t[r] == ' ' && wr > 0 && t[wr - 1] == ' ') return 1;
            t[wr++] = t[r];
            return 1;
        });
    return trim_tidy_edges(std::move(t));
}

const Lexicon& default_lexicon() {
    static const Lexicon* lx = new Lexicon(lexicon::build("", {}));  // shared read-only until exit
    return *lx;
}

std::string to_speakable_default(std::string_view text) {
    return to_speakable(text, default_lexicon());
}

std::string to_speakable(std::string_view input, const Lexicon& lx) {
    std::string t = prepare(input);
    Protected prot;

    // Markup and links.
    types::unicode::replace_all(t, "&lt;", "<");
    types::unicode::replace_all(t, "&gt;", ">");
    types::unicode::replace_all(t, "&quot;", "\"");
    types::unicode::replace_all(t, "&#39;", "'");
    types::unicode::replace_all(t, "&nbsp;", " ");
    types::unicode::replace_all(t, "&amp;", "&");
    if (has(t, '<') || has(t, '[')) markup::remove_our_tags(t);
    markup::strip_line_prefixes(t);
    if (has(t, ']')) {
        markup::apply(markup::Step::Image, t);
        markup::apply(markup::Step::Link, t);
        markup::apply(markup::Step::RefLink, t);
    }
    if (has(t, '<')) markup::apply(markup::Step::Autolink, t);
    if (has_word(t, "http") || has_word(t, "www."))
        t = URL->replace_all_with(t, [&prot](const Match& m, std::string& out) {
            std::string_view url = m.whole();
            auto is_trail = [](char c) {
                return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?';
            };
            while (!url.empty() && is_trail(url.back())) url.remove_suffix(1);
            if (url.ends_with(')') && url.find('(') == std::string_view::npos)
                while (url.ends_with(')')) url.remove_suffix(1);
            prot.add(speak_url(url), out);
            out.append(m.whole().substr(url.size()));
        });
    if (has_word(t, "localho"))
        t = BARE_LOCALHOST->replace_whole_with(t, [&prot](const Match& m, std::string& out) {
            std::string spoken = "localhost port ";
            spoken.append(m.whole().substr(m.whole().rfind(':') + 1));  // the port: digits after the colon
            prot.add(std::move(spoken), out);
        });
    if (has(t, '<')) t = HTML_TAG->replace_all(t, " ");
    if (has(t, '*')) paths::in_place::speak_globs(t);
    const bool operand_stars = has(t, '*') && markup::hide_operand_stars(t);
    if (has(t, '*')) markup::apply(markup::Step::BoldStar, t);
    if (has(t, '_')) markup::apply(markup::Step::BoldUnder, t);
    if (has(t, '~')) markup::apply(markup::Step::Strike, t);
    if (has(t, '*')) markup::apply(markup::Step::ItalicStar, t);
    if (has(t, '_')) markup::apply(markup::Step::ItalicUnder, t);
    if (operand_stars) markup::show_operand_stars(t);
    // Before the backticks go: they, like quotes, bound a path whose names hold spaces.
    if (has(t, '"') || has(t, '\'') || has(t, '`')) paths::in_place::speak_quoted_paths(t);
    std::erase(t, '`');

    // Numbers, names, paths and symbols.
    namespace step = rules::in_place;
    step::diff_stat(t);
    step::pkg_version(t);
    step::v_version(t);
    lexicon::apply_to(lx, t);
    paths::in_place::speak_prompt_folders(t);
    paths::in_place::speak_paths(t);
    paths::in_place::speak_lone_parents(t);
    if (has(t, '[')) paths::in_place::speak_route_files(t);
    paths::in_place::speak_bare_files(t);
    paths::in_place::speak_dotfiles(t);
    step::hex_ids(t);
    step::literals(t);
    step::symbol_words(t);
    step::tilde_num(t);
    step::times(t);
    step::http_status(t);
    step::units(t);
    step::snake(t);
    step::camel_words(t);
    step::markup_chars(t);
    lexicon::apply_to(lx, t);

    t = tidy(t);
    // A restored span may itself end in a mark ("https:"), so the ends are tidied once more.
    return prot.empty() ? t : trim_tidy_edges(prot.restore(t));
}

}  // namespace mrm::conv::speakable
