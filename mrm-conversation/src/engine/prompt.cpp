/*
 * Turns recognised speech into the prompt text sent to an agent, and turns a decorated prompt back
 * into plain words. voice_prompt cleans the words, puts the voice marker in front and appends one
 * of five fixed hints chosen by mode and by the summary flag. strip_voice_decoration undoes this
 * by matching those same hint constants, so both directions depend on their exact bytes.
 * wants_summary judges from the wording whether a spoken summary suits the request. PromptQueue
 * holds prompts until they are taken as one; it is the only state here.
 */
#include "mrm/conv/engine/prompt.hpp"

#include <array>
#include <span>

#include "mrm/types/unicode.hpp"

namespace mrm::conv::engine {

namespace {

constexpr std::string_view kLongConversational =
    "(voice: conversational reply inside <say>\u2026</say>, full verbal explanation in plain words.)";
constexpr std::string_view kLongSummary =
    "(voice: end with one <say>3\u20136 sentence spoken summary of the outcome</say>, plain words only.)";
constexpr std::string_view kShortConversational =
    "(voice: conversational reply inside <say>...</say>, plain words)";
constexpr std::string_view kShortSummary = "(voice: end with <say>3-6 sentence summary of outcome</say>)";
constexpr std::string_view kPreamble =
    "(murmel voice mode: the user spoke this and will only hear your final <say>\u2026</say> block. Work as "
    "usual, "
    "then end your reply with exactly one <say> of 1\u20133 short spoken sentences in plain English: no "
    "code, paths, "
    "URLs, lists, markdown or parentheses. If you need a decision, end it with one short question.)";

// Recognised speech can carry control characters (a stray escape, a NUL);
// they must never reach the agent, so they separate words like white space.
bool is_control(char32_t cp) noexcept {
    // Tab and newline fall in the first range, so cleaned text has neither; the second covers DEL
    // and the C1 controls.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

// Plain substring search without word boundaries: "run" also matches "running".
bool contains_any(std::string_view text, std::span<const std::string_view> needles) {
    for (auto n : needles)
        if (text.find(n) != std::string_view::npos) return true;
    return false;
}

}  // namespace

std::string strip_markup_chars(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Going byte by byte is fine for UTF-8, since these ASCII values never occur inside a
    // multi-byte sequence.
    for (char c : text)
        if (c != '<' && c != '>' && c != '`') out.push_back(c);
    return out;
}

// Collapses each run of white space and controls to one space and cuts the result at
// kMaxPromptChars, counted in code points, not bytes. For example, " a \n b" becomes "a b",
// counted as 3.
std::string clean_prompt_text(std::string_view text) {
    const std::string stripped = strip_markup_chars(text);
    std::string out;
    out.reserve(stripped.size());
    std::size_t chars = 0;
    bool gap = false;
    for (std::size_t i = 0; i < stripped.size();) {
        const auto d = types::unicode::decode_at(stripped, i);
        const std::string_view piece(stripped.data() + i, d.len);
        i += d.len;
        if (types::unicode::is_white_space(d.cp) || is_control(d.cp)) {
            // A gap is only remembered here and written when a later character follows; with
            // nothing written yet, leading space vanishes.
            gap = !out.empty();
            continue;
        }
        if (gap) {
            if (chars == kMaxPromptChars) break;
            out.push_back(' ');
            ++chars;
            gap = false;
        }
        // Checked again because the space just added may have taken the last place; trim_end then
        // removes that space.
        if (chars == kMaxPromptChars) break;
        // A real U+FFFD takes three bytes in UTF-8, so length 1 marks a decoding failure.
        if (d.cp == 0xFFFD && d.len == 1)
            types::unicode::append_utf8(out, 0xFFFD);  // a malformed byte is not copied raw
        else
            out.append(piece);
        ++chars;
    }
    return std::string(types::unicode::trim_end(out));
}

std::string ascii_fold(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto d = types::unicode::decode_at(text, i);
        switch (d.cp) {
            case 0x00A0:
            case 0x2009:
            case 0x202F:
                out.push_back(' ');
                break;
            case 0x2012:
            case 0x2013:
            case 0x2014:
            case 0x2212:
                out.push_back('-');
                break;
            case 0x2018:
            case 0x2019:
            case 0x201A:
            case 0x2032:
                out.push_back('\'');
                break;
            case 0x201C:
            case 0x201D:
            case 0x201E:
            case 0x2033:
                out.push_back('"');
                break;
            case 0x2026:
                out.append("...");
                break;
            // Everything else passes through unchanged, so the result can still hold non-ASCII
            // letters.
            default:
                out.append(text.substr(i, d.len));
        }
        i += d.len;
    }
    return out;
}

bool wants_summary(std::string_view text) {
    static constexpr std::array<std::string_view, 3> kSummary{"summarize", "quick summary", "briefly"};
    static constexpr std::array<std::string_view, 3> kDetail{"in detail", "tell me everything",
                                                             "full explanation"};
    static constexpr std::array<std::string_view, 26> kTask{
        "build",    "compile",   "run",      "fix",     "create",
        "write a",  "implement", "refactor", "delete",  "remove",
        "add a",    "update",    "change",   "install", "test",
        "lint",     "format",    "commit",   "push",    "clean",
        "generate", "modify",    "patch",    "execute", "start the server",
        "restart"};
    const std::string lowered = types::unicode::to_lower(text);
    const std::string_view t = types::unicode::trim(lowered);
    // The order decides mixed requests: "explain in detail how to build" contains "build" but
    // returns false, while "briefly" wins over both other lists. With no match the answer is
    // false.
    if (contains_any(t, kSummary)) return true;
    if (contains_any(t, kDetail)) return false;
    return contains_any(t, kTask);
}

std::string strip_voice_decoration(std::string_view prompt) {
    if (!prompt.starts_with(kVoiceMarker)) return std::string(prompt);
    std::string_view t = prompt.substr(kVoiceMarker.size());
    // Every hint contains <say>, and cleaning removes angle brackets from the user's words, so
    // cleaned speech cannot itself end in a hint. At most one hint is removed.
    for (const std::string_view tail :
         {kLongConversational, kLongSummary, kShortConversational, kShortSummary, kPreamble}) {
        std::string_view rest = types::unicode::trim_end(t);
        if (!rest.ends_with(tail)) continue;
        rest.remove_suffix(tail.size());
        t = types::unicode::trim_end(rest);
        break;
    }
    return std::string(t);
}

std::string voice_prompt(DecorationMode mode, std::string_view text, bool summary) {
    const std::string cleaned = clean_prompt_text(text);
    std::string out(kVoiceMarker);
    switch (mode) {
        case DecorationMode::Preamble:
            out += cleaned;
            out += "\n\n";
            out += kPreamble;
            break;
        case DecorationMode::Instruction:
            out += cleaned;
            out += "\n\n";
            out += summary ? kLongSummary : kLongConversational;
            break;
        case DecorationMode::Compact:
            // Folding follows the length cut, and an ellipsis grows to three characters, so this
            // text can exceed the limit.
            out += ascii_fold(cleaned);
            out += ' ';
            out += summary ? kShortSummary : kShortConversational;
            break;
    }
    return out;
}

bool PromptQueue::push(std::string text) {
    // Capacity is tested first, so a full queue refuses even blank text; otherwise blank text is
    // accepted but not stored.
    if (texts_.size() >= kCapacity) return false;
    if (!types::unicode::trim(text).empty()) texts_.push_back(std::move(text));
    return true;
}

// Empties the queue and joins in arrival order: "fix it" and "run tests" give "fix it Also: run
// tests".
std::optional<std::string> PromptQueue::take_joined() {
    std::string joined;
    for (const auto& t : texts_) {
        if (!joined.empty()) joined += " Also: ";
        joined += t;
    }
    texts_.clear();
    if (joined.empty()) return std::nullopt;
    return joined;
}

}  // namespace mrm::conv::engine
