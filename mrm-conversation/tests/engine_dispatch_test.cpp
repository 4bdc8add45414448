/*
 * Checks what the engine does with something the user says or types: send it as a prompt, steer
 * the running turn, queue it, take it as an answer, or drop it with a notice. The tests set up a
 * state through given(engine), feed in events with explicit times and compare the resulting
 * actions as dumped text. Actions caused by a direct call on the engine wait inside it until the
 * next event is handled, so such calls are followed by a tick that collects them. The timers that
 * notice a silent agent are driven the same way, by ticking to their due times.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine_steps.hpp"

using mrm::types::agent::ConnectorKind;

namespace {

// Adds two shortcuts to the shared step helpers: one for an agent that is already occupied, one
// for a complete spoken turn.
struct DispatchTest : eng::testing::EngineSteps {
    // The tick collects whatever output is waiting after the phase change, so that a later exact
    // comparison sees the output of its own step alone.
    void busy(EnginePhase p) {
        given(engine).phase(p);
        tick(1);
    }
    // Plays the start of speech and then its final text, and returns the output of both steps
    // joined in that order.
    std::string spoken_turn(std::string text, std::uint64_t start, std::uint64_t end) {
        std::string out = step(eng::SttEvent{eng::stt::StartOfTurn{start}}, start);
        out += say(std::move(text), end);
        return out;
    }
};

// Expected word for word at the end of a spoken prompt that asks for work, so a change to the
// engine's wording, even to the dash, has to be made here too.
const char* kSummaryInstruction =
    "(voice: end with one <say>3\u20136 sentence spoken summary of the outcome</say>, plain words only.)";

}  // namespace

// The outer spaces are trimmed before the text is captioned, sent and recorded. The decoration
// goes to the agent alone, as the transcript keeps the plain words. Both watch timers count from
// the final text at 1000: timer 0 is due 8000 ms later at 9000, timer 1 60000 ms later at 61000.
TEST_F(DispatchTest, SpokenPromptWhileIdleIsDecoratedSentAndWatched) {
    connect();
    EXPECT_EQ(spoken_turn("  Why does the test fail ", 100, 1000),
              "Ui Phase hearing\n"
              "Ui Mic hearing\n"
              "Ui YouCaption \"Why does the test fail\" stable=22 final\n"
              "SendPrompt voice \"[voice] Why does the test fail\\n\\n" +
                  std::string(kSummaryInstruction) +
                  "\"\n"
                  "Ui TranscriptAppend {\"t\":\"you\",\"id\":\"y1\",\"text\":\"Why does the test "
                  "fail\",\"via\":\"voice\","
                  "\"at\":1000}\n"
                  "ArmTimer 0 at 9000\n"
                  "ArmTimer 1 at 61000\n"
                  "Ui Phase sent\n"
                  "Ui Mic live\n");
    EXPECT_EQ(s.listen.state(), ListenState::Listening);
    EXPECT_EQ(s.out.phase(), EnginePhase::Sent);
    EXPECT_EQ(s.track.pending_prompt_kind(), mrm::types::agent::PromptKind::Voice);
    EXPECT_TRUE(s.track.wants_summary());
    EXPECT_EQ(s.track.voice_prompt_count(), 1u);
    // A conversational question is decorated for a conversation.
    given(engine).phase(EnginePhase::Idle);
    // The phase was set back to Idle so that this goes out as a new prompt. Asking for an
    // explanation outweighs "fix it" here, and the summary wanted for the first prompt is switched
    // off.
    const std::string out = spoken_turn("explain this in detail and fix it", 2000, 3000);
    EXPECT_NE(out.find("(voice: conversational reply inside <say>\u2026</say>, full verbal explanation in "
                       "plain words.)"),
              std::string::npos)
        << out;
    EXPECT_FALSE(s.track.wants_summary());
}

TEST_F(DispatchTest, SteerWhileBusyGoesToTheRunningTurn) {
    connect();
    busy(EnginePhase::Working);
    given(engine).followups_while_busy(st::WhileBusy::Steer);
    // Steering needs both the setting and an agent that supports it; the next test shows that
    // either one alone leads to the queue.
    given(engine).steer(true);
    // A copy taken before the utterance, to show that a follow-up leaves the timers of the running
    // turn as they were.
    const auto timers = s.out.timers();
    // The caption shows the words as heard, 29 characters long. The text for the agent and the
    // transcript loses its angle brackets and has runs of spaces reduced to one. It gets the voice
    // prefix but no reply instruction.
    EXPECT_EQ(say("also <b>check</b>   the  docs", 500),
              "Ui YouCaption \"also <b>check</b>   the  docs\" stable=29 final\n"
              "SendFollowUp \"[voice] also bcheck/b the docs\"\n"
              "Ui TranscriptAppend {\"t\":\"you\",\"id\":\"y1\",\"text\":\"also bcheck/b the "
              "docs\",\"via\":\"voice\",\"at\":500}\n");
    EXPECT_EQ(s.out.phase(), EnginePhase::Working);
    EXPECT_EQ(s.out.timers(), timers);
    EXPECT_TRUE(s.track.followups().empty());
    // A typed follow-up goes unchanged.
    engine.dispatch_utterance("keep <it>", true, 600);
    // dispatch_utterance leaves its actions in the engine, and this tick at the same time brings
    // them out.
    EXPECT_EQ(eng::dump(engine.handle(eng::Tick{}, 600)),
              "SendFollowUp \"keep <it>\"\n"
              "Ui TranscriptAppend {\"t\":\"you\",\"id\":\"y2\",\"text\":\"keep "
              "<it>\",\"via\":\"typed\",\"at\":600}\n");
}

TEST_F(DispatchTest, WithoutSteeringBusyUtterancesAreQueuedUpToThree) {
    struct Case {
        const char* name;
        st::WhileBusy mode;
        bool can_steer;
        EnginePhase phase;
    };
    // One case for each reason not to steer: the user chose to hold, the agent cannot take it, or
    // the turn is already being stopped.
    const Case cases[] = {
        {"hold", st::WhileBusy::Hold, true, EnginePhase::Working},
        {"steer, agent cannot", st::WhileBusy::Steer, false, EnginePhase::Thinking},
        {"steer while stopping", st::WhileBusy::Steer, true, EnginePhase::Stopping},
    };
    for (const auto& c : cases) {
        // A new engine for each case starts with an empty queue and toast ids from t1, so one
        // expected text fits all three.
        Engine e{st::Settings{}};
        const auto& es = e.state();
        given(e)
            .phase(c.phase)
            .listening(ListenState::Listening)
            .followups_while_busy(c.mode)
            .steer(c.can_steer);
        e.handle(eng::Tick{}, 0);
        std::string out;
        // The fourth utterance finds three waiting. It goes to the composer instead of pushing out
        // an older one.
        for (auto text : {"one", "two", "three", "four"}) e.dispatch_utterance(text, false, 10);
        out = eng::dump(e.handle(eng::Tick{}, 10));
        EXPECT_EQ(
            out,
            "Ui Toast t1 brand clock \"Queued\" \"one\"\n"
            "Ui Toast t2 brand clock \"Queued\" \"two\"\n"
            "Ui Toast t3 brand clock \"Queued\" \"three\"\n"
            "Ui ComposerDraft \"four\"\n"
            "Ui Toast t4 amber clock \"Queue full\" \"3 follow-ups are already waiting. \u201cfour\u201d "
            "\u2014 added to the composer, to send later.\"\n")
            << c.name;
        EXPECT_EQ(es.track.followups().texts(), (std::vector<std::string>{"one", "two", "three"})) << c.name;
    }
}

TEST_F(DispatchTest, QueuedPromptOfAPermissionAnswerIsNeverLostSilently) {
    connect();
    busy(EnginePhase::Working);
    // Fills the queue directly to its limit of three, without the toasts that dispatching would
    // give.
    for (auto t : {"a", "b", "c"}) given(engine).followups().push_str(t);
    mrm::conv::perm_phrasing::DeskEffects fx{mrm::conv::perm_phrasing::effect::FollowUp{"run the tests"}};
    // A follow-up that comes out of a permission answer meets the same limit as a spoken one: with
    // the queue full, its text lands in the composer.
    engine.apply_desk_effects(std::move(fx), 10);
    EXPECT_EQ(tick(10),
              "Ui ComposerDraft \"run the tests\"\n"
              "Ui Toast t1 amber clock \"Queue full\" \"3 follow-ups are already waiting. \u201crun the "
              "tests\u201d "
              "\u2014 added to the composer, to send later.\"\n");
    // With room in the queue the same effect is simply queued, and the toast says so.
    given(engine).followups().clear();
    engine.apply_desk_effects({mrm::conv::perm_phrasing::effect::FollowUp{"run the tests"}}, 20);
    EXPECT_EQ(tick(20), "Ui Toast t2 brand clock \"Queued\" \"run the tests\"\n");
    EXPECT_EQ(s.track.followups().texts(), std::vector<std::string>{"run the tests"});
}

TEST_F(DispatchTest, UtteranceWithoutAnAgentIsDroppedWithANotice) {
    given(engine).phase(EnginePhase::Offline);
    // Listening is set by hand because this test leaves out connect() and stays Offline.
    given(engine).listening(ListenState::Listening);
    tick(0);
    // Opens a stretch of user speech, so the check below that none is left has something to prove.
    step(eng::SttEvent{eng::stt::StartOfTurn{5}}, 5);
    // A spoken utterance is dropped with a notice but not put into the composer, unlike the typed
    // text in the next test.
    EXPECT_EQ(say("run the tests", 100),
              "Ui YouCaption \"run the tests\" stable=13 final\n"
              "Log debug not connected; utterance dropped: run the tests\n"
              "Ui Toast t1 amber alert \"Not connected\" \"Kiro isn't running.\"\n"
              "Ui Mic live\n");
    EXPECT_EQ(s.listen.state(), ListenState::Listening);
    EXPECT_EQ(s.listen.user_speech(), std::nullopt);
    EXPECT_TRUE(s.track.followups().empty());
}

// The notice says what the agent is doing, never "isn't running" while it restarts; typed text the
// page sent before it learnt that the agent went away goes back to the composer. (While it starts,
// what is typed waits for it.)
TEST_F(DispatchTest, ADroppedPromptSaysWhereTheAgentIs) {
    const struct {
        EnginePhase phase;
        const char* text;
    } cases[] = {{EnginePhase::None, "Kiro isn't running."},
                 {EnginePhase::Offline, "Kiro isn't running."},
                 {EnginePhase::Restarting, "Kiro is restarting."}};
    // All cases share one engine, whose toast ids keep rising, so the expected id is counted
    // along: t1, t2, t3.
    int n = 0;
    for (const auto& c : cases) {
        given(engine).phase(c.phase);
        tick(5);
        engine.dispatch_utterance("fix it", true, 10);
        EXPECT_EQ(tick(10),
                  "Log debug not connected; utterance dropped: fix it\n"
                  "Ui ComposerDraft \"fix it\"\n"
                  "Ui Toast t" +
                      std::to_string(++n) + " amber alert \"Not connected\" \"" + c.text +
                      " Your text is back in the composer.\"\n")
            << phase_name(c.phase);
    }
}

// The agent gets the trimmed text, but the transcript keeps the outer spaces as typed. Angle
// brackets survive in both, while spoken text loses them.
TEST_F(DispatchTest, TypedPromptIsSentTrimmedAndShownAsTyped) {
    connect();
    engine.dispatch_utterance("  fix <it>  ", true, 50);
    EXPECT_EQ(tick(50),
              "SendPrompt typed \"fix <it>\"\n"
              "Ui TranscriptAppend {\"t\":\"you\",\"id\":\"y1\",\"text\":\"  fix <it>  "
              "\",\"via\":\"typed\",\"at\":50}\n"
              "ArmTimer 0 at 8050\n"
              "ArmTimer 1 at 60050\n"
              "Ui Phase sent\n");
    EXPECT_EQ(s.track.pending_prompt_kind(), mrm::types::agent::PromptKind::Typed);
    EXPECT_EQ(s.track.voice_prompt_count(), 0u);
    given(engine).phase(EnginePhase::Idle);
    // With this setting a typed prompt also gets the voice prefix, though it still goes out as
    // typed.
    given(engine).typed_wants_say(true);
    engine.dispatch_utterance("fix it", true, 60);
    EXPECT_NE(tick(60).find("SendPrompt typed \"[voice] fix it\"\n"), std::string::npos);
}

TEST_F(DispatchTest, DecorationFollowsTheVoiceRuleTheConnectorAndQuietTurns) {
    given(engine).voice_rule(false);
    connect();
    // Returns the text of one spoken prompt. The phase goes back to Idle first, or the second call
    // would find the agent busy and send no prompt. SendPrompt must be the first action, otherwise
    // std::get throws.
    auto prompt_of = [&](std::uint64_t now) {
        given(engine).phase(EnginePhase::Idle);
        engine.dispatch_utterance("how are you", false, now);
        const auto out = engine.handle(eng::Tick{}, now);
        return std::get<eng::act::SendPrompt>(out.at(0)).text;
    };
    EXPECT_NE(prompt_of(10).find("(murmel voice mode:"), std::string::npos);  // no rule, first prompt
    // The first prompt already carried the long explanation of voice mode, so the second makes do
    // with the short instruction.
    EXPECT_NE(prompt_of(20).find("(voice: conversational reply inside <say>\u2026</say>"), std::string::npos);
    given(engine).quiet_turns(2);  // the agent keeps skipping its spoken line
    EXPECT_NE(prompt_of(30).find("(murmel voice mode:"), std::string::npos);
    // Clears the reason for the long form, so that the next results depend on the kind of
    // connector.
    given(engine).quiet_turns(0);
    given(engine).connector_kind(ConnectorKind::KiroMrm);
    EXPECT_EQ(prompt_of(40),
              "[voice] how are you (voice: conversational reply inside <say>...</say>, plain words)");
    // This connector gets the long form even though it is the fifth prompt and no quiet turns are
    // counted.
    given(engine).connector_kind(ConnectorKind::KiroIdeHook);
    EXPECT_NE(prompt_of(50).find("(murmel voice mode:"), std::string::npos);
    EXPECT_EQ(s.track.voice_prompt_count(), 5u);
}

TEST_F(DispatchTest, LongSpokenPromptIsShownAndSentCut) {
    connect();
    engine.dispatch_utterance(std::string(2500, 'x'), false, 10);
    const auto out = engine.handle(eng::Tick{}, 10);
    const auto& sent = std::get<eng::act::SendPrompt>(out.at(0)).text;
    // The 8 is the length of "[voice] " and the 2 the blank line after the text. The limit of 2000
    // therefore applies to the user's words, not to the decorated prompt.
    EXPECT_EQ(sent.substr(0, 8 + 2000 + 2), "[voice] " + std::string(2000, 'x') + "\n\n");
    const auto& item = std::get<eng::upd::TranscriptAppend>(std::get<eng::act::Ui>(out.at(1)).update).item;
    EXPECT_EQ(std::get<ui::item::You>(item).text, std::string(2000, 'x'));
}

// Toasts and transcript entries draw their numbers from one counter: the prompt is y1, the toast
// t2 and the system line s3. Utterances are counted apart, so the spoken question is u1.
TEST_F(DispatchTest, QuietAgentNotices) {
    connect();
    engine.dispatch_utterance("fix the build", false, 1000);
    tick(1000);
    // Eight seconds without an event: the slow-start notice, once.
    EXPECT_EQ(tick(9000),
              "Ui Toast t2 brand clock \"Taking a moment\" \"Kiro hasn't answered yet.\"\n"
              "Log debug Kiro: no event 8000 ms after the prompt\n");
    EXPECT_TRUE(s.track.slow_notice_given());
    // Arms the timer a second time to show that it is the flag that silences it, not the lack of a
    // timer.
    engine.arm_timer(eng::TimerKind::SlowAnswer, 9500);
    EXPECT_EQ(tick(9500), "ArmTimer 0 at 9500\n");  // fires at once, says nothing again
    // A minute: the offer to cancel, as a pending question.
    given(engine).phase(EnginePhase::Working);
    // The question stays open for 20 s, until 81000. Its timer is due one millisecond later, when
    // the deadline has certainly passed.
    EXPECT_EQ(tick(61000),
              "Ui TranscriptAppend {\"t\":\"sys\",\"id\":\"s3\",\"icon\":\"alert\",\"text\":\"Kiro has been "
              "quiet for a "
              "minute\",\"key\":null,\"at\":61000}\n"
              "Speak u1 Urgent \"Kiro has been quiet for a minute. Want me to cancel?\" last\n"
              "Ui WispCaption u1 \"Kiro has been quiet for a minute. Want me to cancel?\"\n"
              "ArmTimer 9 at 81001\n"
              "Ui Phase speaking\n");
    // An assertion that ends the test, because the next lines read the optional's value.
    ASSERT_TRUE(s.track.pending_question());
    EXPECT_EQ(s.track.pending_question()->kind, eng::PendingQuestion::Kind::Cancel);
    EXPECT_EQ(s.track.pending_question()->deadline_ms, 81000u);
}

TEST_F(DispatchTest, QuietNoticesOnlyWhileTheAgentIsAtWork) {
    connect();
    engine.arm_timer(eng::TimerKind::SlowAnswer, 10);
    engine.arm_timer(eng::TimerKind::QuietAgent, 10);
    // Collects the announcements of the two timers, so that the empty output at 10 speaks for the
    // firing alone.
    tick(5);
    EXPECT_EQ(tick(10), "");  // idle: neither fires
    EXPECT_FALSE(s.track.slow_notice_given());
    EXPECT_FALSE(s.track.pending_question());
}

TEST_F(DispatchTest, SendingAPromptForgetsThePreviousCancelAndNudges) {
    connect();
    // Leftovers of an earlier turn: a confirmed cancel, two nudges and a slow notice. None of them
    // may carry over to the new prompt.
    given(engine).cancel_requested(5, true, "Okay, I stopped Kiro.");
    given(engine).nudges(2);
    given(engine).slow_notice_given(true);
    engine.arm_timer(eng::TimerKind::SlowAnswer, 8010);  // already at the new due time: not announced again
    tick(1);
    engine.dispatch_utterance("go on", false, 10);
    // The prompt at 10 wants the timer at 8010, where it already stands. Setting a timer to its
    // present due time produces no action.
    EXPECT_EQ(tick(10).find("ArmTimer 0"), std::string::npos);
    EXPECT_FALSE(s.track.cancel_requested());
    EXPECT_FALSE(s.track.cancel_pending());
    EXPECT_EQ(s.track.cancel_requested_at_ms(), 0u);
    EXPECT_EQ(s.track.cancel_confirmation(), std::nullopt);
    EXPECT_EQ(s.track.nudge().count, 0u);
    EXPECT_FALSE(s.track.slow_notice_given());
    EXPECT_EQ(s.out.timers().at(eng::TimerKind::QuietAgent), 60010u);
}

TEST_F(DispatchTest, ProgressNudgesWhileTheAgentWorksSilently) {
    connect();
    given(engine).verbosity(st::Verbosity::Milestones);
    given(engine).turn("turn-1");
    given(engine).turn_started_at(1000);
    busy(EnginePhase::Working);
    // The first nudge is due 45 s after the start of the turn: 1000 + 45000 = 46000.
    engine.rearm_nudge();
    EXPECT_EQ(tick(2), "ArmTimer 10 at 46000\n");
    // The first nudge, then the next one 90 s after it.
    EXPECT_EQ(tick(46000),
              "Speak u1 Progress \"Still working on it.\" last\n"
              "Ui WispCaption u1 \"Still working on it.\"\n"
              "ArmTimer 10 at 136000\n");
    EXPECT_EQ(s.track.nudge().count, 1u);
    EXPECT_EQ(s.track.nudge().last_progress_ms, 46000u);
    // While the persona speaks nothing is said, but the nudge is re-armed.
    given(engine).nudge_last_progress(100000);
    // Progress was last noted at 100000, only 36 s before this tick. The next nudge is therefore
    // due 90 s after that moment, at 190000, and the count stays at 1.
    EXPECT_EQ(tick(136000), "ArmTimer 10 at 190000\n");
    EXPECT_EQ(s.track.nudge().count, 1u);
}

TEST_F(DispatchTest, NudgesStopAtTheirMaximumAndOutsideWork) {
    connect();
    given(engine).verbosity(st::Verbosity::Chatty);
    given(engine).turn("turn-1");
    busy(EnginePhase::Working);
    // Three nudges are the limit, so rearm_nudge sets no timer at all.
    given(engine).nudges(3);
    engine.rearm_nudge();
    EXPECT_EQ(tick(5), "");  // the maximum is reached
    EXPECT_FALSE(s.out.timers().contains(eng::TimerKind::Nudge));
    // Quiet verbosity: the line is counted but not spoken.
    given(engine).nudges(0);
    given(engine).verbosity(st::Verbosity::Quiet);
    engine.arm_timer(eng::TimerKind::Nudge, 20);
    // A tick before the due time collects the arming, so the empty output at 20 shows that the
    // nudge itself said nothing.
    tick(15);
    EXPECT_EQ(tick(20), "");  // and not re-armed
    EXPECT_EQ(s.track.nudge().count, 1u);
    // No turn: nothing at all.
    given(engine).no_turn();
    // The timer is armed by hand to fire without a turn; the count staying at 1 shows that it had
    // no effect.
    engine.arm_timer(eng::TimerKind::Nudge, 30);
    tick(25);
    EXPECT_EQ(tick(30), "");
    EXPECT_EQ(s.track.nudge().count, 1u);
}

TEST_F(DispatchTest, FinalTranscriptRoutesEchoAndBackchannelBeforeAPrompt) {
    connect();
    busy(EnginePhase::Working);
    const auto id = engine.speak(eng::UttKind::Reply, "All tests passed.", {}, 100);
    // From here the engine knows the reply is playing, which is the condition for both kinds of
    // dropping tested below.
    step(eng::TtsEvent{eng::tts::Started{*id}}, 200);
    // The persona's own words coming back are dropped and the caption cleared.
    const std::string echo = say("all tests passed", 700);
    EXPECT_NE(echo.find("Log debug self-echo dropped: all tests passed\nUi YouCaption \"\" stable=0 final\n"),
              std::string::npos)
        << echo;
    // An acknowledgement while the persona speaks is no prompt either.
    const std::string murmur = say("uh huh", 900);
    EXPECT_NE(murmur.find("Log debug backchannel while speaking dropped: uh huh\n"), std::string::npos)
        << murmur;
    // In the Working phase an ordinary utterance would be sent on or queued, so neither trace may
    // appear for these two.
    for (const auto& out : {echo, murmur}) {
        EXPECT_EQ(out.find("SendFollowUp"), std::string::npos);
        EXPECT_EQ(out.find("Queued"), std::string::npos);
    }
    EXPECT_TRUE(s.track.followups().empty());
    EXPECT_EQ(s.listen.state(), ListenState::Listening);
}

TEST_F(DispatchTest, OpenPermissionRequestTakesTheSpokenAnswer) {
    connect();
    busy(EnginePhase::Working);
    mrm::types::permission::PermissionRequest req;
    req.request_id = "p1";
    req.title = "Run";
    req.command = "npm test";
    req.cwd = "/repo";
    req.options = {{"a1", "Allow", mrm::types::permission::PermOptionKind::AllowOnce},
                   {"r1", "Reject", mrm::types::permission::PermOptionKind::RejectOnce}};
    // Hands the request to the desk directly and applies the effects it returns. The tick then
    // collects the output of asking, so that the answer can be looked at by itself.
    engine.apply_desk_effects(
        given(engine).desk().on_request(mrm::types::ids::PermKey{"p1"}, req, nullptr, 100), 100);
    tick(100);
    // The open request comes before the usual handling of a busy agent: "yes" answers it and
    // leaves the desk empty instead of becoming a follow-up.
    const std::string out = say("yes", 500);
    EXPECT_NE(out.find("AnswerPermission p1"), std::string::npos) << out;
    EXPECT_EQ(out.find("SendFollowUp"), std::string::npos) << out;
    EXPECT_EQ(out.find("Queued"), std::string::npos) << out;
    EXPECT_TRUE(s.desk.empty());
}

TEST_F(DispatchTest, PendingQuestionIsClearedByTheNextUtterance) {
    connect();
    given(engine).pending_question(eng::PendingQuestion{eng::PendingQuestion::Kind::KeepGoing, 1000});
    // No event falls between 1001 and the utterance at 2000, so the timer is still set when the
    // utterance arrives and has to be cancelled by it.
    engine.arm_timer(eng::TimerKind::PendingQuestion, 1001);
    tick(1);
    // Past its deadline the utterance is a plain prompt.
    const std::string late = say("what about the docs", 2000);
    EXPECT_NE(late.find("CancelTimer 9\n"), std::string::npos) << late;
    EXPECT_NE(late.find("SendPrompt voice \"[voice] what about the docs"), std::string::npos) << late;
    EXPECT_FALSE(s.track.pending_question());
}

// The agent asked whether to keep going and the user typed something else instead: that prompt
// settles the question, so a "yes" said while its turn runs goes to the agent, not to the question.
TEST_F(DispatchTest, ATypedPromptSettlesTheKeepGoingQuestion) {
    connect();
    // The deadline lies far beyond both inputs, at 1000 and 3000, so the question can only be
    // settled by the typed prompt and not by running out of time.
    given(engine).pending_question(eng::PendingQuestion{eng::PendingQuestion::Kind::KeepGoing, 20000});
    engine.arm_timer(eng::TimerKind::PendingQuestion, 20001);
    tick(1);
    const std::string typed =
        step(eng::UiCommand{mrm::types::ui::cmd::TypedPrompt{"update the docs instead"}}, 1000);
    EXPECT_NE(typed.find("SendPrompt typed"), std::string::npos) << typed;
    EXPECT_NE(typed.find("CancelTimer 9\n"), std::string::npos) << typed;
    EXPECT_FALSE(s.track.pending_question());
    const std::string yes = say("yes", 3000);
    // Steering is not set up here, so either way of reaching the agent counts.
    EXPECT_TRUE(yes.find("SendFollowUp") != std::string::npos || yes.find("Queued") != std::string::npos)
        << yes;
}

TEST_F(DispatchTest, AnswersToAPendingQuestionDoWhatItOffered) {
    using Kind = eng::PendingQuestion::Kind;
    struct Case {
        Kind kind;
        EnginePhase phase;
        std::string heard;
        std::string action;  // the line the answer gives; empty: none of the three
        EnginePhase after;
    } cases[] = {
        {Kind::KeepGoing, EnginePhase::Idle, "yes please", "SendPrompt voice \"[voice] keep going",
         EnginePhase::Sent},
        {Kind::KeepGoing, EnginePhase::Working, "yes", "", EnginePhase::Working},  // it already goes on
        {Kind::Restart, EnginePhase::Offline, "yeah", "RestartAgent", EnginePhase::Restarting},
        {Kind::Cancel, EnginePhase::Working, "yes", "CancelTurn", EnginePhase::Stopping},
        {Kind::Cancel, EnginePhase::Working, "no", "", EnginePhase::Working},
        {Kind::Restart, EnginePhase::Offline, "nope", "", EnginePhase::Offline},
    };
    for (const auto& c : cases) {
        // Each case has its own engine, so a question or phase left by one answer cannot affect
        // the next.
        Engine e{mrm::types::settings::Settings{}};
        const auto& st = e.state();
        given(e).has_connected(true);
        given(e).listening(ListenState::Listening);
        given(e).phase(c.phase);
        // Working implies a turn in progress, so the state is given one that can be cancelled.
        if (c.phase == EnginePhase::Working) given(e).turn("t1");
        // The answer comes at 1000, well before the deadline at 5000, so it counts as a reply to
        // the question.
        given(e).pending_question(eng::PendingQuestion{c.kind, 5000});
        e.arm_timer(eng::TimerKind::PendingQuestion, 5001);
        e.handle(eng::Tick{}, 0);
        const std::string out =
            eng::dump(e.handle(eng::SttEvent{eng::stt::EndOfTurn{c.heard, 0.9f, 0}}, 1000));
        const std::string what = c.heard + " to question " + std::to_string(static_cast<int>(c.kind));
        // Each of the three actions must appear exactly when the case expects it. A "no", or a
        // "yes" to something already going on, must therefore produce none of them.
        for (std::string_view line : {"SendPrompt", "RestartAgent", "CancelTurn"})
            EXPECT_EQ(out.find(line) != std::string::npos, !c.action.empty() && c.action.starts_with(line))
                << what << ": " << line << "\n"
                << out;
        // Compares the whole expected text, not just the kind of action: "yes please" has to be
        // sent as "keep going", not in the user's own words.
        if (!c.action.empty()) {
            EXPECT_NE(out.find(c.action), std::string::npos) << what << "\n" << out;
        }
        // Yes and no both close the question: its timer is cancelled, nothing stays pending and
        // the engine listens again.
        EXPECT_NE(out.find("CancelTimer 9\n"), std::string::npos) << what << "\n" << out;
        EXPECT_EQ(st.out.phase(), c.after) << what;
        EXPECT_FALSE(st.track.pending_question()) << what;
        EXPECT_EQ(st.listen.state(), ListenState::Listening) << what;
    }
}
