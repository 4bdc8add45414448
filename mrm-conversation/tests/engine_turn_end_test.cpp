/*
 * Runs turns on an engine to every kind of stop the tests name, then checks the text dump of its
 * outputs, the speech queue and the engine state. Most tests force a starting state through
 * given(engine), open a turn with begin, feed it steps or reply text, and close it with end, whose
 * dump they search. Direct calls such as begin_turn, handle_step and end_turn leave their outputs
 * inside the engine until the next handle call returns them, so a Tick both moves time on and
 * collects. Helpers that drop that result keep earlier outputs out of the dump a test reads.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine_given.hpp"
#include "mrm/conv/engine/dump.hpp"
#include "mrm/conv/engine/engine.hpp"

namespace eng = mrm::conv::engine;
namespace work = mrm::types::work;
namespace stop = mrm::types::agent::stop;
using eng::Engine;
using mrm::types::agent::PromptKind;

using mrm::conv::engine::testing::given;

namespace {

struct TurnEndTest : ::testing::Test {
    Engine engine{mrm::types::settings::Settings{}};
    // Bound to the engine's own state, so it must stay declared after engine. It is a live view:
    // reading it after a call shows what that call left behind.
    const eng::EngineState& st = engine.state();

    // Tests with a case table call this again between cases on the same engine. It puts back the
    // phase and ticks, nothing more, so a case that compares the queue has to empty it as well.
    void SetUp() override {
        given(engine).phase(eng::EnginePhase::Idle);
        engine.handle(eng::Tick{}, 0);
    }
    // A live turn begun at `at` by a prompt of that kind.
    void begin(std::string id, std::uint64_t at, std::optional<PromptKind> kind = PromptKind::Voice) {
        // The prompt has to be noted before the turn begins. The current summary wish is handed
        // straight back, so a test that set its own beforehand keeps it.
        given(engine).prompt_sent(kind, st.track.wants_summary());
        engine.begin_turn(std::move(id), at);
        // Collects and drops what the start of the turn put out, so that a later dump does not
        // contain it.
        engine.handle(eng::Tick{}, at);
    }
    // Needs an open turn, because the delta carries that turn's id. The text goes in as an agent
    // event, the way a streamed reply does, and the outputs it causes are dropped.
    void reply(std::string_view text, std::uint64_t at) {
        mrm::types::agent::ev::AssistantDelta d;
        d.turn = mrm::types::agent::TurnId{st.track.turn()->id};
        d.text = std::string(text);
        engine.handle(eng::EngineInput{mrm::types::agent::AgentEvent{d}}, at);
    }
    // Ends whichever turn is open, or an unknown id when there is none, then ticks at the same
    // time to collect what the ending put out. The returned dump covers the ending alone, provided
    // the outputs before it were collected already.
    std::string end(const mrm::types::agent::StopReason& why, std::uint64_t at) {
        engine.end_turn(st.track.turn() ? st.track.turn()->id : std::string("t?"), why, at);
        return eng::dump(engine.handle(eng::Tick{}, at));
    }
    // Everything the queue holds to say, current first.
    std::vector<std::string> queued() const {
        // Flattens the utterances to their segments, so a reply spoken in two sentences shows up
        // as two entries. Comparing the whole list therefore also proves that nothing else waits
        // to be said.
        std::vector<std::string> out;
        if (const auto* c = st.queue.current())
            for (const auto& s : c->segments) out.push_back(s);
        for (const auto& p : st.queue.pending())
            for (const auto& s : p.segments) out.push_back(s);
        return out;
    }
    // A plain substring search, so a test can match a fragment of a long line and leave the other
    // outputs of the same dump alone.
    static bool has(const std::string& out, std::string_view what) {
        return out.find(what) != std::string::npos;
    }
};

}  // namespace

TEST_F(TurnEndTest, ACancelledTurnClosesItsCardWithRunningStepsCancelled) {
    begin("t1", 1000);
    using S = work::StepStatus;
    for (auto [id, status] : {std::pair{"s1", S::Completed}, {"s2", S::Completed}, {"s3", S::InProgress}}) {
        work::WorkStep s;
        s.id = id;
        s.kind = work::StepKind::Read;
        s.title = std::string("Read ") + id + ".txt";
        s.status = status;
        engine.handle_step(s, 2000);
    }
    // Collects the step reports before the end. Without this the dump below would still hold s1 as
    // reported, and the check that it is not sent again would fail.
    engine.handle(eng::Tick{}, 2000);
    const std::string out = end(stop::Cancelled{true}, 8000);
    EXPECT_TRUE(
        has(out, R"(WorkStep w1 {"id":"s3","kind":"read","title":"Read s3.txt","status":"cancelled")"))
        << out;
    EXPECT_FALSE(has(out, R"("id":"s1")")) << out;  // finished steps stay as they were
    // From 1000 to 8000 is 7000 ms, hence 0:07. The count takes in the step that was cut off: two
    // completed and one cancelled make 3.
    EXPECT_TRUE(has(out,
                    "TranscriptPatch w1 {\"t\":\"work\",\"title\":\"Worked for 0:07 \u00b7 3 steps\","
                    "\"state\":\"cancel\""))
        << out;
    EXPECT_TRUE(has(out, "\"endedAt\":8000}")) << out;
    EXPECT_FALSE(st.track.turn());
    EXPECT_EQ(st.out.phase(), eng::EnginePhase::Idle);
}

TEST_F(TurnEndTest, CardSummaryCountsMinutesAndOneStep) {
    begin("t1", 1000);
    work::WorkStep s;
    s.id = "s1";
    s.status = work::StepStatus::Completed;
    engine.handle_step(s, 1000);
    engine.handle(eng::Tick{}, 1000);
    // 125000 ms is two minutes and five seconds, written 2:05 with the seconds padded to two
    // digits. A single step takes the singular word.
    const std::string out = end(stop::EndTurn{}, 1000 + 125000);
    EXPECT_TRUE(has(out, "\"title\":\"Worked for 2:05 \u00b7 1 step\",\"state\":\"done\"")) << out;
}

TEST_F(TurnEndTest, StopReasonsSpeakShowAndAsk) {
    struct Case {
        const char* name;
        mrm::types::agent::StopReason why;
        const char* spoken;
        const char* shown;  // a toast or line the dump must hold, or nullptr
        bool question;
        const char* kept = nullptr;  // the transcript line that outlasts the toast
    };
    // Two rows carry the same stop::Error type and differ in their text alone: "402 payment
    // required" is told as a lack of credits, "socket closed" as a general failure. Running out of
    // tokens is the one reason here that leaves a question open.
    const Case cases[] = {
        {"tokens", stop::MaxTokens{}, "I ran out of room. Want me to keep going?", nullptr, true},
        {"refusal", stop::Refusal{}, "Kiro declined that one.", nullptr, false},
        {"error", stop::Error{"socket closed"}, "Something went wrong on Kiro's side.",
         R"("Kiro stopped" "socket closed")", false, "Kiro stopped \u00b7 socket closed"},
        {"credits", stop::Error{"402 payment required"},
         "Kiro's model is out of credits. Switch to a free model, or add credits.",
         R"("Out of credits" "the selected model: 402 payment required")", false},
        {"other", stop::Other{"overloaded"}, "Kiro stopped.", R"("Kiro stopped" "Kiro stopped: overloaded")",
         false, "Kiro stopped: overloaded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // The line spoken for the previous case would otherwise still be queued when this one is
        // checked.
        given(engine).empty_queue();
        begin("t1", 1000);
        const std::string out = end(c.why, 5000);
        const auto said = queued();
        EXPECT_NE(std::ranges::find(said, std::string(c.spoken)), said.end()) << out;
        if (c.shown) {
            EXPECT_TRUE(has(out, c.shown)) << out;
        }
        if (c.kept) {
            EXPECT_TRUE(has(out, std::string("\"text\":\"") + c.kept + "\"")) << out;
            EXPECT_TRUE(has(out, std::string("turn ended early: "))) << out;
        }
        EXPECT_EQ(st.track.pending_question().has_value(), c.question);
        if (c.question) {
            // Asked at 5000, the question stays open for 20 seconds, to 25000. Its timer is set
            // for 25001, the first millisecond past the deadline.
            EXPECT_EQ(st.track.pending_question()->deadline_ms, 25000u);
            EXPECT_TRUE(has(out, "ArmTimer 9 at 25001")) << out;
        }
        // Takes back the question and its timer by hand. The engine is shared by the cases, so the
        // question from the tokens case would otherwise still be there when the refusal case
        // expects none.
        given(engine).pending_question(std::nullopt);
        engine.arm_timer(eng::TimerKind::PendingQuestion, std::nullopt);
    }
}

TEST_F(TurnEndTest, AFailedTurnsLineKeepsTheStartOfALongError) {
    begin("t1", 1000);
    const std::string out = end(stop::Error{"trace: " + std::string(5000, 'x')}, 2000);
    // The error is cut at 300 characters before the ellipsis: "trace: " takes 7 of them, which
    // leaves 293 of the 5000 x's. The start is kept because that is where the cause is named.
    EXPECT_TRUE(has(out, "Kiro stopped \u00b7 trace: " + std::string(293, 'x') + "\u2026\"")) << out;
    // One more x before the ellipsis would mean 301 characters, so this pins the limit from the
    // other side.
    EXPECT_FALSE(has(out, std::string(294, 'x') + "\u2026"));
}

TEST_F(TurnEndTest, OutOfCreditsNamesTheModel) {
    // With a model known, its name takes the place of "the selected model", the wording the
    // credits case above gets with none set.
    given(engine).model("gpt-x");
    begin("t1", 1000);
    // A second wording that must be recognised as a lack of credits, here without a status number.
    const std::string out = end(stop::Error{"insufficient credits"}, 2000);
    EXPECT_TRUE(has(out, R"(Toast t1 red alert "Out of credits" "gpt-x: insufficient credits")")) << out;
    EXPECT_TRUE(has(out, "gpt-x is out of credits \u00b7 switch to a free model in Kiro, or add credits"))
        << out;
}

TEST_F(TurnEndTest, AReplyWithoutSayLineIsSummarisedAndShownAsSpoken) {
    // Asks for a summary while keeping the prompt kind as it is. It must come before begin, which
    // passes the wish on to the prompt it notes.
    given(engine).prompt_sent(st.track.pending_prompt_kind(), true);
    begin("t1", 1000);
    reply("I fixed the login bug. The tests pass now. Anything else?", 1100);
    const std::string out = end(stop::EndTurn{}, 2000);
    // Two of the three sentences are spoken, each as a segment of its own; the closing "Anything
    // else?" is left out. The transcript below holds the same two joined into one string, so what
    // is shown matches what is heard.
    EXPECT_EQ(queued(), (std::vector<std::string>{"I fixed the login bug.", "The tests pass now."}));
    EXPECT_TRUE(has(
        out,
        R"(TranscriptPatch a1 {"t":"agent","say":"I fixed the login bug. The tests pass now.","sayOrigin":"floor",)"))
        << out;
    EXPECT_TRUE(has(out, "Reaction happy 1500ms")) << out;
}

TEST_F(TurnEndTest, AnEmptyReplyIsAcknowledgedOnlyWhenTheTurnDidSomething) {
    begin("t1", 1000);
    work::WorkStep s;
    s.id = "s1";
    // One completed step is enough to count as having done something, which is what earns the
    // "Done." and the happy reaction without any reply text.
    s.status = work::StepStatus::Completed;
    engine.handle_step(s, 1500);
    engine.handle(eng::Tick{}, 1500);
    std::string out = end(stop::EndTurn{}, 2000);
    EXPECT_EQ(queued(), (std::vector<std::string>{"Done."}));
    EXPECT_TRUE(has(out, R"({"t":"agent","say":"Done.","sayOrigin":"local",)")) << out;
    EXPECT_TRUE(has(out, "Reaction happy")) << out;

    // Answered without a word, a step or a plan: nothing was done, so nothing is "Done.".
    SetUp();
    // The "Done." of the first turn is still queued and would break the exact comparison below.
    given(engine).empty_queue();
    begin("t2", 3000);
    out = end(stop::EndTurn{}, 3006);
    EXPECT_EQ(queued(), (std::vector<std::string>{"Kiro ended its turn without a reply."}));
    EXPECT_FALSE(has(out, "Done.")) << out;
    EXPECT_FALSE(has(out, "Reaction")) << out;
}

// The card's outcome follows its steps, whatever the agent wrote after them: the last step to end
// decides, steps still open end last (as cancelled), and a failed step the user refused was stopped.
TEST_F(TurnEndTest, TheCardFollowsItsSteps) {
    using S = work::StepStatus;
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, S>> steps;  // in the order they were last reported
        const char* refused;                           // a step the user said no to, or nullptr
        const char* state;
        bool happy;
    };
    // The first two rows hold one failed and one completed step in opposite orders and end as
    // error and done. A failed step that ends the first row as an error ends the fourth as a
    // cancel, because its id is among those the user refused.
    const Case cases[] = {
        {"failed", {{"s1", S::Completed}, {"s2", S::Failed}}, nullptr, "error", false},
        {"failed then fixed", {{"s1", S::Failed}, {"s2", S::Completed}}, nullptr, "done", true},
        {"cancelled by the agent", {{"s1", S::Cancelled}}, nullptr, "cancel", false},
        {"refused and failed", {{"s1", S::Failed}}, "s1", "cancel", false},
        {"refused, never updated", {{"s1", S::WaitingPermission}}, "s1", "cancel", false},
        {"left running", {{"s1", S::Completed}, {"s2", S::InProgress}}, nullptr, "cancel", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        given(engine).empty_queue();
        begin("t1", 1000);
        for (const auto& [id, status] : c.steps) {
            work::WorkStep s;
            s.id = id;
            s.kind = work::StepKind::Read;
            s.title = std::string("Read ") + id;
            s.status = status;
            engine.handle_step(s, 1500);
        }
        if (c.refused)
            given(engine).turn_where([&](eng::TurnState& t) {
                // Writes the refusal straight onto the open turn. The set names the step, so a
                // refusal can be told apart from a failure of another step.
                t.rejected = true;
                t.rejected_steps.insert(c.refused);
            });
        // The same reply in each case, so the difference in outcome can come from the steps alone.
        reply("Here is what happened.", 1600);
        engine.handle(eng::Tick{}, 1600);
        const std::string out = end(stop::EndTurn{}, 2000);
        EXPECT_TRUE(has(out, std::string(R"(,"state":")") + c.state + '"')) << out;
        EXPECT_EQ(has(out, "Reaction happy"), c.happy) << out;
        for (const auto& [id, status] : c.steps) {
            // Just the steps still open are sent again as cancelled. A step the agent itself
            // cancelled counts as settled here, so it must not appear a second time, although its
            // status would fit the text searched for.
            const bool open = status == S::InProgress || status == S::WaitingPermission;
            EXPECT_EQ(has(out, std::string(R"({"id":")") + id + R"(","kind":"read","title":"Read )" + id +
                                   R"(","status":"cancelled")"),
                      open)
                << id << out;
        }
    }
}

// A card that ends cancelled reads "Cancelled by you" only when the user stopped the turn or
// refused its step; an agent that cancels its own turn (as one told to end does) interrupted it.
TEST_F(TurnEndTest, OnlyTheUsersStopCancelsTheCard) {
    using S = work::StepStatus;
    struct Case {
        const char* name;
        mrm::types::agent::StopReason reason;
        bool stopping;
        bool refused;
        S step;
        bool cut;
    };
    // The first and fourth rows share the reason and the step, and differ in whether a stop is
    // under way. That alone turns an interruption by the agent into a stop by the user.
    const Case cases[] = {
        {"the agent cancelled its turn", stop::Cancelled{false}, false, false, S::InProgress, true},
        {"a step left running", stop::EndTurn{}, false, false, S::InProgress, true},
        {"the user stopped it", stop::Cancelled{true}, false, false, S::InProgress, false},
        {"a stop under way", stop::Cancelled{false}, true, false, S::InProgress, false},
        {"the user refused the step", stop::EndTurn{}, false, true, S::Failed, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        begin("t1", 1000);
        work::WorkStep s;
        s.id = "s1";
        s.kind = work::StepKind::Execute;
        s.title = "make test";
        s.status = c.step;
        engine.handle_step(s, 1500);
        if (c.refused)
            given(engine).turn_where([](eng::TurnState& t) {
                t.rejected = true;
                t.rejected_steps.insert("s1");
            });
        if (c.stopping) {
            // The phase and the pending cancel are set together, as the state of a stop that was
            // asked for but not yet answered by the agent.
            given(engine).phase(eng::EnginePhase::Stopping);
            given(engine).cancel_pending();
        }
        const std::string out = end(c.reason, 3000);
        // Each case ends the card as cancelled, so the state cannot tell who did it. The cut mark
        // checked next is what separates the two.
        EXPECT_TRUE(has(out, R"("state":"cancel")")) << out;
        EXPECT_EQ(has(out, R"("state":"cancel","plan":null,"cut":true)"), c.cut) << out;
    }
}

TEST_F(TurnEndTest, ASayLineMeansNoSummary) {
    begin("t1", 1000);
    // Starts the count of quiet turns at 2, so the zero expected at the end proves that a say line
    // resets it and not that it was zero all along.
    given(engine).quiet_turns(2);
    reply("Long text on screen.\n<say>All fixed.</say>", 1100);
    const std::string out = end(stop::EndTurn{}, 2000);
    // What stands between the say marks is spoken. The text before them stays on screen and is not
    // queued.
    EXPECT_EQ(queued(), (std::vector<std::string>{"All fixed."}));
    EXPECT_FALSE(has(out, "\"sayOrigin\":\"floor\"")) << out;
    EXPECT_EQ(st.track.quiet_turns(), 0u);
}

TEST_F(TurnEndTest, FiveCountedQuietTurnsRaiseTheVoiceRuleToastOnce) {
    std::string all;
    for (int i = 0; i < 7; ++i) {
        // Seven turns run and the one at i = 1 is typed, which does not count as quiet because no
        // spoken line was due. That leaves the total of 6 checked below.
        const auto kind = i == 1 ? std::optional(PromptKind::Typed) : std::optional(PromptKind::Voice);
        begin("t" + std::to_string(i), 1000 * i, kind);
        reply("Some text.", 1000 * i + 10);
        // Joins the dumps of all seven endings, so a second toast from any of them would be found.
        all += end(stop::EndTurn{}, 1000 * i + 20);
    }
    EXPECT_EQ(st.track.quiet_total(), 6u);
    const auto at = all.find(
        "\"Spoken replies\" \"Kiro often skips the spoken line. Install the voice rule in Settings.\"");
    ASSERT_NE(at, std::string::npos) << all;
    // The search resumes just past the first hit. The sixth counted turn is there to show that the
    // toast is not raised again.
    EXPECT_EQ(all.find("\"Spoken replies\"", at + 1), std::string::npos);
}

TEST_F(TurnEndTest, CancelConfirmationAndDroppedFollowUps) {
    begin("t1", 1000);
    given(engine).phase(eng::EnginePhase::Stopping);
    given(engine).cancel_pending();
    given(engine).cancel_confirmation("Okay, I stopped Kiro.");
    // These follow-ups wait without any mark that they belong to the stop, so the cancel drops
    // both. FollowUpsAreReleasedAsOnePrompt sets that mark and sees them sent instead.
    given(engine).followups().push_str("run the tests");
    given(engine).followups().push_str("then lint");
    const std::string out = end(stop::Cancelled{false}, 3000);
    // The turn had no steps, so the confirmation goes on to say that nothing was changed, in the
    // same segment.
    EXPECT_EQ(queued(), (std::vector<std::string>{"Okay, I stopped Kiro. Nothing was changed."}));
    EXPECT_TRUE(has(out, "Log debug dropping 2 follow-ups (Cancel)")) << out;
    EXPECT_FALSE(has(out, "SendPrompt")) << out;
    EXPECT_TRUE(st.track.followups().empty());
    EXPECT_FALSE(st.track.cancel_pending());
    EXPECT_FALSE(st.track.cancel_confirmation());
}

// An agent that ignores the cancel and ends its turn as usual ran on to its end: the confirmation
// must not say it was stopped, and a spoken stop's own "I stopped" (said at once) is taken back;
// a spoken "stop and then" said nothing of the kind and goes on to its prompt.
TEST_F(TurnEndTest, AStopTheAgentRanThroughIsNotConfirmedAsAStop) {
    struct Case {
        const char* what;
        std::optional<std::string> confirmation;  // none: a spoken stop, which said its own
        bool and_then;
        std::vector<std::string> said;
    };
    const std::string ran_on = "Kiro finished before it could stop. Nothing was changed.";
    const Case cases[] = {
        {"a stop from the window", "Okay, I stopped Kiro.", false, {ran_on}},
        {"a spoken stop", std::nullopt, false, {ran_on}},
        {"a spoken stop and then", std::nullopt, true, {}},
    };
    // Each case on an engine of its own.
    struct Fresh : TurnEndTest {
        // The gtest base class leaves TestBody pure virtual, so an empty one is needed to create
        // the fixture by hand. No test runner calls SetUp on such an object, which is why each
        // case does.
        void TestBody() override {}
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fresh t;
        t.SetUp();
        t.begin("t1", 1000);
        given(t.engine).phase(eng::EnginePhase::Stopping);
        // The cancel is dated 1200 and the reply comes at 1500. Text after the cancel is what
        // shows that the agent ran on.
        given(t.engine).cancel_requested(1200, true);
        t.reply("The whole answer.", 1500);
        if (c.confirmation) given(t.engine).cancel_confirmation(*c.confirmation);
        if (c.and_then) given(t.engine).followup_after_cancel();
        t.end(stop::EndTurn{}, 3000);
        EXPECT_EQ(t.queued(), c.said);
    }
}

// Stopped twice, the agent may still write and end its turn later: that is shown, and recorded as
// an agent that ran through the stop, never summed up as done. The second stop was the one spoken
// account; the late end is a transcript line, not a second one said.
TEST_F(TurnEndTest, WhatTheAgentDoesAfterASecondStopIsNotToldAsDone) {
    given(engine).phase(eng::EnginePhase::Working);
    begin("t1", 1000);
    // The first stop asks the agent to cancel. The second closes the turn at once, without waiting
    // for the agent's own end.
    for (std::uint64_t at : {1100, 1200}) engine.handle(ui::UiCommand{ui::cmd::CancelTurn{}}, at);
    ASSERT_FALSE(st.track.turn()) << "ended here at the second stop";
    // Built by hand because reply takes its id from the open turn, and there is none any more.
    mrm::types::agent::ev::AssistantDelta late;
    late.turn = mrm::types::agent::TurnId{"t1"};
    late.text = "All of it is done now.";
    engine.handle(eng::EngineInput{mrm::types::agent::AgentEvent{late}}, 2000);
    const std::string out = eng::dump(
        engine.handle(eng::EngineInput{mrm::types::agent::AgentEvent{mrm::types::agent::ev::TurnEnded{
                          mrm::types::agent::TurnId{"t1"}, stop::EndTurn{}}}},
                      3000));
    // The second stop's own confirmation only: nothing summed up, nothing said twice.
    EXPECT_EQ(queued(), (std::vector<std::string>{"Okay, I stopped Kiro. Nothing was changed."}));
    EXPECT_NE(out.find("\"icon\":\"alert\",\"text\":\"Kiro finished before it could stop.\""),
              std::string::npos)
        << out;
    // The agent's own end was still due after the second stop closed the turn. Once it has come,
    // the engine must not go on expecting it.
    EXPECT_FALSE(st.track.end_owed());
}

// A turn that ends as usual at the cancel, with nothing written or done after it, was stopped (OpenCode
// ends a turn stopped while it waits to retry its model with "end_turn").
TEST_F(TurnEndTest, ATurnEndedAtTheCancelWithNothingMoreIsAStop) {
    begin("t1", 1000);
    reply("Looking.", 1100);
    given(engine).phase(eng::EnginePhase::Stopping);
    // Here the cancel at 1200 comes after the last text at 1100, the reverse of the case where the
    // agent ran on. The same EndTurn is therefore told as a stop.
    given(engine).cancel_requested(1200, true, "Okay, I stopped Kiro.");
    end(stop::EndTurn{}, 3000);
    EXPECT_EQ(queued(), (std::vector<std::string>{"Okay, I stopped Kiro. Nothing was changed."}));
}

// Follow-ups typed while the agent worked go out and are shown as typed, not as spoken; one spoken
// among them makes the joined prompt a spoken one, as it is for the agent.
TEST_F(TurnEndTest, TypedFollowUpsGoOutAsTyped) {
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, bool>> queued;  // text, typed
        const char* sent;
        const char* via;
    };
    // The typed row matches up to the closing quote and the newline, so it proves that there is no
    // voice mark in front and nothing after the joined text. The voiced rows match from the mark
    // to the last word and leave the rest of the prompt open.
    const Case cases[] = {
        {"typed",
         {{"run the tests", true}, {"then lint", true}},
         "SendPrompt followUp \"run the tests Also: then lint\"\n",
         "\"via\":\"typed\""},
        {"typed, then spoken",
         {{"run the tests", true}, {"then lint", false}},
         "SendPrompt followUp \"[voice] run the tests Also: then lint",
         "\"via\":\"voice\""},
        {"spoken, then typed",
         {{"run the tests", false}, {"then lint", true}},
         "SendPrompt followUp \"[voice] run the tests Also: then lint",
         "\"via\":\"voice\""},
    };
    struct Fresh : TurnEndTest {
        void TestBody() override {}
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh t;
        t.SetUp();
        t.begin("t1", 1000);
        // A busy phase with the Hold setting keeps the utterances back until the turn ends, where
        // they are joined into one prompt.
        given(t.engine)
            .phase(eng::EnginePhase::Working)
            .followups_while_busy(mrm::types::settings::WhileBusy::Hold);
        for (const auto& [text, typed] : c.queued) t.engine.dispatch_utterance(text, typed, 1200);
        // Collects whatever the dispatch itself put out, so a prompt found below must have been
        // sent by the end of the turn.
        t.engine.handle(eng::Tick{}, 1200);
        const std::string out = t.end(stop::EndTurn{}, 3000);
        EXPECT_TRUE(has(out, c.sent)) << out;
        EXPECT_TRUE(has(out, c.via)) << out;
    }
    // A stop-and-then typed during the stop goes as typed too.
    Fresh t;
    t.SetUp();
    t.begin("t1", 1000);
    given(t.engine).phase(eng::EnginePhase::Stopping);
    // Nothing marks this as a follow-up to the cancel by hand: speaking or typing to the engine in
    // the Stopping phase has to be enough for it to survive the cancelled turn.
    t.engine.dispatch_utterance("only the parser", true, 1200);
    t.engine.handle(eng::Tick{}, 1200);
    const std::string out = t.end(stop::Cancelled{true}, 3000);
    EXPECT_TRUE(has(out, "SendPrompt followUp \"only the parser\"\n")) << out;
}

TEST_F(TurnEndTest, FollowUpsAreReleasedAsOnePrompt) {
    begin("t1", 1000);
    given(engine).followups().push_str("run the tests");
    given(engine).followups().push_str("then lint");
    const std::string out = end(stop::EndTurn{}, 3000);
    EXPECT_TRUE(has(out, "SendPrompt followUp \"[voice] run the tests Also: then lint")) << out;
    // A new prompt has gone out, so the phase is Sent and not the Idle that a turn without
    // follow-ups ends in.
    EXPECT_EQ(st.out.phase(), eng::EnginePhase::Sent);

    // After a stop-and-then the cancelled turn still sends what was asked for.
    begin("t2", 4000);
    given(engine).phase(eng::EnginePhase::Stopping);
    given(engine).followups().push_str("run the tests");
    // This mark is what lets the follow-up outlive the cancelled turn. It is good for one ending
    // and must be cleared by it, or a later plain cancel would send what it should drop.
    given(engine).followup_after_cancel();
    EXPECT_TRUE(has(end(stop::Cancelled{true}, 5000), "SendPrompt followUp \"[voice] run the tests")) << out;
    EXPECT_FALSE(st.track.followup_after_cancel());
}

TEST_F(TurnEndTest, AReplayedTurnEndsSilently) {
    // Replaying is on just while the turn begins and off again before it ends, so the silence has
    // to come from what the turn remembers of its start. Running out of tokens would otherwise
    // speak and leave a question open.
    given(engine).replaying(true);
    begin("t1", 1000);
    given(engine).replaying(false);
    given(engine).followups().push_str("later");
    const std::string out = end(stop::MaxTokens{}, 2000);
    EXPECT_TRUE(queued().empty()) << out;
    EXPECT_FALSE(st.track.pending_question());
    EXPECT_FALSE(has(out, "SendPrompt")) << out;
}

TEST_F(TurnEndTest, AnEndForAnotherOrNoTurnStillCloses) {
    begin("t1", 1000);
    // Calls end_turn directly, since the end helper would name the open turn. The mismatch is
    // logged, and t1 is closed all the same so that it cannot stay open for good.
    engine.end_turn("t2", stop::EndTurn{}, 2000);
    EXPECT_TRUE(has(eng::dump(engine.handle(eng::Tick{}, 2000)), "TurnEnded for t2 while t1 is open"));
    EXPECT_FALSE(st.track.turn());
    // A late end with no open turn still reports how the turn stopped.
    engine.end_turn("t9", stop::Refusal{}, 3000);
    engine.handle(eng::Tick{}, 3000);
    EXPECT_FALSE(st.track.turn());
    const auto said = queued();
    EXPECT_NE(std::ranges::find(said, std::string("Kiro declined that one.")), said.end());
}

TEST_F(TurnEndTest, AgentEventsDriveTheWholeTurn) {
    namespace ev = mrm::types::agent::ev;
    using mrm::types::agent::AgentEvent;
    using mrm::types::agent::TurnId;
    // Does what begin does first, but leaves the start of the turn to the TurnStarted event. Step,
    // text and end arrive as agent events too, so this covers the path the other tests shorten.
    given(engine).prompt_sent(PromptKind::Voice, st.track.wants_summary());
    engine.handle(eng::EngineInput{AgentEvent{ev::TurnStarted{TurnId{"t1"}}}}, 1000);
    work::WorkStep s;
    s.id = "s1";
    s.kind = work::StepKind::Edit;
    s.title = "Edit src/a.ts";
    s.status = work::StepStatus::Completed;
    engine.handle(eng::EngineInput{AgentEvent{ev::Step{s}}}, 1500);
    reply("Renamed the flag and updated its callers.", 2000);
    const std::string out = eng::dump(
        engine.handle(eng::EngineInput{AgentEvent{ev::TurnEnded{TurnId{"t1"}, stop::EndTurn{}}}}, 4000));
    EXPECT_EQ(queued(), (std::vector<std::string>{"Renamed the flag and updated its callers."}));
    // Begun at 1000 and ended at 4000, the turn lasted 3000 ms, written 0:03.
    EXPECT_TRUE(has(out, "\"title\":\"Worked for 0:03 \u00b7 1 step\",\"state\":\"done\"")) << out;
    EXPECT_EQ(st.track.saved_reply_text(),
              std::optional<std::string>("Renamed the flag and updated its callers."));
    EXPECT_EQ(st.out.phase(), eng::EnginePhase::Idle);
}
