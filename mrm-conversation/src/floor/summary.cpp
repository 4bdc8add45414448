/*
 * Shortens a Markdown reply to a few sentences fit to be spoken, and supplies the line said while
 * work goes on. The parser's events drive a Walker that gathers paragraphs and top-level lists,
 * and these become candidate sentences in document order. A strict rule picks among them first,
 * and a looser one only if the strict rule keeps nothing; a closing question left out may then be
 * added, if need be in place of chosen sentences. The spoken form of a candidate is made on demand
 * and remembered, so the second pass reuses the first one's work. Length limits are compared with
 * string sizes, that is bytes and not characters.
 */
#include "mrm/conv/floor/summary.hpp"

#include <md4c.h>

#include <algorithm>
#include <array>
#include <optional>
#include <variant>

#include <boost/crc.hpp>

#include "mrm/conv/regex.hpp"
#include "mrm/conv/segment/segment.hpp"
#include "mrm/conv/speakable/speakable.hpp"
#include "mrm/types/unicode.hpp"
#include "speakable/rules.hpp"
#include "text/short_text.hpp"

namespace mrm::conv::floor {

namespace {

namespace txt = types::unicode;

// The prompt decorations, when the agent echoes them back.
constinit const regex::LazyRegex ECHOED_REMINDER{R"((?is)\((?:murmel voice mode|voice):[^)]*\)|\[voice\])"};
// A short parenthetical with the white space before it.
constinit const regex::LazyRegex SHORT_PAREN{R"(\s*\([^()]{0,59}\))"};

// mentions_any looks for these inside the output of phrase_text, so entries must be lower case,
// with single spaces and no punctuation but the plain apostrophe. An entry such as "Move on!"
// could never match.
constexpr std::array<std::string_view, 13> kPleasantries{"anything else",
                                                         "call those done",
                                                         "call this done",
                                                         "can i help",
                                                         "dig into anything else",
                                                         "move on",
                                                         "ready for whatever comes next",
                                                         "shall we wrap",
                                                         "want to call",
                                                         "want to tweak",
                                                         "what do you want to do next",
                                                         "what would you like to do next",
                                                         "what's next"};
// Matched as whole words in the same form: "pick" is found in "Pick one?" but not in "Have you
// picked?".
constexpr std::array<std::string_view, 15> kAskWords{
    "approval", "approve",           "can i",         "choose",    "confirm",
    "decide",   "do you want me to", "how should",    "may i",     "pick",
    "should i", "want me to",        "what should i", "which one", "would you like me to"};
// Unlike the two lists above, these must equal the whole sentence. "Perfect, thanks!" becomes
// "perfect thanks" and is a filler; "Perfect, the tests pass." is not.
constexpr std::array<std::string_view, 18> kFillers{
    "great",     "perfect",    "sure",       "excellent",      "awesome",        "alright",
    "all right", "got it",     "nice",       "absolutely",     "of course",      "okay",
    "ok",        "sure thing", "great news", "perfect thanks", "great question", "certainly"};

// still_working_line picks by index: the first entry opens a turn, the other two take turns after
// it.
constexpr std::array<std::string_view, 3> kStillWorking{
    "Still working on it.", "Still going; this one's taking a bit.", "Still at it."};

struct Paragraph {
    std::string text;
};
// The Walker emits a list only when it has items, and add_list relies on that when it takes the
// first one. An item may itself be empty text, though, and still counts towards the length.
struct List {
    std::vector<std::string> items;
};
using Unit = std::variant<Paragraph, List>;

// Collects paragraphs and top-level lists from the parser's events.
struct Walker {
    std::vector<Unit> units;
    // Finished items of the top-level list now open; they move into units when it closes.
    std::vector<std::string> items;
    std::string para;
    // Text of the top-level item now open, with the text of any lists nested in it.
    std::string item;
    int list_depth = 0;
    // How many open blocks and spans hide their text. It is a count because they nest: an image
    // inside a heading raises it to 2, and the end of the image must leave it at 1 so that the
    // rest of the heading stays hidden.
    int skip = 0;
    std::uint32_t tables = 0;
    bool had_code = false;

    // The swap empties the buffer in either case, so a paragraph of white space is discarded and
    // cannot leak into the next one.
    void flush() {
        std::string p;
        p.swap(para);
        if (!txt::trim(p).empty()) units.push_back(Paragraph{std::move(p)});
    }
    void unskip() { skip = std::max(0, skip - 1); }
    // Inside a list at any depth, text belongs to the current item; outside, to the paragraph.
    std::string& buffer() { return list_depth > 0 ? item : para; }
    void append(std::string_view s) {
        if (skip == 0) buffer().append(s);
    }

    void enter(MD_BLOCKTYPE type) {
        switch (type) {
            case MD_BLOCK_H:
                // Heading text is never spoken. In a list there is no open paragraph to close, so
                // nothing is flushed.
                if (list_depth == 0) flush();
                ++skip;
                break;
            // The code is hidden but remembered: the fallback line says that details are on screen
            // when the reply had code or a table.
            case MD_BLOCK_CODE:
                had_code = true;
                ++skip;
                break;
            case MD_BLOCK_HTML:
                ++skip;
                break;
            case MD_BLOCK_TABLE:
                ++tables;
                ++skip;
                break;
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
                // Only the outermost list starts a new collection. A nested one just raises the
                // depth, and its items join the outer item.
                if (list_depth == 0) {
                    flush();
                    items.clear();
                }
                ++list_depth;
                break;
            // A top-level item starts afresh, while a nested one is joined on: "Fix tests" with
            // "unit" and "ui" below it becomes "Fix tests; unit; ui", which counts as one item.
            case MD_BLOCK_LI:
                if (list_depth == 1)
                    item.clear();
                else if (skip == 0 && !txt::trim(item).empty())
                    item += "; ";
                break;
            case MD_BLOCK_P:
                // Keeps the paragraphs of one item from running together.
                if (list_depth > 0 && skip == 0 && !txt::trim(item).empty()) item += ' ';
                break;
            case MD_BLOCK_HR:
                flush();
                break;
            default:
                break;
        }
    }

    void leave(MD_BLOCKTYPE type) {
        switch (type) {
            // These must be the same four types that raise the count in enter; a type in only one
            // of the two places would hide too much or too little.
            case MD_BLOCK_H:
            case MD_BLOCK_CODE:
            case MD_BLOCK_HTML:
            case MD_BLOCK_TABLE:
                unskip();
                break;
            case MD_BLOCK_UL:
            case MD_BLOCK_OL:
                list_depth = std::max(0, list_depth - 1);
                // A list without items yields no unit.
                if (list_depth == 0 && !items.empty()) {
                    units.push_back(List{std::move(items)});
                    items.clear();
                }
                break;
            case MD_BLOCK_LI:
                if (list_depth == 1) {
                    // A nested item without text leaves its separator behind: "Fix tests; " is
                    // trimmed back to "Fix tests".
                    std::string_view t = txt::trim(item);
                    while (!t.empty() && t.back() == ';') t.remove_suffix(1);
                    items.emplace_back(txt::trim(t));
                }
                break;
            case MD_BLOCK_P:
            case MD_BLOCK_QUOTE:
                if (list_depth == 0) flush();
                break;
            default:
                break;
        }
    }

    void text(MD_TEXTTYPE type, std::string_view s) {
        switch (type) {
            // Text of a code block comes with the same type as inline code. The skip count tells
            // them apart: inline code is kept, a block's text is dropped.
            case MD_TEXT_NORMAL:
            case MD_TEXT_CODE:
                append(s);
                break;
            case MD_TEXT_NULLCHAR:
                // The UTF-8 bytes of U+FFFD, the replacement character.
                append("\xEF\xBF\xBD");
                break;
            case MD_TEXT_BR:
            case MD_TEXT_SOFTBR:
                // A line break in the source becomes a space, or the words on either side would be
                // joined.
                append(" ");
                break;
            case MD_TEXT_ENTITY:
                append(decode_entity(s));
                break;
            default:
                break;  // inline HTML and math are not spoken
        }
    }

    // The parser hands entities over undecoded.
    static std::string decode_entity(std::string_view e) {
        static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
            {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "}};
        // A named entity outside this short table falls through to the end and is returned as
        // written.
        for (auto [name, value] : kNamed)
            if (e == name) return std::string(value);
        // The shortest numeric form is "&#1;", four characters long. For "&#x41;" the digits start
        // at 3 and number 6 - 4 = 2, giving hex 41, the letter A; for "&#65;" they start at 2 and
        // number 5 - 3 = 2, giving the same letter.
        if (e.size() > 3 && e[1] == '#' && e.back() == ';') {
            const bool hex = e[2] == 'x' || e[2] == 'X';
            std::uint32_t cp = 0;
            for (char c : e.substr(hex ? 3 : 2, e.size() - (hex ? 4 : 3))) {
                const int d = (c >= '0' && c <= '9')                          ? c - '0'
                              : hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? (c | 0x20) - 'a' + 10
                                                                              : -1;
                // The range is tested before each multiplication, so the value cannot overflow 32
                // bits however many digits follow. A bad digit returns the entity unchanged.
                if (d < 0 || cp > 0x10FFFF) return std::string(e);
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            }
            // Zero, surrogates and values beyond Unicode are no characters that UTF-8 may carry,
            // so they become the replacement character.
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
            std::string out;
            txt::append_utf8(out, cp);
            return out;
        }
        return std::string(e);
    }
};

// The last argument is the Walker that walk hands to the parser. Returning 0 lets parsing go on;
// any other value would stop it.
int on_enter_block(MD_BLOCKTYPE type, void*, void* w) {
    static_cast<Walker*>(w)->enter(type);
    return 0;
}
int on_leave_block(MD_BLOCKTYPE type, void*, void* w) {
    static_cast<Walker*>(w)->leave(type);
    return 0;
}
// Images are spans here; their alternative text is not spoken.
int on_enter_span(MD_SPANTYPE type, void*, void* w) {
    if (type == MD_SPAN_IMG) ++static_cast<Walker*>(w)->skip;
    return 0;
}
int on_leave_span(MD_SPANTYPE type, void*, void* w) {
    if (type == MD_SPAN_IMG) static_cast<Walker*>(w)->unskip();
    return 0;
}
// The parser's text is not terminated by a null, so the length has to be used.
int on_text(MD_TEXTTYPE type, const MD_CHAR* s, MD_SIZE n, void* w) {
    static_cast<Walker*>(w)->text(type, std::string_view(s, n));
    return 0;
}

Walker walk(std::string_view markdown) {
    Walker w;
    MD_PARSER parser{};
    // Without the table flag, a table's rows would arrive as ordinary paragraph text and be read
    // out.
    parser.flags = MD_FLAG_TABLES | MD_FLAG_STRIKETHROUGH | MD_FLAG_TASKLISTS;
    parser.enter_block = on_enter_block;
    parser.leave_block = on_leave_block;
    parser.enter_span = on_enter_span;
    parser.leave_span = on_leave_span;
    parser.text = on_text;
    md_parse(markdown.data(), static_cast<MD_SIZE>(markdown.size()), &parser, &w);
    // Picks up text that no closing block has flushed.
    w.flush();
    return w;
}

// One candidate sentence: a paragraph's sentence or a list's line. Its spoken
// form is made only when the choice needs it, since a long reply has many
// more sentences than a summary takes.
struct Candidate {
    std::string raw;  // the sentence, or the list's first item, without short parentheticals
    // Set when the sentence ends with a colon. It may open the line of a list that follows
    // directly; left on its own, both keep rules refuse it.
    bool lead_in = false;
    std::optional<std::size_t> items;  // a list line: the list's length
    std::optional<std::string> lead;   // a list line: the lead-in sentence it took in
    // Kept apart from text, since an empty text after resolving means "nothing to say" and must
    // not trigger the work again.
    bool resolved = false;
    std::optional<std::string> text;  // once resolved: the spoken text; none when nothing is left to say
};

bool ends_with(std::string_view s, char c) {
    return !s.empty() && s.back() == c;
}

bool is_pleasantry_question(std::string_view s) {
    return ends_with(s, '?') && mentions_any(s, kPleasantries);
}
// A pleasantry outweighs an asking word: "Want me to dig into anything else?" holds both and is
// not a real question.
bool is_real_question(std::string_view s) {
    return ends_with(s, '?') && !mentions_any(s, kPleasantries) && mentions_any(s, kAskWords);
}

std::string strip_trailing(std::string_view s, std::string_view chars) {
    while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
    return std::string(s);
}

// The first character is decoded whole, so an accented capital of several bytes is lowered
// correctly.
std::string lower_first(std::string_view s) {
    if (s.empty()) return {};
    const auto d = txt::decode_at(s, 0);
    return txt::to_lower(s.substr(0, d.len)) + std::string(s.substr(d.len));
}

// Acronyms, "I" and its contractions, and "A Title" keep their first capital.
bool keeps_capital(std::string_view item) {
    // Three examples: "API tests" keeps its capital, as the first word has two or more letters and
    // none in lower case. "A Tale" keeps it because the next word is capitalised too. "Update
    // docs" passes none of the tests and becomes "update docs" in the middle of a line.
    const auto words = txt::split_white_space(item);
    if (words.empty()) return true;
    const std::string_view first = words[0];
    std::size_t letters = 0;
    bool lower = false;
    for (std::size_t i = 0; i < first.size();) {
        const auto d = txt::decode_at(first, i);
        if (txt::is_alphabetic(d.cp)) ++letters;
        if (txt::is_lowercase(d.cp)) lower = true;
        i += d.len;
    }
    if (letters >= 2 && !lower) return true;
    const auto head = txt::decode_at(first, 0);
    if (head.len == first.size() && txt::is_uppercase(head.cp)) {
        if (first == "I") return true;
        if (words.size() > 1 && txt::is_uppercase(txt::decode_at(words[1], 0).cp)) return true;
    }
    return first.starts_with("I'") || first.starts_with("I\u2019");
}

std::string capitalize_first(std::string_view s) {
    return perm_grammar::capitalize_first(s);
}

// Fills in the spoken text once; later calls return at once. A sentence gets its closing stop, or
// no text at all if nothing speakable is left of it.
void resolve(Candidate& c, const speakable::Lexicon& lex) {
    if (c.resolved) return;
    c.resolved = true;
    const std::string spoken = speakable::to_speakable(c.raw, lex);
    if (!c.items) {
        if (txt::trim(spoken).empty()) return;
        std::string t = speakable::ensure_full_stop(spoken);
        if (!t.empty()) c.text = std::move(t);
        return;
    }
    const std::string first(txt::trim(strip_trailing(spoken, ",.!:;?")));
    const std::size_t n = *c.items;
    // A list of one is said as the item itself, without a count or the lead-in.
    if (n == 1) {
        if (!first.empty()) c.text = speakable::ensure_full_stop(capitalize_first(first));
        return;
    }
    const std::string count = n < 21 ? speakable::number_words(n) : std::to_string(n);
    std::string start;
    if (!first.empty()) start = ", starting with " + (keeps_capital(first) ? first : lower_first(first));
    std::string line = c.lead ? *c.lead + ", " + count : capitalize_first(count);
    line += " things" + start + ".";
    c.text = std::move(line);
}

void add_paragraph(std::vector<Candidate>& out, const std::string& text) {
    // Short parentheticals go before the text is split, so that a full stop inside one cannot
    // break a sentence in two.
    const std::string cleaned = SHORT_PAREN->replace_all(text, "");
    for (auto& raw : sentences(cleaned)) {
        Candidate c;
        // The colon is looked for before the sentence is moved into the candidate.
        c.lead_in = ends_with(txt::trim_end(raw), ':');
        c.raw = std::move(raw);
        out.push_back(std::move(c));
    }
}

// A sentence that leads in to the list opens the list's line instead of standing alone.
void add_list(std::vector<Candidate>& out, const std::vector<std::string>& items,
              const speakable::Lexicon& lex) {
    // Candidates with nothing to say are removed from the end, so that a lead-in just before them
    // is still found. When the loop stops with a candidate left, its text is set, which the lines
    // below depend on.
    while (!out.empty()) {
        resolve(out.back(), lex);
        if (out.back().text) break;
        out.pop_back();  // nothing to say: it never was a candidate
    }
    Candidate line;
    if (!out.empty() && out.back().lead_in) {
        // The closing colon or stop goes, because resolve continues this text with a comma and the
        // count.
        line.lead = strip_trailing(*out.back().text, ".:");
        out.pop_back();
    }
    line.raw = SHORT_PAREN->replace_all(items.front(), "");
    line.items = items.size();
    out.push_back(std::move(line));
}

std::size_t word_count(std::string_view s) {
    return txt::split_white_space(s).size();
}

// Both rules take a resolved candidate with something to say.
bool strict_keep(const Candidate& c) {
    // Reads the text without testing it; the caller must have resolved the candidate and found
    // something to say.
    const std::string& text = *c.text;
    if (c.lead_in || is_pleasantry_question(text) || !mostly_letters(text)) return false;
    const std::string phrase = phrase_text(text);
    const std::string_view bare = txt::trim(phrase);
    if (std::ranges::find(kFillers, bare) != kFillers.end()) return false;
    // A single word is too little, except "Done.". "Fixed." fails here and is left to the loose
    // rule.
    return word_count(text) > 1 || bare == "done";
}

// Fillers stay out here too: an acknowledgement alone is no summary.
bool loose_keep(const Candidate& c) {
    const std::string& text = *c.text;
    if (c.lead_in || is_pleasantry_question(text) || !mostly_letters(text)) return false;
    const std::string phrase = phrase_text(text);
    return std::ranges::find(kFillers, txt::trim(phrase)) == kFillers.end();
}

struct Kept {
    std::string text;
    bool after_chosen = false;  // not one of the chosen lead sentences
};
// What one keep rule gives: the lead sentences within the limits and the last
// two sentences it keeps, last first. Sentences between the two are never
// resolved.
struct Pick {
    bool any = false;  // the rule kept some sentence
    std::vector<std::string> chosen;
    std::vector<Kept> tail;
};

// Chooses from the start until a limit is met, then looks from the end for the last two kept
// sentences. The chosen ones are always the first entries of front, and the search for the tail
// uses that to tell which of them were chosen.
Pick pick(std::vector<Candidate>& cands, bool (*keep)(const Candidate&), const FloorLimits& limits,
          const speakable::Lexicon& lex) {
    Pick p;
    auto kept = [&](Candidate& c) {
        resolve(c, lex);
        // The order matters: the rule reads the text and may only be called when there is one.
        return c.text && keep(c);
    };
    std::vector<std::size_t> front;  // the kept ones among the candidates scanned from the start
    std::size_t total = 0, scanned = 0;
    for (bool full = false; scanned < cands.size() && !full; ++scanned) {
        if (!kept(cands[scanned])) continue;
        front.push_back(scanned);
        const std::string& k = *cands[scanned].text;
        // The sentence that meets a limit is already in front though it was not chosen, so it can
        // still serve as the tail. The scan ends right after it.
        if (p.chosen.size() >= limits.max_sentences) {
            full = true;
            continue;
        }
        // Only the first sentence is shortened to fit, so a long opening still yields something. A
        // later one that is too long ends the choice.
        std::string s = p.chosen.empty() && k.size() > limits.max_chars
                            ? speakable::clip_to_length(k, limits.max_chars)
                            : k;
        // The 1 is the space between sentences. With a limit of 100, 60 bytes chosen and 45 more
        // to come, 60 + 1 + 45 = 106 is too long and the scan stops.
        const std::size_t next = total + (p.chosen.empty() ? 0 : 1) + s.size();
        if (next > limits.max_chars) {
            full = true;
            continue;
        }
        total = next;
        p.chosen.push_back(std::move(s));
    }
    // Runs backwards and stops at the part already scanned, so no candidate is taken twice.
    for (std::size_t i = cands.size(); i > scanned && p.tail.size() < 2;) {
        --i;
        if (kept(cands[i])) p.tail.push_back({*cands[i].text, true});
    }
    // If the end gave fewer than two, the scanned ones fill up. With two chosen and three in
    // front, the third has index 2, not below 2, so it counts as not chosen; the second, index 1,
    // does.
    for (std::size_t n = front.size(); n > 0 && p.tail.size() < 2; --n)
        p.tail.push_back({*cands[front[n - 1]].text, n - 1 >= p.chosen.size()});
    p.any = !front.empty();
    return p;
}

}  // namespace

// Lower-cases the text and turns every run of other characters into one space, with a space at
// both ends: "Perfect, thanks!" gives " perfect thanks ". Text without letters or digits gives two
// spaces, which trim to nothing.
std::string phrase_text(std::string_view text) {
    const std::string lower = txt::to_lower(text);
    std::string out = " ";
    bool pending_space = false;
    for (std::size_t i = 0; i < lower.size();) {
        const auto d = txt::decode_at(lower, i);
        const bool keep = txt::is_alphabetic(d.cp) || txt::is_numeric(d.cp) || d.cp == '\'';
        if (keep) {
            // The size test keeps leading punctuation from adding a second space at the front.
            if (pending_space && out.size() > 1) out += ' ';
            pending_space = false;
            out.append(lower, i, d.len);
        } else {
            pending_space = true;
        }
        i += d.len;
    }
    out += ' ';
    return out;
}

// The needle has a space on either side and so has the text, so phrases match whole words only, at
// the very start and end as well.
bool mentions_any(std::string_view text, std::span<const std::string_view> phrases) {
    const std::string hay = phrase_text(text);
    return std::ranges::any_of(phrases, [&](std::string_view p) {
        std::string needle;
        needle.reserve(p.size() + 2);
        needle += ' ';
        needle += p;
        needle += ' ';
        return hay.find(needle) != std::string::npos;
    });
}

// Half is enough: "v2" passes with one letter in two, while "3/4 ok" fails with two in five. White
// space is not counted, and text without anything else fails.
bool mostly_letters(std::string_view text) {
    std::size_t total = 0, letters = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto d = txt::decode_at(text, i);
        if (!txt::is_white_space(d.cp)) {
            ++total;
            if (txt::is_alphabetic(d.cp)) ++letters;
        }
        i += d.len;
    }
    return total > 0 && letters * 2 >= total;
}

FloorSummary summarize(std::string_view markdown, const FloorLimits& limits,
                       const speakable::Lexicon& lexicon) {
    // A space takes the place of the mark, so the words around it stay apart.
    const std::string text = ECHOED_REMINDER->replace_all(markdown, " ");
    Walker w = walk(text);
    FloorSummary out;
    out.tables = w.tables;
    out.had_code = w.had_code;

    std::vector<Candidate> cands;
    for (const auto& u : w.units) {
        if (const auto* p = std::get_if<Paragraph>(&u))
            add_paragraph(cands, p->text);
        else
            add_list(cands, std::get<List>(u).items, lexicon);
    }

    Pick picked = pick(cands, strict_keep, limits, lexicon);
    // The loose pass runs only if the strict one kept nothing at all, not merely when nothing
    // fitted the limits.
    if (!picked.any) picked = pick(cands, loose_keep, limits, lexicon);
    std::vector<std::string>& chosen = picked.chosen;
    const auto& tail = picked.tail;

    // A trailing question of the last two kept sentences that was not chosen.
    std::optional<std::size_t> q;
    // Index 0 is the last sentence, so the search begins with the question nearest the end.
    for (std::size_t b = 0; b < tail.size(); ++b)
        if (tail[b].after_chosen && ends_with(tail[b].text, '?')) {
            q = b;
            break;
        }
    if (q == 0u && tail.size() >= 2) {
        const Kept& e = tail[1];
        if (e.after_chosen && ends_with(e.text, '?') && is_real_question(e.text) &&
            !is_real_question(tail[0].text))
            q = 1;
    }
    if (q) {
        std::string question = tail[*q].text;
        // Judged before the question is shortened, as clipping may take off the question mark or
        // the asking words.
        const bool real = is_real_question(question);
        if (question.size() > limits.hard_cap)
            question = speakable::clip_to_length(question, limits.hard_cap);
        auto used = [&] {
            std::size_t n = 0;
            for (const auto& c : chosen) n += c.size() + 1;
            return n;
        };
        bool fits = used() + question.size() <= limits.hard_cap;
        // A real question pushes out chosen sentences from the end until it fits; any other is
        // added only if there is room. With a cap of 200, sentences of 120 and 60 use 182, and a
        // question of 30 makes 212. Without the second sentence it is 121 + 30 = 151, which fits.
        if (real)
            while (!fits && !chosen.empty()) {
                chosen.pop_back();
                fits = used() + question.size() <= limits.hard_cap;
            }
        // A question that lost its mark in clipping is not added.
        if (fits && !question.empty() && ends_with(question, '?')) chosen.push_back(std::move(question));
    }

    // Here only the text is set and sentences stays empty. speak_saved_reply checks for that and
    // speaks the text instead.
    if (chosen.empty()) {
        out.text = out.tables > 0 || out.had_code ? "Done. The details are on screen." : "Done.";
        out.fallback = true;
        return out;
    }
    // The text is joined before the sentences are moved out below.
    for (const auto& c : chosen) {
        if (!out.text.empty()) out.text += ' ';
        out.text += c;
    }
    out.sentences = std::move(chosen);
    return out;
}

// The first call of a count gives the opening line. After that the checksum of the turn id plus
// the count decides by parity: with an even checksum, count 1 is odd and gives entry 1, count 2 is
// even and gives entry 2. Within a turn the two lines therefore alternate, and the id decides
// which comes first.
std::string still_working_line(std::uint32_t& counter, std::string_view turn_id) {
    const std::uint32_t before = counter++;
    if (before == 0) return std::string(kStillWorking[0]);
    boost::crc_32_type crc;
    crc.process_bytes(turn_id.data(), turn_id.size());
    const std::uint64_t sum = std::uint64_t{crc.checksum()} + before;
    return std::string(sum % 2 == 0 ? kStillWorking[2] : kStillWorking[1]);
}

}  // namespace mrm::conv::floor
