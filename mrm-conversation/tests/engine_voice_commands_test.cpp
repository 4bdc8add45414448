/*
 * Drives the conversation engine through spoken commands and microphone switches, and checks both
 * its state and the text transcript of what it asks the outside world to do. A test first forces a
 * starting situation with `given`, then issues a command, then sends a `Tick`. The tick's result,
 * rendered by `dump`, carries the actions gathered since the previous one, so each setup needs its
 * own tick if its output is not to appear in the step under test. Times are plain millisecond
 * numbers passed in by hand, so deadlines can be checked exactly. Utterance ids count up within
 * one engine, which makes the expected `u1`, `u2` depend on what was spoken earlier in the same
 * test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "engine_given.hpp"
#include "mrm/conv/engine/dump.hpp"
#include "mrm/conv/engine/engine.hpp"

namespace eng = mrm::conv::engine;
using eng::EnginePhase;
using eng::ListenState;
using ::testing::HasSubstr;
using ::testing::Not;

using mrm::conv::engine::testing::given;

namespace {

// Whether every expected line occurs in the transcript, in this order
// (other parts' lines may stand between them).
::testing::AssertionResult in_order(const std::string& dump, std::initializer_list<std::string_view> lines) {
    std::size_t pos = 0;
    for (auto line : lines) {
        // The appended newline ties a match to the end of a transcript line, so "CancelTimer 8"
        // does not match "CancelTimer 80". The start is not tied: an expected text may be just the
        // tail of a longer line.
        const auto at = dump.find(std::string(line) + "\n", pos);
        if (at == std::string::npos)
            return ::testing::AssertionFailure() << "missing or out of order: " << line << "\nin:\n" << dump;
        // The search resumes on the matched line's newline. "CancelTurn" found at 0 gives 10, so a
        // line that follows directly is still found, while the same line listed twice must occur
        // twice.
        pos = at + line.size();
    }
    return ::testing::AssertionSuccess();
}

// Gives each test an engine that has connected before, is idle, and is just finishing an
// utterance, the moment at which a recognised text would arrive.
struct VoiceCommandEngine : ::testing::Test {
    eng::Engine engine{mrm::types::settings::Settings{}};
    // A live view of the engine's state, so checks after a step see the new values. It must stay
    // declared after `engine`, because members are initialised in declaration order.
    const eng::EngineState& st = engine.state();

    void SetUp() override {
        given(engine).phase(EnginePhase::Idle);
        given(engine).listening(ListenState::Finishing);
        given(engine).has_connected(true);
        // Not numbered
        engine.handle(eng::Tick{}, 0);
    }
    // No tick follows here, so the output caused by the forced phase shows up in the next
    // transcript. Tests that use this therefore look for lines in order and do not compare whole
    // dumps.
    void working() {
        given(engine).phase(EnginePhase::Working);
        given(engine).turn("t1");
    }
    // The persona finishes whatever it is saying.
    void played(std::uint64_t now) {
        // With nothing playing there is no utterance to finish, and only the tick runs. Otherwise
        // the queue's answer has to be applied to the engine by hand, since the playback event is
        // bypassed. The tick then drains the output, so it does not leak into the next `say`.
        if (const auto* cur = st.queue.current())
            engine.apply_queue_effects(given(engine).queue().on_playback_finished(cur->id, now), now);
        engine.handle(eng::Tick{}, now);
    }
    // The transcript of one recognised (or not) utterance.
    std::string say(std::string_view text, std::uint64_t now, bool expect_command = true) {
        // The return value tells whether the text was taken as a command. What the command does is
        // seen only in the following tick's transcript.
        EXPECT_EQ(engine.try_voice_command(text, 0.9f, now), expect_command) << text;
        return eng::dump(engine.handle(eng::Tick{}, now));
    }
};

}  // namespace

TEST_F(VoiceCommandEngine, StopWithARestWhileWorkingQueuesTheRestForTheCancelledTurn) {
    working();
    // The log line shows the text in lower case and without its comma, so the command is matched
    // on a normalised form.
    const auto out = say("Stop, and then run the tests", 100);
    EXPECT_TRUE(in_order(
        out, {"Log debug voice command: Stop (stop and then run the tests)",
              "Ui Toast t1 brand mic \"Heard\" \"Heard: stop and then run the tests\"", "CancelTurn"}));
    // The rest must not go out beside the cancel. It is held as the single follow-up, flagged to
    // run after the cancelled turn.
    EXPECT_THAT(out, Not(HasSubstr("SendPrompt")));
    ASSERT_EQ(st.track.followups().size(), 1u);
    EXPECT_TRUE(st.track.followup_after_cancel());
    EXPECT_EQ(st.listen.state(), ListenState::Listening);  // the utterance is finished

    // While idle the rest goes out at once as a spoken prompt.
    eng::Engine idle{mrm::types::settings::Settings{}};
    given(idle).phase(EnginePhase::Idle);
    ASSERT_TRUE(idle.try_voice_command("Stop, and then run the tests", 0.9f, 100));
    EXPECT_THAT(eng::dump(idle.handle(eng::Tick{}, 100)), HasSubstr("SendPrompt voice"));

    // A command word has to be there: an ordinary request is refused, which leaves the caller to
    // treat it as a prompt.
    EXPECT_FALSE(engine.try_voice_command("please run the tests", 0.9f, 200));
}

TEST_F(VoiceCommandEngine, StopAndDisconnectTreatEveryPhaseOfATurnAsBusy) {
    for (auto phase : {EnginePhase::Sent, EnginePhase::Thinking, EnginePhase::Working,
                       EnginePhase::AwaitingClick, EnginePhase::AwaitingAnswer}) {
        // A fresh engine for each phase, because "stop" leaves the previous one in `Stopping`.
        eng::Engine e{mrm::types::settings::Settings{}};
        given(e).phase(phase);
        given(e).turn("t1");
        e.handle(eng::Tick{}, 0);
        EXPECT_TRUE(e.command_context().busy) << eng::phase_name(phase);
        ASSERT_TRUE(e.try_voice_command("stop", 0.9f, 10));
        const auto out = eng::dump(e.handle(eng::Tick{}, 10));
        EXPECT_THAT(out, HasSubstr("CancelTurn\n")) << eng::phase_name(phase);
        EXPECT_EQ(e.state().out.phase(), EnginePhase::Stopping) << eng::phase_name(phase);
    }
    for (auto phase : {EnginePhase::Idle, EnginePhase::Offline, EnginePhase::None}) {
        // Only the phase is changed here and no command is given, so the fixture's one engine can
        // serve all three.
        given(engine).phase(phase);
        EXPECT_FALSE(engine.command_context().busy) << eng::phase_name(phase);
    }
}

TEST_F(VoiceCommandEngine, MuteCutsTheSpeechButStillSaysWhy) {
    engine.speak(eng::UttKind::Reply, "Here is a long reply.", {}, 10);
    engine.handle(eng::Tick{}, 10);
    // Muting applies to replies, yet its own confirmation is still spoken: u1 is cut first, then
    // u2 goes out as urgent.
    const auto out = say("mute", 100);
    EXPECT_TRUE(
        in_order(out, {"CutSpeech u1", "Speak u2 Urgent \"Muted. I'll show replies on screen.\" last"}));
    EXPECT_TRUE(st.queue.muted());
    // Ends u2, so that the answer to "unmute" can start in the very next transcript instead of
    // waiting behind it.
    played(150);
    const auto back = say("unmute", 200);
    EXPECT_FALSE(st.queue.muted());
    EXPECT_THAT(back, HasSubstr("Speak u3 Urgent \"I'm back.\" last"));
}

// The key is said as Settings shows it, not by its stored name ("Hold RightCtrl to talk.").
TEST(VoiceCommandKeyName, PushToTalkNamesTheKeyByItsLabel) {
    mrm::types::settings::Settings settings;
    settings.input.ptt_key = "RightCtrl";
    eng::EngineTimings timings;
    // The label comes from a function handed in with the timings. The "?" for any other id makes
    // the test fail visibly if the engine asks for the wrong key.
    timings.ptt_key_label = [](std::optional<std::string_view> id) {
        return id == "RightCtrl" ? std::string("Right Ctrl") : std::string("?");
    };
    eng::Engine engine{settings, timings};
    given(engine).phase(EnginePhase::Idle);
    given(engine).listening(ListenState::Finishing);
    given(engine).has_connected(true);
    engine.handle(eng::Tick{}, 0);
    EXPECT_TRUE(engine.try_voice_command("push to talk", 0.9f, 100));
    EXPECT_THAT(eng::dump(engine.handle(eng::Tick{}, 100)),
                HasSubstr("\"Push-to-talk on. Hold Right Ctrl to talk.\""));
}

TEST_F(VoiceCommandEngine, RepeatModesAndVerbosity) {
    EXPECT_THAT(say("repeat", 100), HasSubstr("Speak u1 Urgent \"I haven't said anything yet.\" last"));
    played(150);
    // Puts a reply in place without speaking one. The repeat then comes back as a `Reply`, unlike
    // the urgent apology given when there was nothing to repeat.
    given(engine).saved_reply("All tests pass.");
    EXPECT_THAT(say("say that again", 200), HasSubstr("Speak u2 Reply \"All tests pass.\""));
    played(250);
    const auto ptt = say("push to talk", 300);
    EXPECT_EQ(st.listen.input_mode(), mrm::types::ui::InputMode::Ptt);
    EXPECT_EQ(st.listen.state(), ListenState::PttIdle);
    // No key is set in these default settings, so the sentence falls back to "Right Alt".
    EXPECT_TRUE(in_order(ptt, {"Speak u3 Urgent \"Push-to-talk on. Hold Right Alt to talk.\" last"}));
    EXPECT_THAT(ptt, HasSubstr("ptt=true"));
    played(350);
    EXPECT_THAT(say("chatty mode", 400), HasSubstr("Speak u4 Urgent \"I'll narrate as we go.\" last"));
    EXPECT_EQ(st.settings.narration.verbosity, mrm::types::settings::Verbosity::Chatty);
}

TEST_F(VoiceCommandEngine, MicrophoneMuteAndUnmute) {
    given(engine).listening(ListenState::Hearing);
    // A start of speech is planted so that muting can be seen to clear it; otherwise the check for
    // `nullopt` would prove nothing.
    given(engine).user_speech(5);
    engine.mute_microphone(100);
    EXPECT_EQ(st.listen.state(), ListenState::Muted);
    EXPECT_EQ(st.listen.user_speech(), std::nullopt);
    // Closing shuts the recogniser's gate before the microphone goes off, and unmuting opens them
    // in the reverse order.
    EXPECT_TRUE(
        in_order(eng::dump(engine.handle(eng::Tick{}, 100)), {"SetListening off", "SetMicActive off"}));
    engine.mute_microphone(110);  // already muted: nothing
    engine.unmute_microphone(120);
    EXPECT_EQ(st.listen.state(), ListenState::Listening);
    EXPECT_TRUE(in_order(eng::dump(engine.handle(eng::Tick{}, 120)), {"SetMicActive on", "SetListening on"}));

    // Push-to-talk keeps the recogniser's gate shut after unmuting.
    given(engine).input_mode(mrm::types::ui::InputMode::Ptt);
    engine.mute_microphone(130);
    engine.unmute_microphone(140);
    EXPECT_EQ(st.listen.state(), ListenState::PttIdle);
    EXPECT_THAT(eng::dump(engine.handle(eng::Tick{}, 140)), HasSubstr("SetMicActive on\nSetListening off\n"));
}

// Unmuting from every state, with recognition up and down: with it down the voice is tried again
// in the state the microphone is in, and the recogniser's gate follows that state (shut while
// paused for another program, while typing, with the push-to-talk key up).
TEST(VoiceCommandUnmute, TheGateFollowsTheListeningState) {
    using mrm::types::ui::InputMode;
    // One row: the state and mode before unmuting, whether recognition is down, and the state and
    // microphone lines expected after it.
    struct Case {
        ListenState from;
        InputMode mode;
        bool down;
        ListenState to;
        const char* actions;  // the microphone's lines of the answer
    };
    const auto H = InputMode::Handsfree;
    const auto P = InputMode::Ptt;
    const char* retry_open = "SetMicActive on\nSetListening on\n";
    const char* retry_shut = "SetMicActive on\nSetListening off\n";
    // With recognition up, only a muted microphone gives any output. With it down, every listed
    // state but `Off` asks for the voice again, and only the gate differs: `Paused` expects
    // "SetListening off", `Hearing` expects "SetListening on". Apart from `Muted`, the state
    // itself stays as it was.
    for (const auto& c : {
             Case{ListenState::Muted, H, false, ListenState::Listening, retry_open},
             Case{ListenState::Muted, P, false, ListenState::PttIdle, retry_shut},
             Case{ListenState::Listening, H, false, ListenState::Listening, ""},
             Case{ListenState::Paused, H, false, ListenState::Paused, ""},
             Case{ListenState::Typing, H, false, ListenState::Typing, ""},
             Case{ListenState::PttHeld, P, false, ListenState::PttHeld, ""},
             Case{ListenState::Off, H, true, ListenState::Off, ""},
             Case{ListenState::Muted, H, true, ListenState::Listening, retry_open},
             Case{ListenState::Muted, P, true, ListenState::PttIdle, retry_shut},
             Case{ListenState::Listening, H, true, ListenState::Listening, retry_open},
             Case{ListenState::Hearing, H, true, ListenState::Hearing, retry_open},
             Case{ListenState::Finishing, H, true, ListenState::Finishing, retry_open},
             Case{ListenState::Paused, H, true, ListenState::Paused, retry_shut},
             Case{ListenState::Typing, H, true, ListenState::Typing, retry_shut},
             Case{ListenState::PttIdle, P, true, ListenState::PttIdle, retry_shut},
             Case{ListenState::PttHeld, P, true, ListenState::PttHeld, retry_open},
         }) {
        SCOPED_TRACE(std::string(eng::listen_state_name(c.from)) + (c.mode == P ? " ptt" : "") +
                     (c.down ? ", recognition down" : ", recognition up"));
        eng::Engine engine{mrm::types::settings::Settings{}};
        // The `Off` row must not go through `connected`; it sets only the phase and mode and
        // leaves the listening state at its default.
        if (c.from == ListenState::Off)
            given(engine).phase(EnginePhase::Idle).input_mode(c.mode);
        else
            given(engine).connected(c.from, c.mode);
        given(engine).recognition_down(c.down);
        // Drains what the setup produced, so that the rows expecting an empty string see only the
        // effect of unmuting.
        engine.handle(eng::Tick{}, 0);
        engine.unmute_microphone(10);
        std::string mic;
        std::istringstream lines(eng::dump(engine.handle(eng::Tick{}, 10)));
        // Keeps just the two kinds of microphone line, in their order, so phase or caption lines
        // do not disturb the exact comparison.
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("SetMicActive") || line.starts_with("SetListening")) mic += line + "\n";
        EXPECT_EQ(mic, c.actions);
        EXPECT_EQ(engine.state().listen.state(), c.to);
    }
}

TEST_F(VoiceCommandEngine, DisconnectWhileWorkingAsksFirstThenSaysGoodbye) {
    working();
    // The first request only arms a confirmation: 1000 plus a window of 10000 gives the deadline
    // 11000. "hang up" at 5000 falls inside it and counts as the second request, though its words
    // differ.
    const auto ask = say("disconnect", 1000);
    EXPECT_TRUE(in_order(ask, {"Speak u1 Urgent \"Kiro's still working. Say disconnect again to end.\" last",
                               "ArmTimer 8 at 11000"}));
    // A waiting follow-up is added so that the later check shows disconnecting discards it.
    given(engine).followups().push_str("later");
    const auto bye = say("hang up", 5000);
    EXPECT_TRUE(
        in_order(bye, {"Speak u2 Urgent \"Talk soon! Everything's saved in the transcript.\" last",
                       "CancelTimer 8", "SetListening off", "SetMicActive off", "Close", "Ui Conn null"}));
    EXPECT_THAT(bye, Not(HasSubstr("CutSpeech u2")));  // the goodbye is heard
    EXPECT_THAT(bye, Not(HasSubstr("Permission")));    // no card to clear
    EXPECT_EQ(st.out.phase(), EnginePhase::None);
    EXPECT_EQ(st.listen.state(), ListenState::Off);
    EXPECT_FALSE(st.track.turn());
    EXPECT_TRUE(st.track.followups().empty());
    // The deadline must go together with its timer, or a later "disconnect" could be taken as
    // already confirmed.
    EXPECT_EQ(st.track.command_confirm_deadline(), std::nullopt);

    // From the window the speech is silenced first.
    eng::Engine ui{mrm::types::settings::Settings{}};
    // The tick after `speak` starts u1, so there is something to cut when the window disconnects.
    ui.speak(eng::UttKind::Reply, "Talking.", {}, 0);
    ui.handle(eng::Tick{}, 0);
    ui.disconnect(false, 10);
    EXPECT_TRUE(in_order(eng::dump(ui.handle(eng::Tick{}, 10)), {"CutSpeech u1", "Close"}));
}
