/*
 * Sorts a reply to a permission question into an answer class, then turns that class into a
 * decision about the options on offer. parse_answer cleans the reply and tests it against the
 * phrase tables; the first rule that fits wins, so the order of its checks is part of the grammar.
 * A yes or an always stays tentative until check_tentative has looked for questions, hedges and
 * negations. A reply that asks for something else keeps its instruction, which pivot_rest cuts
 * from the raw text. parse_confirmation is stricter and takes no plain yes, while decide maps a
 * class to an option without reading the wording again.
 */
#include "mrm/conv/perm/grammar.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "commands/normalize.hpp"
#include "mrm/conv/shell/phrase.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::perm_grammar {
namespace {

using namespace std::string_view_literals;

// Compared with the whole reply, before parse_answer looks at the confidence.
constexpr std::array kExactStop{"stop"sv,       "abort"sv,       "cancel"sv,
                                "stop it"sv,    "nevermind"sv,   "forget it"sv,
                                "never mind"sv, "cancel that"sv, "stop everything"sv};
constexpr std::array kAlways{"always"sv,         "always allow"sv, "allow always"sv,    "don't ask again"sv,
                             "dont ask again"sv, "every time"sv,   "for the session"sv, "for this session"sv,
                             "yes always"sv,     "always yes"sv};
// "not always" belongs here although it contains "always": parse_answer tests this table before it
// acts on kAlways, so the reply counts as a single yes.
constexpr std::array kOnce{"just this once"sv, "only once"sv,      "just once"sv,
                           "this time"sv,      "only this time"sv, "not always"sv};
constexpr std::array kYes{"yes"sv,         "yeah"sv,   "yep"sv,        "yup"sv,         "ya"sv,
                          "sure"sv,        "ok"sv,     "okay"sv,       "go"sv,          "go ahead"sv,
                          "do it"sv,       "allow"sv,  "approve"sv,    "approved"sv,    "fine"sv,
                          "sounds good"sv, "run it"sv, "go for it"sv,  "affirmative"sv, "correct"sv,
                          "please do"sv,   "let it"sv, "install it"sv, "confirm"sv};
constexpr std::array kNo{"no"sv,           "nope"sv,    "nah"sv,    "don't"sv,    "dont"sv,
                         "do not"sv,       "deny"sv,    "denied"sv, "reject"sv,   "skip"sv,
                         "skip it"sv,      "not now"sv, "no way"sv, "negative"sv, "don't do it"sv,
                         "don't run it"sv, "not that"sv};
constexpr std::array kNever{"never"sv, "never allow"sv, "always deny"sv, "always no"sv, "never ask"sv};
// The same nine phrases as kExactStop, but searched for inside a short reply and only after the
// confidence check. A new stop phrase normally belongs in both tables.
constexpr std::array kStopPhrases{"stop"sv,      "cancel"sv, "cancel that"sv,     "never mind"sv,
                                  "nevermind"sv, "abort"sv,  "stop everything"sv, "stop it"sv,
                                  "forget it"sv};
// In a reply of four words or more one of these makes a Pivot; in a shorter one it turns a
// tentative yes into Unclear.
constexpr std::array kPivotWords{"but"sv, "instead"sv, "actually"sv, "rather"sv,
                                 "use"sv, "wait"sv,    "first"sv};
constexpr std::array kNegatedYes{"don't"sv, "dont"sv, "do not"sv, "not"sv};
constexpr std::array kPlainYes{"yes"sv, "yeah"sv, "sure"sv, "ok"sv, "okay"sv};
constexpr std::array kHedges{"maybe"sv,        "perhaps"sv,     "i guess"sv,     "not sure"sv,
                             "i think"sv,      "probably"sv,    "hold on"sv,     "hang on"sv,
                             "i don't know"sv, "i dont know"sv, "let me think"sv};
constexpr std::array kNegations{"not"sv,       "don't"sv, "dont"sv,    "do not"sv, "never"sv,
                                "isn't"sv,     "isnt"sv,  "doesn't"sv, "doesnt"sv, "wasn't"sv,
                                "shouldn't"sv, "can't"sv, "cannot"sv,  "won't"sv};
constexpr std::array kAffirmations{"yes"sv, "yeah"sv, "yep"sv, "yup"sv, "sure"sv};
constexpr std::array kQuestionOpeners{"is"sv,    "why"sv,   "how"sv,   "are"sv,    "can"sv,    "who"sv,
                                      "what"sv,  "does"sv,  "will"sv,  "when"sv,   "isn't"sv,  "could"sv,
                                      "would"sv, "which"sv, "where"sv, "should"sv, "doesn't"sv};
// Skipped by pivot_rest at the front of an instruction. "actually" and "instead" are pivot words
// as well, but "use" must stay out of this table, or "use the other file" would lose its verb.
constexpr std::array kLeadIns{"but"sv, "and"sv,  "then"sv,   "so"sv, "actually"sv, "instead"sv, "well"sv,
                              "hey"sv, "wisp"sv, "please"sv, "um"sv, "uh"sv,       "er"sv,      "erm"sv,
                              "hmm"sv, "oh"sv,   "okay"sv,   "ok"sv, "alright"sv};
constexpr std::array kConfirm{"do it"sv,       "confirm"sv,     "im sure"sv,      "i'm sure"sv,
                              "confirmed"sv,   "i confirm"sv,   "yes do it"sv,    "confirm it"sv,
                              "yes confirm"sv, "yes im sure"sv, "yes i'm sure"sv, "yes confirmed"sv};

template <class Table>
bool has_any(std::string_view t, const Table& table) {
    return std::any_of(table.begin(), table.end(),
                       [&](std::string_view p) { return text::contains_phrase(t, p); });
}

template <class Table>
bool equals_any(std::string_view t, const Table& table) {
    return std::find(table.begin(), table.end(), t) != table.end();
}

PermAnswer make(std::string text, PermAnswerClass c, std::optional<std::string> rest = std::nullopt) {
    return {std::move(text), std::move(rest), c};
}

// The checks a tentative Yes or Always must pass.
PermAnswerClass check_tentative(PermAnswerClass tentative, const std::string& t,
                                const std::vector<std::string>& words) {
    // "can you allow it" contains "allow" but asks something, so the first word is tested before
    // the yes is believed.
    if (!words.empty() && equals_any(words[0], kQuestionOpeners)) return PermAnswerClass::Unclear;
    // "do" can't be a question opener by itself, because "do it" is a yes.
    if (words.size() >= 2 && words[0] == "do" && words[1] == "you") return PermAnswerClass::Unclear;
    if (has_any(t, kHedges)) return PermAnswerClass::Unclear;
    std::vector<std::string_view> both(kAlways.begin(), kAlways.end());
    both.insert(both.end(), kOnce.begin(), kOnce.end());
    // Always and once phrases may hold a negation of their own. With "don't ask again" taken out
    // as a whole, its "don't" no longer counts against the answer.
    const std::string r2 = strip_phrases(t, both);
    // "i can't allow that" reaches this point as a Yes because of "allow"; "can't" without an
    // affirmation makes it No. With a "yes" beside the negation the reply contradicts itself and
    // is Unclear.
    if (has_any(r2, kNegations))
        return has_any(r2, kAffirmations) ? PermAnswerClass::Unclear : PermAnswerClass::No;
    // Longer replies with a pivot word have already left parse_answer as Pivot. "yes but wait" is
    // too short to hold an instruction, yet is no clear yes either.
    if (words.size() <= 3 && has_any(t, kPivotWords)) return PermAnswerClass::Unclear;
    return tentative;
}

}  // namespace

// Removes whole phrases from text whose words are one space apart. The padding with a space at
// both ends lets a phrase match at the start and the end as well, and keeps it from matching
// inside a longer word.
std::string strip_phrases(std::string_view text, std::span<const std::string_view> phrases) {
    std::vector<std::string_view> sorted(phrases.begin(), phrases.end());
    // Longest first: in "not always" a search for "always" would otherwise leave "not" behind, and
    // check_tentative would read that as a refusal.
    std::stable_sort(sorted.begin(), sorted.end(), [](auto a, auto b) { return a.size() > b.size(); });
    std::string work = " ";
    work.append(text).append(" ");
    for (auto p : sorted) {
        if (p.empty()) continue;
        const std::string needle = fmt::format(" {} ", p);
        // The single space put back separates the neighbours, and may also be the leading space of
        // the next match, as in "always always". The search therefore restarts at the front; each
        // pass shortens the text, so the loop ends.
        for (auto pos = work.find(needle); pos != std::string::npos; pos = work.find(needle))
            work.replace(pos, needle.size(), 1, ' ');
    }
    return std::string(types::unicode::trim(work));
}

// Gives the part of the reply that follows the leading yes, no and filler phrases. "Yes, but use
// the other file" skips "Yes" and "but" and returns "use the other file". The result is cut from
// the raw text, so case and punctuation survive.
std::string pivot_rest(std::string_view raw) {
    // Pairs the normalized word used for matching with its byte offset in the raw text, where the
    // cut is made.
    struct Token {
        std::size_t start;
        std::string norm;
    };
    std::vector<Token> tokens;
    std::size_t start = std::string_view::npos;
    auto close = [&](std::size_t end) {
        if (start == std::string_view::npos) return;
        std::string norm;
        for (const auto& w : commands::normalize_text(raw.substr(start, end - start))) {
            if (!norm.empty()) norm += ' ';
            norm += w;
        }
        tokens.push_back({start, std::move(norm)});
        start = std::string_view::npos;
    };
    for (const auto& c : types::unicode::decode(raw)) {
        const bool in_token = c.cp == U'\'' || c.cp == U'\u2019' || c.cp == U'-' ||
                              types::unicode::is_alphabetic(c.cp) || types::unicode::is_numeric(c.cp);
        if (in_token) {
            if (start == std::string_view::npos) start = c.begin;
        } else {
            close(c.begin);
        }
    }
    // The last word has no separator after it to close it.
    close(raw.size());

    // Built on the first call and reused. Longest first, so that "go ahead" is skipped as a pair
    // and doesn't leave "ahead" at the front of the instruction.
    static const std::vector<std::vector<std::string>> skip = [] {
        auto lists = phrase_words({kYes, kNo, kAlways, kOnce, kNever, kLeadIns});
        std::stable_sort(lists.begin(), lists.end(),
                         [](const auto& a, const auto& b) { return a.size() > b.size(); });
        return lists;
    }();

    std::size_t i = 0;
    while (i < tokens.size()) {
        // Such a token, for example one without any word left after normalization, must not end
        // the skipping.
        if (tokens[i].norm.empty()) {
            ++i;
            continue;
        }
        std::size_t matched = 0;
        for (const auto& phrase : skip) {
            if (i + phrase.size() > tokens.size()) continue;
            bool ok = true;
            for (std::size_t k = 0; k < phrase.size() && ok; ++k) ok = tokens[i + k].norm == phrase[k];
            if (ok) {
                matched = phrase.size();
                break;
            }
        }
        if (matched == 0) break;
        i += matched;
    }
    const std::string_view whole = types::unicode::trim(raw);
    // A reply made up of nothing but skipped phrases is passed on whole, not as an empty
    // instruction.
    if (i >= tokens.size()) return std::string(whole);
    const std::string_view piece = types::unicode::trim(raw.substr(tokens[i].start));
    return std::string(piece.empty() ? whole : piece);
}

// The flags a, o, y, n and v overlap on purpose, since "never allow" sets both v and y. The rules
// below sort out those overlaps in order.
PermAnswer parse_answer(std::string_view raw, float confidence) {
    const auto stripped = commands::strip_politeness(raw);
    const std::string& t = stripped.text;
    const auto& words = stripped.words;
    const std::size_t w = words.size();
    using C = PermAnswerClass;
    if (t.empty()) return make(t, C::Unclear);
    // Ahead of the confidence check, so that a bare "stop" counts however poorly it was
    // recognized.
    if (equals_any(t, kExactStop)) return make(t, C::Stop);
    if (confidence < 0.55f) return make(t, C::Unclear);
    const bool a = has_any(t, kAlways), o = has_any(t, kOnce), y = has_any(t, kYes), n = has_any(t, kNo),
               v = has_any(t, kNever);
    // Comes before the no rules, so "no use the other file instead" keeps its instruction and
    // isn't cut down to a plain No.
    if (w >= 4 && has_any(t, kPivotWords)) return make(t, C::Pivot, pivot_rest(raw));
    if (w <= 3 && has_any(t, kStopPhrases) && !y) return make(t, C::Stop);
    std::optional<C> tentative;
    if (o && !n) {
        tentative = C::Yes;
    } else {
        // "never allow" contains the yes phrase "allow". Only a yes that is still there once the
        // never phrases are gone speaks against Never.
        const std::string r1 = strip_phrases(t, kNever);
        if (v && !has_any(r1, kYes)) return make(t, C::Never);
        if (n && y) {
            // "don't do it" holds "do it" from kYes and "don't" from kNo, and is No. "yes don't do
            // it" also has a plain yes, so it is Unclear.
            if (has_any(t, kNegatedYes)) return make(t, has_any(t, kPlainYes) ? C::Unclear : C::No);
            return make(t, C::Unclear);
        }
        if (n && !a) return make(t, C::No);
        // "don't ask again" gets here with both n and a set, its "don't" being in kNo. It has no
        // once phrase, so it becomes Always.
        if (n)
            tentative = (o && w <= 4) ? C::Yes : C::Always;
        else if (a)
            tentative = C::Always;
        else if (!y)
            return make(t, C::Unclear);
        else if (w > 8)
            return make(t, C::Pivot, pivot_rest(raw));
        else
            tentative = C::Yes;
    }
    // tentative is set by now: each branch above either fills it or returns.
    return make(t, check_tentative(*tentative, t, words));
}

// A bare "yes" doesn't confirm: parse_answer classes it as Yes, which ends as Unclear here.
// Confirming takes a whole phrase from kConfirm at a confidence of 0.7 or more, while a refusal,
// stop or pivot passes under the lower bar of parse_answer.
ConfirmAnswer parse_confirmation(std::string_view text, float confidence) {
    const auto stripped = commands::strip_politeness(text);
    if (equals_any(stripped.text, kConfirm))
        return {confidence >= 0.7f ? ConfirmAnswer::Kind::Confirmed : ConfirmAnswer::Kind::Unclear, {}};
    auto answer = parse_answer(text, confidence);
    switch (answer.answer_class) {
        case PermAnswerClass::No:
        case PermAnswerClass::Never:
        case PermAnswerClass::Stop:
        case PermAnswerClass::Pivot:
            return {ConfirmAnswer::Kind::Answer, std::move(answer)};
        default:
            return {ConfirmAnswer::Kind::Unclear, {}};
    }
}

PermDecision decide(const PermAnswer& answer, std::span<const PermOption> options, std::uint8_t unclear_count,
                    bool risky, bool risky_needs_click, std::string_view agent_name) {
    auto lookup = [&](PermOptionKind k) { return PermChoice::by_kind(k).resolve_option(options); };
    // Reports the kind of the option that was found, which can differ from the kind asked for when
    // the lookup settles for a lesser one.
    auto kind_of = [](const ResolvedOption& r) { return PermChoice::by_kind(r.option->kind); };
    using C = PermAnswerClass;
    switch (answer.answer_class) {
        case C::Yes:
        case C::Always:
            // A risky request is never resolved by the first yes. It needs a click or a
            // confirmation, and the latter carries along whether the answer was Always.
            if (risky) {
                if (risky_needs_click) return decision::NeedsClick{};
                if (!lookup(PermOptionKind::AllowOnce)) return decision::NoSuchOption{};
                return decision::Confirm{answer.answer_class == C::Always};
            }
            if (answer.answer_class == C::Yes) {
                if (auto r = lookup(PermOptionKind::AllowOnce))
                    return decision::Resolve{kind_of(*r), std::nullopt};
                return decision::NoSuchOption{};
            }
            // If the lookup had to downgrade, the note tells the user that the permission holds
            // only once.
            if (auto r = lookup(PermOptionKind::AllowAlways))
                return decision::Resolve{kind_of(*r),
                                         r->downgraded ? std::optional(kOnlyOnceNote) : std::nullopt};
            return decision::NoSuchOption{};
        case C::No:
            // Without a matching reject option the refusal must still take effect, so it becomes a
            // Stop.
            if (auto r = lookup(PermOptionKind::RejectOnce))
                return decision::Resolve{kind_of(*r), std::nullopt};
            return decision::Stop{};
        case C::Never:
            if (auto r = lookup(PermOptionKind::RejectAlways))
                return decision::Resolve{kind_of(*r), std::nullopt};
            return decision::Stop{};
        case C::Stop:
            return decision::Stop{};
        case C::Pivot: {
            decision::Pivot p{answer.rest.value_or(""), fmt::format("Okay, I'll tell {}.", agent_name),
                              std::nullopt};
            // The instruction goes out even if nothing can be rejected; choice then stays empty.
            if (auto r = lookup(PermOptionKind::RejectOnce)) p.choice = kind_of(*r);
            return p;
        }
        case C::Unclear:
        default:
            // The caller keeps the count; only the first unclear reply in a row of them gets the
            // plain Unclear.
            if (unclear_count == 0) return decision::Unclear{};
            return decision::UnclearAgain{};
    }
}

// Gives one entry per clause in the same order, even an empty string for a clause with no words
// left, so indexes into both lists match.
std::vector<std::string> normalize_phrases(std::span<const Clause> clauses) {
    std::vector<std::string> out;
    out.reserve(clauses.size());
    for (const auto& c : clauses) {
        std::string joined;
        for (const auto& w : commands::normalize_text(c.text)) {
            if (!joined.empty()) joined += ' ';
            joined += w;
        }
        out.push_back(std::move(joined));
    }
    return out;
}

std::vector<std::vector<std::string>> phrase_words(
    std::initializer_list<std::span<const std::string_view>> lists) {
    std::vector<std::vector<std::string>> out;
    for (auto list : lists)
        for (auto phrase : list) {
            std::vector<std::string> words;
            // Copied into strings, so the lists own their words and can be kept in a static.
            for (auto w : types::unicode::split_white_space(phrase)) words.emplace_back(w);
            out.push_back(std::move(words));
        }
    return out;
}

}  // namespace mrm::conv::perm_grammar
