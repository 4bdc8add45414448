#include "speakable/markup.hpp"

#include <algorithm>

#include "mrm/conv/regex.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::speakable::markup {
namespace {

using regex::LazyRegex;
using regex::Match;

constinit const LazyRegex OUR_TAGS{R"((?i)<\s*/?\s*say\s*>|\[\s*voice\s*\])"};
constinit const LazyRegex LINE_PREFIX{
    R"((?m)^[ \t]*(?:(?:#{1,6}[ \t]+)|(?:[-*+][ \t]+)|(?:\d{1,3}[.)][ \t]+)|(?:>[ \t]*))+(?:\[[ xX]\][ \t]*)?)"};
constinit const LazyRegex IMAGE{R"(!\[[^\]]*\]\([^)]*\))"};
constinit const LazyRegex LINK{R"(\[([^\]]+)\]\([^)]*\))"};
constinit const LazyRegex REF_LINK{R"(\[([^\]]+)\]\[[^\]]*\])"};
constinit const LazyRegex AUTOLINK{R"(<((?:https?://|www\.)[^>\s]+)>)"};
constinit const LazyRegex BOLD_STAR{R"(\*\*([^*]+)\*\*)"};
constinit const LazyRegex BOLD_UNDER{R"((^|[^\w])__([^_]+)__($|[^\w]))"};
constinit const LazyRegex STRIKE{R"(~~([^~]+)~~)"};
constinit const LazyRegex ITALIC_STAR{R"(\*([^*\s](?:[^*]*[^*\s])?)\*)"};
constinit const LazyRegex ITALIC_UNDER{R"((^|[^\w])_([^_\s](?:[^_]*[^_\s])?)_($|[^\w]))"};

struct StepDef {
    const LazyRegex& re;
    std::string_view tmpl;
};

const StepDef& def(Step s) noexcept {
    static const StepDef defs[] = {
        {IMAGE, " "},     {LINK, "$1"},        {REF_LINK, "$1"},
        {AUTOLINK, "$1"}, {BOLD_STAR, "$1"},   {BOLD_UNDER, "$1$2$3"},
        {STRIKE, "$1"},   {ITALIC_STAR, "$1"}, {ITALIC_UNDER, "$1$2$3"},
    };
    return defs[static_cast<std::size_t>(s)];
}

}  // namespace

StepPattern pattern_of(Step s) {
    return {def(s).re->pattern(), def(s).tmpl};
}

namespace {

// A character of Unicode white space starts at i.
bool space_at(std::string_view t, std::size_t i) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) return b == ' ' || (b >= 0x09 && b <= 0x0D);
    return types::unicode::is_white_space(types::unicode::decode_at(t, i).cp);
}
// The character ending just before i is white space.
bool space_before(std::string_view t, std::size_t i) {
    return space_at(t, types::unicode::prev_boundary(t, i));
}

// Where the match of a step's pattern that starts at i ends, or npos. The
// patterns made of fixed marks and "anything but the closing mark" have one
// way to match from a place, found by looking for that mark.
std::size_t match_end(Step s, std::string_view t, std::size_t i) {
    constexpr auto npos = std::string_view::npos;
    // "[" text "]" then `open` … `close` right after: the text holds no ']'
    // and, if `nonempty`, at least a byte.
    auto bracket_then = [&](std::size_t at, bool nonempty, char open, char close) {
        const std::size_t rb = t.find(']', at + 1);
        if (rb == npos || (nonempty && rb == at + 1) || rb + 1 >= t.size() || t[rb + 1] != open) return npos;
        const std::size_t end = t.find(close, rb + 2);
        return end == npos ? npos : end + 1;
    };
    // `mark` text `mark` with the mark doubled: the text holds no mark byte.
    auto doubled = [&](char mark) {
        if (i + 1 >= t.size() || t[i + 1] != mark) return npos;
        const std::size_t close = t.find(mark, i + 2);
        if (close == npos || close == i + 2 || close + 1 >= t.size() || t[close + 1] != mark) return npos;
        return close + 2;
    };
    switch (s) {
        case Step::Image:
            return t[i] == '!' && i + 1 < t.size() && t[i + 1] == '[' ? bracket_then(i + 1, false, '(', ')')
                                                                      : npos;
        case Step::Link:
            return t[i] == '[' ? bracket_then(i, true, '(', ')') : npos;
        case Step::RefLink:
            return t[i] == '[' ? bracket_then(i, true, '[', ']') : npos;
        case Step::Autolink: {
            if (t[i] != '<') return npos;
            const std::string_view rest = t.substr(i + 1);
            std::size_t j = i + 1;
            if (rest.starts_with("https://"))
                j += 8;
            else if (rest.starts_with("http://"))
                j += 7;
            else if (rest.starts_with("www."))
                j += 4;
            else
                return npos;
            const std::size_t from = j;
            while (j < t.size() && t[j] != '>' && !space_at(t, j)) j += types::unicode::decode_at(t, j).len;
            return j > from && j < t.size() && t[j] == '>' ? j + 1 : npos;
        }
        case Step::BoldStar:
            return t[i] == '*' ? doubled('*') : npos;
        case Step::Strike:
            return t[i] == '~' ? doubled('~') : npos;
        case Step::ItalicStar: {
            // "*" text "*": the text holds no '*', and neither opens nor ends
            // with white space.
            if (t[i] != '*') return npos;
            const std::size_t close = t.find('*', i + 1);
            if (close == npos || close == i + 1 || space_at(t, i + 1) || space_before(t, close)) return npos;
            return close + 1;
        }
        case Step::BoldUnder:
        case Step::ItalicUnder:
            break;
    }
    return npos;
}

// The byte every match of the step opens with.
char opening(Step s) {
    switch (s) {
        case Step::Image:
            return '!';
        case Step::Link:
        case Step::RefLink:
            return '[';
        case Step::Autolink:
            return '<';
        case Step::BoldStar:
        case Step::ItalicStar:
            return '*';
        case Step::Strike:
            return '~';
        case Step::BoldUnder:
        case Step::ItalicUnder:
            break;
    }
    return '_';
}

void replace_match(Step s, std::string_view w, std::string& out) {
    switch (s) {
        case Step::Image:
            out += ' ';
            return;
        case Step::Link:
        case Step::RefLink:  // "[" text "]" …: the text holds no ']'
            out.append(w.substr(1, w.find(']') - 1));
            return;
        case Step::Autolink:    // "<" url ">"
        case Step::ItalicStar:  // "*" text "*"
            out.append(w.substr(1, w.size() - 2));
            return;
        case Step::BoldStar:  // "**" text "**"
        case Step::Strike:    // "~~" text "~~"
            out.append(w.substr(2, w.size() - 4));
            return;
        case Step::BoldUnder:
        case Step::ItalicUnder:
            // The marks are the match's only underscores: the text between
            // holds none, and the characters around them are not word
            // characters, as an underscore is.
            for (const char c : w)
                if (c != '_') out += c;
            return;
    }
}

}  // namespace

void apply(Step s, std::string& t) {
    if (s == Step::BoldUnder || s == Step::ItalicUnder) {
        // Word characters in their Unicode meaning around the marks: the
        // pattern decides, its groups read off the whole match.
        const regex::Regex& re = *def(s).re;
        Match first;
        if (!re.find(t, 0, first, 0)) return;
        t = re.replace_whole_with(
            t, [s](const Match& m, std::string& out) { replace_match(s, m.whole(), out); });
        return;
    }
    // Left to right, each match where the first one starts, as a replace-all.
    const char open = opening(s);
    std::string out;
    std::size_t copied = 0;
    bool changed = false;
    for (std::size_t i = t.find(open); i != std::string::npos;) {
        const std::size_t end = match_end(s, t, i);
        if (end == std::string::npos) {
            i = t.find(open, i + 1);
            continue;
        }
        if (!changed) out.reserve(t.size());
        changed = true;
        out.append(t, copied, i - copied);
        replace_match(s, std::string_view(t).substr(i, end - i), out);
        copied = end;
        i = t.find(open, end);
    }
    if (!changed) return;
    out.append(t, copied);
    t.swap(out);
}

namespace {

// U+E000 right before U+E001: no text holds it (they are stripped from input) and no placeholder
// for a protected text is so short.
constexpr std::string_view kOperandStar = "\xEE\x80\x80\xEE\x80\x81";

bool is_operand(char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// "v1.*", "lib@2.3.*", ">=1.*": any release of a version, the star at i ending the word. A star
// after a folder ("logs/1.*") is a glob of files.
bool version_glob_at(std::string_view t, std::size_t i) {
    if (i < 2 || t[i - 1] != '.' || !is_digit(t[i - 2])) return false;
    if (i + 1 < t.size() && (is_operand(t[i + 1]) || std::string_view("*/\\").find(t[i + 1]) != t.npos))
        return false;
    std::size_t k = i - 1;
    while (k > 0 && (is_digit(t[k - 1]) || t[k - 1] == '.')) --k;
    if (t[k] == '.') return false;  // ".5.*"
    if (k == 0) return true;
    const char before = t[k - 1];
    if ((before | 0x20) == 'v') return k == 1 || !is_operand(t[k - 2]);
    return !is_operand(before) && std::string_view("*/\\").find(before) == t.npos;
}

// "un**believ**able": bold inside a word of letters, the "**" at i opening it, not two powers as
// "x**y**z" of single letters is. Where its closing "**" stands, or npos.
std::size_t bold_in_word_at(std::string_view t, std::size_t i) {
    constexpr auto npos = std::string_view::npos;
    auto letter = [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; };
    std::size_t b = i;
    while (b > 0 && letter(t[b - 1])) --b;
    if (b == i || (b > 0 && is_operand(t[b - 1]))) return npos;
    std::size_t close = i + 2;
    while (close < t.size() && letter(t[close])) ++close;
    if (close == i + 2 || close + 1 >= t.size() || t[close] != '*' || t[close + 1] != '*') return npos;
    std::size_t e = close + 2;
    while (e < t.size() && letter(t[e])) ++e;
    if (e < t.size() && (is_operand(t[e]) || t[e] == '*')) return npos;
    const bool single_letters = i - b == 1 && close - (i + 2) == 1 && e - (close + 2) <= 1;
    return single_letters ? npos : close;
}

}  // namespace

bool hide_operand_stars(std::string& t) {
    constexpr auto npos = std::string::npos;
    std::string out;
    std::size_t copied = 0;
    std::size_t bold = npos;  // where a "**" that opens bold on its line stands, until one closes it
    for (auto i = t.find('*'); i != npos; i = t.find('*', i + 1)) {
        if (version_glob_at(t, i)) {  // said as the version: "v1" is "version 1"
            out.append(t, copied, i - 1 - copied);
            copied = i + 1;
            continue;
        }
        const bool after = i > 0 && is_operand(t[i - 1]);
        if (i + 1 < t.size() && t[i + 1] == '*') {
            const char next = i + 2 < t.size() ? t[i + 2] : ' ';
            // "2 ** 10" neither opens nor closes emphasis: spaced, it is a power too.
            const bool spaced = i >= 2 && t[i - 1] == ' ' && is_operand(t[i - 2]) && next == ' ' &&
                                i + 3 < t.size() && is_operand(t[i + 3]);
            // Whether a bold opened on this line is still open: asked only between operands.
            auto open = [&] {
                return bold != npos && std::string_view(t).substr(bold, i - bold).find('\n') == npos;
            };
            if (after && is_operand(next) && !open())
                if (const std::size_t close = bold_in_word_at(t, i); close != npos) {
                    i = close + 1;  // both marks left to the bold step
                    continue;
                }
            if ((after && is_operand(next) && !open()) || spaced) {  // "x**2": a power, said as one
                out.append(t, copied, i - copied);
                out += spaced ? "to the power of" : " to the power of ";
                copied = i + 2;
            } else if (!after && next != ' ' && next != '\t' && next != '\n' && next != '*') {
                bold = i;
            } else {
                bold = npos;
            }
            ++i;
            continue;
        }
        // "a*b" stays a star for the symbol pass.
        if (!after || i + 1 >= t.size() || !is_operand(t[i + 1])) continue;
        out.append(t, copied, i - copied);
        out += kOperandStar;
        copied = i + 1;
    }
    if (copied == 0) return false;
    out.append(t, copied);
    t.swap(out);
    return true;
}

void show_operand_stars(std::string& t) {
    types::unicode::replace_all(t, kOperandStar, "*");
}

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t';
}

// Where the line prefix at `line` ends, as the pattern matches it: blanks,
// then marks each of "#{1,6} blanks", "[-*+] blanks", "digits{1,3}[.)] blanks"
// or "> blanks?", at least one, then an optional task box and its blanks.
// Every step has one way to go, so the first that does not fit ends it.
// nullopt: no prefix; a byte outside ASCII where a digit could stand is left
// to the pattern itself (a digit of another script).
struct Prefix {
    std::size_t end = 0;
    bool matched = false;
    bool ask_pattern = false;
};

Prefix line_prefix(std::string_view t, std::size_t line) {
    std::size_t i = line;
    auto blanks = [&](std::size_t j) {
        while (j < t.size() && is_blank(t[j])) ++j;
        return j;
    };
    i = blanks(i);
    std::size_t marks = 0;
    for (;;) {
        if (i >= t.size()) break;
        const char c = t[i];
        std::size_t j = i;
        if (c == '#') {
            while (j < t.size() && t[j] == '#' && j - i < 7) ++j;
            if (j - i > 6 || j >= t.size() || !is_blank(t[j])) break;
            i = blanks(j);
        } else if (c == '-' || c == '*' || c == '+') {
            if (i + 1 >= t.size() || !is_blank(t[i + 1])) break;
            i = blanks(i + 1);
        } else if (c >= '0' && c <= '9') {
            while (j < t.size() && t[j] >= '0' && t[j] <= '9' && j - i < 4) ++j;
            if (j < t.size() && static_cast<unsigned char>(t[j]) >= 0x80 && j - i < 3)
                return {0, false, true};
            if (j - i > 3 || j >= t.size() || (t[j] != '.' && t[j] != ')') || j + 1 >= t.size() ||
                !is_blank(t[j + 1]))
                break;
            i = blanks(j + 1);
        } else if (c == '>') {
            i = blanks(i + 1);
        } else {
            if (static_cast<unsigned char>(c) >= 0x80) return {0, false, true};
            break;
        }
        ++marks;
    }
    if (marks == 0) return {};
    if (i + 2 < t.size() && t[i] == '[' && (t[i + 1] == ' ' || t[i + 1] == 'x' || t[i + 1] == 'X') &&
        t[i + 2] == ']')
        i = blanks(i + 3);
    return {i, true, false};
}

}  // namespace

std::string_view line_prefix_pattern() {
    return LINE_PREFIX->pattern();
}

void strip_line_prefixes(std::string& t) {
    // A prefix starts a line (it holds no line feed): each line is looked at
    // once, where the pattern would be anchored.
    std::string out;
    Match m;
    std::size_t copied = 0;
    bool changed = false;
    for (std::size_t line = 0; line < t.size();) {
        const auto c = static_cast<unsigned char>(t[line]);
        Prefix p;
        if (c == ' ' || c == '\t' || c == '#' || c == '-' || c == '*' || c == '+' || c == '>' ||
            (c >= '0' && c <= '9') || c >= 0x80) {
            p = line_prefix(t, line);
            if (p.ask_pattern && LINE_PREFIX->match_at(t, line, m)) p = {m.end(), true, false};
        }
        if (p.matched) {
            if (!changed) out.reserve(t.size());
            changed = true;
            out.append(t, copied, line - copied);
            copied = p.end;
        }
        const auto lf = t.find('\n', std::max(line, p.end));
        if (lf == std::string::npos) break;
        line = lf + 1;
    }
    if (!changed) return;
    out.append(t, copied);
    t.swap(out);
}

// The tags replaced by a space: a match opens with '<' or '[', then white
// space, then '/' or 's' (a tag) or 'v' (the marker) in either case; a byte
// outside ASCII may be white space or a folded letter. Only such places are
// tried.
void remove_our_tags(std::string& t) {
    const std::string_view text = t;
    auto start = [text](std::size_t pos) {
        for (std::size_t i = pos; i < text.size(); ++i) {
            if (text[i] != '<' && text[i] != '[') continue;
            std::size_t j = i + 1;
            while (j < text.size() && (text[j] == ' ' || (text[j] >= 0x09 && text[j] <= 0x0D))) ++j;
            if (j == text.size()) continue;
            const auto c = static_cast<unsigned char>(text[j]);
            if (c >= 0x80 || (text[i] == '<' ? c == '/' || (c | 0x20) == 's' : (c | 0x20) == 'v')) return i;
        }
        return std::string_view::npos;
    };
    if (auto out = OUR_TAGS->replace_at_starts(text, start, [](const Match&, std::string& o) { o += ' '; }))
        t = std::move(*out);
}

std::string_view our_tags_pattern() {
    return OUR_TAGS->pattern();
}

}  // namespace mrm::conv::speakable::markup
