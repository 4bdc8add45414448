/*
 * Turns the reason an agent turn stopped into a report: a line to speak, a notice to show, a
 * yes/no question to leave pending and the end state of the work. Error text is sorted by
 * searching it for known phrases, with lack of credits and a refused key each getting their own
 * wording. The answer readers take recognized speech with its confidence, drop filler words and
 * match the rest against fixed phrase lists. Nothing here keeps state between calls, so the caller
 * has to act on the result and remember a pending question.
 */
#include "engine/outcome.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "commands/normalize.hpp"
#include "mrm/conv/engine/echo_filter.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::agent {

namespace stop = types::agent::stop;
using speech_queue::UttKind;

// Starts from a default outcome (Done, Floor::Nothing, no line), and each stop reason changes only
// the fields that differ. A branch that leaves end_state alone therefore reports the turn as Done,
// as both limit cases do.
TurnOutcome continuation_prompt(const StopReason& reason, bool said_any, bool has_text, bool stopping,
                                std::string_view agent) {
    TurnOutcome o;
    // What was said outranks what was written: with said_any the floor is Nothing even if has_text
    // is also true. Text without a say sentence gives Summary, and neither gives Done.
    const auto floor_value = said_any   ? TurnOutcome::Floor::Nothing
                             : has_text ? TurnOutcome::Floor::Summary
                                        : TurnOutcome::Floor::Done;
    const auto urgent = [](std::string text) { return OutcomeLine{UttKind::Urgent, std::move(text)}; };
    const auto* cancelled = std::get_if<stop::Cancelled>(&reason);
    // A turn the user stopped gets nothing here: the cancel speaks its own confirmation.
    if (stopping || (cancelled && cancelled->by_us)) {
        // Returning before the visit means stopping outranks any reason: an Error that arrives
        // while the user cancels gives no line and no notice.
        o.end_state = WorkState::Cancel;
        return o;
    }
    std::visit(
        [&](const auto& r) {
            using T = std::decay_t<decltype(r)>;
            // Only a cancel that the user did not ask for gets this far, so it is announced.
            if constexpr (std::is_same_v<T, stop::Cancelled>) {
                o.line = urgent(fmt::format("{} stopped.", agent));
                o.end_state = WorkState::Cancel;
            } else if constexpr (std::is_same_v<T, stop::Refusal>) {
                o.line = urgent(fmt::format("{} declined that one.", agent));
                o.end_state = WorkState::Error;
            } else if constexpr (std::is_same_v<T, stop::MaxTokens>) {
                // Spoken as a Reply, not Urgent, because it asks something; question tells the
                // caller that the next yes or no belongs to it.
                o.line = OutcomeLine{UttKind::Reply, "I ran out of room. Want me to keep going?"};
                o.question = TurnOutcome::Question::KeepGoing;
                o.floor = floor_value;
            } else if constexpr (std::is_same_v<T, stop::MaxTurns>) {
                o.line = OutcomeLine{UttKind::Reply,
                                     fmt::format("{} hit its step limit. Should it keep going?", agent)};
                o.question = TurnOutcome::Question::KeepGoing;
                o.floor = floor_value;
            } else if constexpr (std::is_same_v<T, stop::ContentFiltered>) {
                o.line = urgent(fmt::format("{}'s reply was filtered.", agent));
                o.end_state = WorkState::Error;
            } else if constexpr (std::is_same_v<T, stop::Error>) {
                // Credits are tested before the key, so an error text that matches both lists is
                // reported as out of credits.
                o.out_of_credits = is_out_of_credits(r.value);
                if (o.out_of_credits)
                    o.line = urgent(fmt::format(
                        "{}'s model is out of credits. Switch to a free model, or add credits.", agent));
                else if (is_key_refused(r.value))
                    o.line = urgent(fmt::format("{}'s model refused its API key.", agent));
                else
                    o.line = urgent(fmt::format("Something went wrong on {}'s side.", agent));
                // The spoken line is general; the agent's own error text is kept unchanged for
                // display.
                o.notice = r.value;
                o.end_state = WorkState::Error;
            } else if constexpr (std::is_same_v<T, stop::Other>) {
                o.line = urgent(fmt::format("{} stopped.", agent));
                o.notice = fmt::format("{} stopped: {}", agent, r.value);
                o.floor = floor_value;
            } else {
                // A new alternative in StopReason without its own branch fails to compile here
                // instead of passing as a normal end.
                static_assert(std::is_same_v<T, stop::EndTurn>);
                o.floor = floor_value;
                o.voice_rule_check = true;
                o.react = true;
            }
        },
        static_cast<const StopReason::variant&>(reason));
    return o;
}

namespace {

constexpr std::array<std::string_view, 6> kFillers{"um", "uh", "oh", "wisp", "please", "thanks"};

const std::vector<std::string_view> kNo{"no",      "nope",        "nah",       "don't",    "dont",
                                        "not now", "never mind",  "nevermind", "leave it", "no need",
                                        "stop",    "that's fine", "thats fine"};
const std::vector<std::string_view> kYes{"yes",         "yeah",       "yep",       "yup",       "sure",
                                         "okay",        "go ahead",   "go on",     "do it",     "keep going",
                                         "continue",    "carry on",   "go for it", "restart",   "restart it",
                                         "yes restart", "sure thing", "why not",   "absolutely"};

// Markers must stay lower case: they are searched for in lowered text, so a capital letter here
// would never match.
constexpr std::array<std::string_view, 8> kCreditMarkers{
    "requires more credits",     "insufficient credits", "insufficient_quota", "insufficient balance",
    "credit balance is too low", "out of credits",       "payment required",   "exceeded your current quota"};

constexpr std::array<std::string_view, 7> kKeyMarkers{
    "refused its api key", "incorrect api key", "invalid api key", "invalid_api_key",
    "invalid x-api-key",   "api key not valid", "missing api key"};

}  // namespace

YesNo yes_no_reply(std::string_view text, float confidence) {
    // Written as a negated comparison so that NaN is also Unclear; exactly 0.55f passes.
    if (!(confidence >= 0.55f)) return YesNo::Unclear;
    auto words = echo_filter::words(text);
    std::erase_if(words,
                  [](const std::string& w) { return std::ranges::find(kFillers, w) != kFillers.end(); });
    // Fillers alone are no answer: "um please" leaves no words and is Unclear.
    if (words.empty()) return YesNo::Unclear;
    // No is tried first, so words that both lists accepted would count as a refusal.
    if (commands::is_phrase_sequence(words, kNo)) return YesNo::No;
    if (commands::is_phrase_sequence(words, kYes)) return YesNo::Yes;
    return YesNo::Unclear;
}

bool asks_restart(std::string_view text, float confidence) {
    // Narrower than kYes: a bare "yes" is not listed, since no question needs to be pending for
    // this request.
    static const std::vector<std::string_view> kRestart{"restart", "restart it", "yes restart",
                                                        "restart the agent"};
    if (!(confidence >= 0.55f)) return false;
    auto words = echo_filter::words(text);
    std::erase_if(words,
                  [](const std::string& w) { return std::ranges::find(kFillers, w) != kFillers.end(); });
    return !words.empty() && commands::is_phrase_sequence(words, kRestart);
}

bool is_out_of_credits(std::string_view text) {
    // A marker may stand anywhere in the message: "Error: Insufficient Credits" is lowered and
    // then contains "insufficient credits".
    const std::string lower = types::unicode::ascii_lower(text);
    return std::ranges::any_of(kCreditMarkers,
                               [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

bool is_key_refused(std::string_view text) {
    const std::string lower = types::unicode::ascii_lower(text);
    return std::ranges::any_of(kKeyMarkers,
                               [&](std::string_view m) { return lower.find(m) != std::string::npos; });
}

}  // namespace mrm::conv::agent
