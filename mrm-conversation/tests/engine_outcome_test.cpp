/*
 * Tables of inputs and expected results for three plain functions. continuation_prompt turns the
 * reason a turn stopped, three flags and the agent's name into what is said, shown and recorded.
 * yes_no_reply reads a short answer to a question such as "Want me to keep going?", and
 * is_out_of_credits looks for markers in an error text. Nothing is carried from one call to the
 * next, so rows and tests can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include "engine/outcome.hpp"

namespace mrm::conv::agent {
namespace {

namespace stop = types::agent::stop;
using Floor = TurnOutcome::Floor;
using speech_queue::UttKind;

// One row: the stop reason going in, then the fields expected back. credits comes last and has a
// default, so a row names it when it expects true.
struct StopCase {
    const char* name;
    StopReason stop;
    std::optional<OutcomeLine> line;
    std::optional<std::string> notice;
    bool question;
    WorkState end;
    bool credits = false;
};

TEST(TurnOutcomes, EveryStopReasonHasItsLineNoticeAndQuestion) {
    // The three Error texts that get a special line show that the wording decides: "402 Payment
    // Required" changes the line and sets credits, an API key message changes the line alone. In
    // each of them the notice keeps the agent's raw text, even where that says OpenCode and the
    // spoken line says Kiro.
    const StopCase cases[] = {
        {"end", stop::EndTurn{}, std::nullopt, std::nullopt, false, WorkState::Done},
        {"cancel by agent", stop::Cancelled{false}, OutcomeLine{UttKind::Urgent, "Kiro stopped."},
         std::nullopt, false, WorkState::Cancel},
        {"refusal", stop::Refusal{}, OutcomeLine{UttKind::Urgent, "Kiro declined that one."}, std::nullopt,
         false, WorkState::Error},
        {"tokens", stop::MaxTokens{},
         OutcomeLine{UttKind::Reply, "I ran out of room. Want me to keep going?"}, std::nullopt, true,
         WorkState::Done},
        {"turns", stop::MaxTurns{},
         OutcomeLine{UttKind::Reply, "Kiro hit its step limit. Should it keep going?"}, std::nullopt, true,
         WorkState::Done},
        {"filtered", stop::ContentFiltered{}, OutcomeLine{UttKind::Urgent, "Kiro's reply was filtered."},
         std::nullopt, false, WorkState::Error},
        {"error", stop::Error{"boom"}, OutcomeLine{UttKind::Urgent, "Something went wrong on Kiro's side."},
         "boom", false, WorkState::Error},
        {"credits", stop::Error{"402 Payment Required"},
         OutcomeLine{UttKind::Urgent,
                     "Kiro's model is out of credits. Switch to a free model, or add credits."},
         "402 Payment Required", false, WorkState::Error, true},
        {"key", stop::Error{"OpenCode's model refused its API key: Incorrect API key provided"},
         OutcomeLine{UttKind::Urgent, "Kiro's model refused its API key."},
         "OpenCode's model refused its API key: Incorrect API key provided", false, WorkState::Error},
        {"key by the agent's words", stop::Error{"Internal error: Invalid API Key"},
         OutcomeLine{UttKind::Urgent, "Kiro's model refused its API key."}, "Internal error: Invalid API Key",
         false, WorkState::Error},
        {"other", stop::Other{"overloaded"}, OutcomeLine{UttKind::Urgent, "Kiro stopped."},
         "Kiro stopped: overloaded", false, WorkState::Done},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags stay fixed here so that the stop reason alone explains a difference between
        // rows; the next two tests vary them.
        const auto o = continuation_prompt(c.stop, false, true, false, "Kiro");
        EXPECT_EQ(o.line, c.line);
        EXPECT_EQ(o.notice, c.notice);
        EXPECT_EQ(o.question.has_value(), c.question);
        EXPECT_EQ(o.end_state, c.end);
        EXPECT_EQ(o.out_of_credits, c.credits);
        // Only a normal end counts for the voice rule and earns a reaction.
        const bool end = std::holds_alternative<stop::EndTurn>(c.stop);
        EXPECT_EQ(o.voice_rule_check, end);
        EXPECT_EQ(o.react, end);
    }
}

// The first flag outranks the second: true, true gives Nothing, false, true gives Summary, and
// false, false gives Done.
TEST(TurnOutcomes, FloorFollowsWhatTheReplySaid) {
    const StopReason ends[] = {stop::EndTurn{}, stop::MaxTokens{}, stop::MaxTurns{}, stop::Other{"x"}};
    for (const auto& s : ends) {
        EXPECT_EQ(continuation_prompt(s, true, true, false, "Kiro").floor, Floor::Nothing);
        EXPECT_EQ(continuation_prompt(s, false, true, false, "Kiro").floor, Floor::Summary);
        EXPECT_EQ(continuation_prompt(s, false, false, false, "Kiro").floor, Floor::Done);
    }
    // Failures speak their own line and no summary.
    EXPECT_EQ(continuation_prompt(stop::Refusal{}, false, true, false, "Kiro").floor, Floor::Nothing);
    // With both flags false an ordinary end gives Done, so Nothing here shows that a failure
    // overrides the flags.
    EXPECT_EQ(continuation_prompt(stop::Error{"x"}, false, false, false, "Kiro").floor, Floor::Nothing);
}

TEST(TurnOutcomes, AStoppedTurnSaysNothingWhateverTheReason) {
    // Whole outcomes are compared, so a line, notice, question or credits flag that differs from
    // its default fails the test too.
    TurnOutcome silent_cancel;
    silent_cancel.end_state = WorkState::Cancel;
    EXPECT_EQ(continuation_prompt(stop::Cancelled{true}, false, true, false, "Kiro"), silent_cancel);
    // Here the last flag does the silencing. Cancelled{false} says "Kiro stopped." when that flag
    // is false, and the credits error loses both its line and its out_of_credits mark.
    for (const StopReason& s : {StopReason{stop::Error{"out of credits"}}, StopReason{stop::MaxTokens{}},
                                StopReason{stop::EndTurn{}}, StopReason{stop::Cancelled{false}}})
        EXPECT_EQ(continuation_prompt(s, false, true, true, "Kiro"), silent_cancel);
}

// The whole text has to fit one list. One foreign word, as in "yes banana", makes it Unclear, and
// so do polite words and fillers with no answer among them.
TEST(ContinuationAnswers, YesNoAndUnclear) {
    const std::pair<const char*, YesNo> cases[] = {
        {"yes please", YesNo::Yes},
        {"Yes, go ahead.", YesNo::Yes},
        {"um ok thanks", YesNo::Yes},  // ok is okay
        {"keep going", YesNo::Yes},
        {"yes restart", YesNo::Yes},
        {"nope", YesNo::No},
        {"No, never mind.", YesNo::No},
        {"That's fine", YesNo::No},  // the apostrophe goes, "thats fine" stays
        {"Don't", YesNo::No},
        {"yes banana", YesNo::Unclear},
        {"no keep going", YesNo::Unclear},  // the lists are never mixed
        {"um please thanks", YesNo::Unclear},
        {"", YesNo::Unclear},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(yes_no_reply(text, 0.9f), want) << text;
    // The same word at two confidences: 0.5 is too low and 0.55 is enough, so the limit itself
    // counts as heard.
    EXPECT_EQ(yes_no_reply("nope", 0.5f), YesNo::Unclear);
    EXPECT_EQ(yes_no_reply("nope", 0.55f), YesNo::No);
}

TEST(OutOfCredits, MarkersAfterAsciiLowerCasing) {
    EXPECT_TRUE(is_out_of_credits("HTTP 402: PAYMENT REQUIRED"));
    EXPECT_TRUE(is_out_of_credits("error: insufficient_quota for model"));
    EXPECT_TRUE(is_out_of_credits("Your credit balance is too low to access the API"));
    EXPECT_TRUE(is_out_of_credits("You exceeded your current quota"));
    // The marker is matched with its underscore; the same words joined by a hyphen or a space do
    // not count.
    EXPECT_FALSE(is_out_of_credits("insufficient-quota"));
    EXPECT_FALSE(is_out_of_credits("insufficient quota"));
    EXPECT_FALSE(is_out_of_credits("rate limited"));
}

}  // namespace
}  // namespace mrm::conv::agent
