#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "engine_steps.hpp"

using eng::PttEvent;
using mrm::types::ui::InputMode;

namespace {

// The composer's words after these steps, as the page puts the drafts it is given there: each after
// what is there, and a turn's revised words in place of those it gave, unless the user has edited
// them (`edited`), when what they lack is added instead.
std::string composer_of(const std::string& dump, bool edited = false) {
    const std::string tag = "Ui ComposerDraft ";
    // A quoted text of the dump at `at` (plain words here: no escapes), and the position past it.
    const auto quoted = [&](std::size_t at) {
        const std::size_t end = dump.find('"', at + 1);
        return std::pair{dump.substr(at + 1, end - at - 1), end + 1};
    };
    struct Span {
        std::string draft;
        std::size_t at = 0, size = 0;
    };
    std::vector<Span> spans;
    std::string out;
    for (std::size_t at = dump.find(tag); at != std::string::npos; at = dump.find(tag, at + 1)) {
        auto [text, next] = quoted(at + tag.size());
        const std::string line = dump.substr(next, dump.find('\n', next) - next);
        std::string draft, revised;
        bool revises = false;
        if (line.starts_with(" draft ")) draft = line.substr(7, line.find(' ', 7) - 7);
        if (const auto r = line.find(" revised "); r != std::string::npos) {
            revised = quoted(next + r + 9).first;
            revises = true;
        }
        const auto span = std::ranges::find(spans, draft, &Span::draft);
        if (revises && !edited && span != spans.end()) {
            out.replace(span->at, span->size, revised);
            span->size = revised.size();
            continue;
        }
        if (text.empty()) continue;
        if (!out.empty()) out += ' ';
        if (!draft.empty() && !revises) spans.push_back({draft, out.size(), text.size()});
        out += text;
    }
    return out;
}

struct VoiceEventsTest : eng::testing::EngineSteps {
    eng::UttId say_line(std::string text, std::uint64_t now, UttKind kind = UttKind::Reply) {
        auto id = engine.speak(kind, text, {}, now);
        tick(now);
        return *id;
    }
};

}  // namespace

TEST_F(VoiceEventsTest, PushToTalkTurnSendsThePrompt) {
    connect(ListenState::PttIdle, InputMode::Ptt);
    EXPECT_EQ(step(PttEvent::Down, 100), "SetListening on\nUi Phase recording\nUi Mic ptt-hold\n");
    EXPECT_EQ(s.listen.user_speech(), 100u);
    EXPECT_TRUE(s.queue.hold());
    step(eng::SttEvent{eng::stt::Interim{"run the", {{"run"}, {"the"}}}}, 300);
    EXPECT_EQ(s.listen.user_speech(), 100u);  // the key press marked the speech
    EXPECT_EQ(step(PttEvent::Up, 800), "FinishPttTurn\n");
    // The turn's end shuts the gate the key opened: nothing said before the next press is heard.
    EXPECT_EQ(step(eng::SttEvent{eng::stt::EndOfTurn{"run the tests", 0.9f, 0}}, 900),
              "Ui YouCaption \"run the tests\" stable=13 final\n"
              "SetListening off\n"
              "SendPrompt voice \"[voice] run the tests\\n\\n(voice: end with one <say>3\u20136 sentence "
              "spoken summary "
              "of the outcome</say>, plain words only.)\"\n"
              "Ui TranscriptAppend {\"t\":\"you\",\"id\":\"y1\",\"text\":\"run the "
              "tests\",\"via\":\"voice\",\"at\":900}\n"
              "ArmTimer 0 at 8900\n"
              "ArmTimer 1 at 60900\n"
              "Ui Phase sent\n"
              "Ui Mic ptt-idle\n");
    EXPECT_EQ(s.listen.state(), ListenState::PttIdle);
    EXPECT_EQ(s.listen.user_speech(), std::nullopt);
    EXPECT_FALSE(s.queue.hold());
    EXPECT_TRUE(s.track.wants_summary());
}

TEST_F(VoiceEventsTest, PushToTalkCancelAndIgnoredKeys) {
    connect(ListenState::PttIdle, InputMode::Ptt);
    EXPECT_EQ(step(PttEvent::Up, 10), "");  // not held
    EXPECT_EQ(step(PttEvent::Cancelled, 10), "");
    step(PttEvent::Down, 20);
    EXPECT_EQ(step(PttEvent::Cancelled, 30),
              "SetListening off\nUi YouCaption \"\" stable=0 final\nUi Phase idle\nUi Mic ptt-idle\n");
    EXPECT_EQ(s.listen.state(), ListenState::PttIdle);
    EXPECT_EQ(s.listen.user_speech(), std::nullopt);
    EXPECT_FALSE(s.queue.hold());
    // Hold-to-talk works in hands-free mode too, and returns to listening.
    given(engine).input_mode(InputMode::Handsfree);
    given(engine).listening(ListenState::Listening);
    step(PttEvent::Down, 40);
    EXPECT_EQ(step(PttEvent::Cancelled, 50),
              "Ui YouCaption \"\" stable=0 final\nUi Phase listening\nUi Mic live\n");
    EXPECT_EQ(s.listen.state(), ListenState::Listening);
    // With the microphone off or muted every key event is only logged.
    given(engine).listening(ListenState::Muted);
    EXPECT_EQ(step(PttEvent::Down, 60), "Log debug ptt Down ignored: mic off\nUi Phase idle\nUi Mic muted\n");
    EXPECT_EQ(step(PttEvent::Cancelled, 70), "Log debug ptt Cancelled ignored: mic off\n");
}

TEST_F(VoiceEventsTest, PushToTalkFromTheComposerOpensTheMicrophone) {
    connect(ListenState::Typing);
    EXPECT_EQ(step(PttEvent::Down, 10),
              "SetListening on\nSetListening on\nUi Phase recording\nUi Mic ptt-hold\n");
}

TEST_F(VoiceEventsTest, PushToTalkInterruptsThePersona) {
    connect(ListenState::PttIdle, InputMode::Ptt);
    const auto id = say_line("Here is the whole story.", 10);
    step(eng::TtsEvent{eng::tts::Started{id}}, 20);
    const std::string out = step(PttEvent::Down, 30);
    EXPECT_NE(out.find("Log debug barge-in confirmed on UttId(1)\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CutSpeech u1\n"), std::string::npos) << out;
    EXPECT_LT(out.find("CutSpeech u1"), out.find("SetListening on"));
}

TEST_F(VoiceEventsTest, PlaybackMovesTheQueueOnlyForTheCurrentUtterance) {
    connect();
    const auto first = say_line("First line.", 10);
    const auto second = engine.speak(UttKind::Reply, "Second line.", {}, 11);
    tick(11);
    EXPECT_EQ(step(eng::TtsEvent{eng::tts::Started{first}}, 20), "");
    EXPECT_EQ(s.track.nudge().last_progress_ms, 20u);  // nudges count from the persona's last words
    // An utterance that is not the current one ends without starting another.
    EXPECT_EQ(step(eng::TtsEvent{eng::tts::Finished{eng::UttId{99}}}, 25), "");
    EXPECT_EQ(step(eng::TtsEvent{eng::tts::Interrupted{std::nullopt, first}}, 30),
              "Speak u2 Reply \"Second line.\" last\nUi WispCaption u2 \"Second line.\"\n"
              "ArmTimer 5 at 430\n");  // the detector's quiet tail after the first line
    EXPECT_FALSE(s.out.caption_texts().contains(first));
    // A failed synthesis ends its utterance like a finished one.
    EXPECT_EQ(step(eng::TtsEvent{eng::tts::Error{"voice gone", std::nullopt, true}}, 40),
              "Log debug tts error (fatal=true): voice gone\nUi Phase listening\n");
    EXPECT_EQ(s.queue.current(), nullptr);
    EXPECT_FALSE(s.out.caption_texts().contains(*second));
    // Nothing plays and none is named: only the log line.
    EXPECT_EQ(step(eng::TtsEvent{eng::tts::Error{"again", std::nullopt, false}}, 50),
              "Log debug tts error (fatal=false): again\n");
}

TEST_F(VoiceEventsTest, VoiceActivityWithAClosedMicrophoneResumesPlayback) {
    connect(ListenState::Typing);
    const auto id = say_line("Reading it out.", 10);
    step(eng::TtsEvent{eng::tts::Started{id}}, 20);
    EXPECT_EQ(step(eng::MicEvent{eng::mic::VoiceActivity{25, 0.9f}}, 30), "ResumeSpeech\n");
    given(engine).empty_queue();
    EXPECT_EQ(step(eng::MicEvent{eng::mic::VoiceActivity{35, 0.9f}}, 40).find("ResumeSpeech"),
              std::string::npos);
}

TEST_F(VoiceEventsTest, LegacyBargeInPausesThenConfirmsOnAWord) {
    given(engine).barge_min_words(0);
    connect();
    const auto id = say_line("A long explanation of the change.", 10);
    step(eng::TtsEvent{eng::tts::Started{id}}, 20);
    // Both gates of a pause on sound are logged: the onset's probability against the class
    // threshold, and the listening state.
    EXPECT_EQ(
        step(eng::MicEvent{eng::mic::VoiceActivity{100, 0.95f}}, 100),
        "Log debug voice onset while speaking: probability 0.95 against 0.85 (class 1), listening Listening\n"
        "PauseSpeech\nArmTimer 3 at 700\nArmTimer 4 at 1300\nUi Phase listening\n");
    EXPECT_EQ(s.out.speaker_state(), eng::SpeakerState::PausedForUser);
    const std::string out =
        step(eng::SttEvent{eng::stt::Interim{"actually no", {{"actually"}, {"no"}}}}, 300);
    EXPECT_NE(out.find("Log debug barge-in confirmed on UttId(1)\nCutSpeech u1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("ResumeSpeech\n"), std::string::npos) << out;
    EXPECT_NE(out.find("CancelTimer 3\n"), std::string::npos) << out;
    EXPECT_NE(s.out.speaker_state(), eng::SpeakerState::PausedForUser);
}

TEST_F(VoiceEventsTest, PauseThenResumeLeavesTheSpeakerSilent) {
    connect();
    engine.apply_barge_actions(std::vector<eng::BargeAction>{eng::barge::Pause{}, eng::barge::Resume{}}, 10);
    EXPECT_EQ(s.out.speaker_state(), eng::SpeakerState::Silent);
    EXPECT_EQ(tick(10), "PauseSpeech\nResumeSpeech\n");
}

// The pause is another program's, not the user's typing: the phase's line says so for as long as it
// lasts, so the windows never read "you're typing". Its two toasts share the microphone's one toast,
// the newer replacing the older (and "No microphone" / "Microphone back"), so none outlives its state.
TEST_F(VoiceEventsTest, AnotherProgramTakingTheMicrophonePausesListening) {
    connect();
    step(eng::SttEvent{eng::stt::StartOfTurn{5}}, 5);
    EXPECT_EQ(
        step(eng::MicEvent{eng::mic::MicInUse{"Zoom", true}}, 10),
        "Ui YouCaption \"\" stable=0 final\n"  // the turn under way ends with it, nothing heard yet
        "SetListening off\n"
        "Ui Toast audio-mic amber mic \"Listening paused\" \"Zoom is using the microphone. I'll resume when "
        "it's done.\"\n"
        "Ui Phase idle \"another app is using the microphone\"\nUi Mic paused\n");
    EXPECT_EQ(s.listen.state(), ListenState::Paused);
    EXPECT_EQ(s.listen.user_speech(), std::nullopt);
    EXPECT_EQ(step(eng::MicEvent{eng::mic::MicInUse{std::nullopt, true}}, 15), "");  // already paused
    EXPECT_EQ(step(eng::MicEvent{eng::mic::MicInUse{std::nullopt, false}}, 20),
              "SetListening on\nUi Toast audio-mic mint mic \"Listening again\" \"\"\nUi Phase listening\nUi "
              "Mic live\n");
    EXPECT_EQ(s.listen.state(), ListenState::Listening);
    EXPECT_EQ(step(eng::MicEvent{eng::mic::MicInUse{std::nullopt, false}}, 30), "");  // not paused
    // Push-to-talk keeps its microphone.
    given(engine).input_mode(InputMode::Ptt);
    given(engine).listening(ListenState::PttIdle);
    tick(35);
    EXPECT_EQ(step(eng::MicEvent{eng::mic::MicInUse{"Zoom", true}}, 40), "");
    // No program named: "another app".
    given(engine).input_mode(InputMode::Handsfree);
    given(engine).listening(ListenState::Listening);
    tick(45);
    EXPECT_NE(step(eng::MicEvent{eng::mic::MicInUse{std::nullopt, true}}, 50).find("another app is using"),
              std::string::npos);
}

// The pause's toasts say only what holds: muted during the pause, "I'll resume" is taken down;
// push-to-talk chosen during it, the microphone set free says to hold the key, not "Listening again".
TEST_F(VoiceEventsTest, APauseForAnotherProgramEndsInWordsTrueForNow) {
    connect();
    step(eng::MicEvent{eng::mic::MicInUse{"Zoom", true}}, 10);
    const std::string muted = step(eng::UiCommand{mrm::types::ui::cmd::MicMute{true}}, 20);
    EXPECT_NE(muted.find("Ui Toast audio-mic brand mic \"\" \"\"\n"), std::string::npos) << muted;
    EXPECT_EQ(step(eng::MicEvent{eng::mic::MicInUse{std::nullopt, false}}, 30), "") << "muted: not paused";

    step(eng::UiCommand{mrm::types::ui::cmd::MicMute{false}}, 40);
    step(eng::MicEvent{eng::mic::MicInUse{"Zoom", true}}, 50);
    engine.set_input_mode(InputMode::Ptt);
    tick(55);
    const std::string freed = step(eng::MicEvent{eng::mic::MicInUse{std::nullopt, false}}, 60);
    EXPECT_NE(freed.find("Ui Toast audio-mic mint mic \"Microphone free\" \"Hold Right Alt to talk.\"\n"),
              std::string::npos)
        << freed;
    EXPECT_EQ(freed.find("SetListening on"), std::string::npos) << freed;
    EXPECT_EQ(s.listen.state(), ListenState::PttIdle);
}

// "Pause when another app uses the mic" switched off: another program's hold changes nothing, the
// sound server lets both record. The switch follows the hold as it stands: switched on during a
// hold it pauses at once (naming the program), switched off during the pause listening comes back.
TEST_F(VoiceEventsTest, PausingForAnotherProgramFollowsItsSwitch) {
    auto switched = [&](bool pause, TimeMs now) {
        st::Settings next = s.settings;
        next.mic.auto_pause_on_call = pause;
        return step(ui::cmd::SettingsChanged{std::make_shared<const st::Settings>(next)}, now);
    };
    connect();
    switched(false, 5);
    const std::string held = step(eng::MicEvent{eng::mic::MicInUse{"Zoom", true}}, 10);
    EXPECT_EQ(held.find("SetListening"), std::string::npos) << held;
    EXPECT_EQ(held.find("Listening paused"), std::string::npos) << held;
    EXPECT_EQ(s.listen.state(), ListenState::Listening);

    const std::string on = switched(true, 20);
    EXPECT_TRUE(has_line(on, "SetListening off")) << on;
    EXPECT_NE(on.find("Zoom is using the microphone"), std::string::npos) << on;
    EXPECT_EQ(s.listen.state(), ListenState::Paused);

    const std::string off = switched(false, 30);
    EXPECT_TRUE(has_line(off, "SetListening on")) << off;
    EXPECT_NE(off.find("\"Listening again\""), std::string::npos) << off;
    EXPECT_EQ(s.listen.state(), ListenState::Listening);

    EXPECT_EQ(step(eng::MicEvent{eng::mic::MicInUse{std::nullopt, false}}, 40).find("SetListening"),
              std::string::npos)
        << "the program lets go: nothing was paused";
    EXPECT_EQ(switched(true, 50).find("SetListening"), std::string::npos) << "nobody holds it now";
    EXPECT_EQ(s.listen.state(), ListenState::Listening);

    // A hold told by an audio engine that has stopped since (the microphone muted and back) is not
    // followed: the new engine tells its own.
    switched(false, 60);
    step(eng::MicEvent{eng::mic::MicInUse{"Zoom", true}}, 70);
    step(eng::UiCommand{ui::cmd::MicMute{true}}, 80);
    step(eng::UiCommand{ui::cmd::MicMute{false}}, 90);
    EXPECT_EQ(switched(true, 100).find("Listening paused"), std::string::npos);
    EXPECT_EQ(s.listen.state(), ListenState::Listening);
}

// The recognizer's end of a turn cut short may revise the words the composer was given at the cut
// (a word cut off, a word it heard again, one it put before): its words join them without giving
// again the part they stand for, so the composer does not repeat words.
TEST_F(VoiceEventsTest, TheLateEndOfACutTurnDoesNotRepeatRevisedWords) {
    namespace cmd = mrm::types::ui::cmd;
    // `edited`: the composer after the user changed the turn's words there, when only the words
    // they lack are added.
    struct Case {
        const char* heard;
        const char* final;
        const char* edited;
    } cases[] = {
        {"Please run the", "please run the tests.", "Please run the tests."},
        {"fix th", "fix the bug", "fix th bug"},
        {"fix th", "fix the", "fix th"},
        {"fix the", "fix, uh, the bug", "fix the bug"},
        {"fix the", "so fix the bug", "fix the bug"},
        {"fix thee", "fix the the bug", "fix thee the bug"},
        {"run the", "run tests", "run the tests"},
        {"stop", "Stop.", "stop"},
        {"open the", "close it", "open the close it"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.final);
        connect();
        step(eng::SttEvent{eng::stt::StartOfTurn{10}}, 10);
        step(eng::SttEvent{eng::stt::Interim{c.heard, {}}}, 20);
        std::string all = step(eng::UiCommand{cmd::MicMute{true}}, 30);
        all += step(eng::SttEvent{eng::stt::EndOfTurn{c.final, 0.9f, 1}}, 40);
        // Left as they came, the turn's words there read as the recognizer's final has them.
        EXPECT_EQ(composer_of(all), c.final) << all;
        EXPECT_EQ(composer_of(all, /*edited=*/true), c.edited) << all;
        step(eng::UiCommand{cmd::MicMute{false}}, 50);
    }
}

// Where the user ends turns, an end the service comes to alone (its time-out, or silence under the
// tuning it falls back to when it refuses the end-of-turn request) sends nothing: the words wait in
// the composer. Hands-free with manual detection the turn is over; with the push-to-talk key still
// held its turn goes on, and the release ends it.
TEST_F(VoiceEventsTest, AnEndOfTurnTheUserDidNotAskForWaitsInTheComposer) {
    for (const bool ptt : {false, true}) {
        SCOPED_TRACE(ptt ? "push-to-talk, the key held" : "hands-free, manual detection");
        given(engine).settings_where([](st::Settings& x) { x.turn.detection = st::TurnDetection::Manual; });
        if (ptt) {
            connect(ListenState::PttIdle, InputMode::Ptt);
            step(PttEvent::Down, 5);
        } else {
            connect();
        }
        step(eng::SttEvent{eng::stt::StartOfTurn{6}}, 6);
        step(eng::SttEvent{eng::stt::Interim{"run the tests", {}}}, 10);
        const std::string out = step(eng::SttEvent{eng::stt::EndOfTurn{"run the tests", 0.9f, 2}}, 40);
        EXPECT_EQ(composer_of(out), "run the tests") << out;
        for (const char* sent : {"SendPrompt", "Queued", "TranscriptAppend"})
            EXPECT_EQ(out.find(sent), std::string::npos) << out;
        EXPECT_EQ(s.listen.state(), ptt ? ListenState::PttHeld : ListenState::Listening);
        if (ptt) {
            EXPECT_EQ(step(PttEvent::Up, 50), "FinishPttTurn\n");
            step(eng::SttEvent{eng::stt::EndOfTurnEmpty{}}, 60);
            EXPECT_EQ(s.listen.state(), ListenState::PttIdle);
        }
        // The user's press still sends.
        step(PttEvent::Down, 100);
        step(eng::SttEvent{eng::stt::StartOfTurn{101}}, 101);
        step(PttEvent::Up, 110);
        EXPECT_NE(say("and commit it", 120).find("SendPrompt voice"), std::string::npos);
    }
}

// Manual end-of-turn detection hands-free: the recognizer is told that the user ends turns (no
// model end of turn, no eager one), and the push-to-talk key's press and release sends what was said.
TEST_F(VoiceEventsTest, ManualDetectionLeavesTheEndOfTheTurnToTheUser) {
    given(engine).settings_where([](st::Settings& x) { x.turn.detection = st::TurnDetection::Manual; });
    connect();
    engine.set_input_mode(InputMode::Handsfree);
    EXPECT_TRUE(has_line(tick(1), "ConfigureTurn eager=none eot=1 timeout=30000ms ptt=true keyterms=[]"));
    step(eng::SttEvent{eng::stt::StartOfTurn{5}}, 5);
    step(eng::SttEvent{eng::stt::Interim{"run the tests", {{"run"}, {"the"}, {"tests"}}}}, 10);
    EXPECT_EQ(s.listen.state(), ListenState::Hearing);
    step(PttEvent::Down, 20);
    EXPECT_EQ(step(PttEvent::Up, 30), "FinishPttTurn\n");
    EXPECT_NE(say("run the tests", 40).find("SendPrompt voice"), std::string::npos);
    EXPECT_EQ(s.listen.state(), ListenState::Listening);
}

// While the agent works the phase's line is its step's, but a pause for another program is not the
// user's typing: its line takes the step's place for as long as it lasts (the work card shows the step).
TEST_F(VoiceEventsTest, AnotherProgramsHoldIsTheLineWhileTheAgentWorks) {
    connect();
    given(engine).working_turn("t1");
    const std::string working = tick(5);
    const std::string held = step(eng::MicEvent{eng::mic::MicInUse{"Zoom", true}}, 10);
    EXPECT_NE(held.find("Ui Phase working \"another app is using the microphone\"\n"), std::string::npos)
        << held;
    const std::string freed = step(eng::MicEvent{eng::mic::MicInUse{std::nullopt, false}}, 20);
    EXPECT_EQ(freed.find("another app is using"), std::string::npos) << freed;
    EXPECT_NE(freed.find("Ui Phase working"), std::string::npos) << freed;
}

// Voice that cannot start (no key), or recognition that failed for good (typing only): nothing
// listens, so nothing says it does; the microphone button tries again; a connected engine ends it.
TEST_F(VoiceEventsTest, WithoutRecognitionNothingSaysItListens) {
    struct Case {
        const char* name;
        EngineInput down;
        bool toast;  // recognition's own failure is told here; a voice that could not start told itself
    };
    connect();
    for (auto const& c : {
             Case{"the voice could not start",
                  eng::MicEvent{eng::mic::VoiceUnavailable{"Add a Deepgram key"}}, false},
             Case{"typing-only mode",
                  eng::SttEvent{
                      eng::stt::Error{"Deepgram unreachable — typing only", true, eng::FailureKind::Network}},
                  true},
         }) {
        SCOPED_TRACE(c.name);
        const std::string down = step(c.down, 10);
        EXPECT_TRUE(down.ends_with("Ui Phase idle \"typing only\"\nUi Mic off\n")) << down;
        EXPECT_EQ(down.find("Ui Toast") != std::string::npos, c.toast) << down;
        // Muting is still the user's to see; unmuting gives the off state back.
        step(eng::UiCommand{mrm::types::ui::cmd::MicMute{true}}, 20);
        EXPECT_EQ(engine.display_state().mic, mrm::types::ui::MicState::Muted);
        step(eng::UiCommand{mrm::types::ui::cmd::MicMute{false}}, 30);
        EXPECT_EQ(engine.display_state().mic, mrm::types::ui::MicState::Off);
        // The microphone button on an off microphone asks the voice side to start again.
        EXPECT_EQ(step(eng::UiCommand{mrm::types::ui::cmd::MicMute{false}}, 40),
                  "SetMicActive on\nSetListening on\n");
        EXPECT_EQ(engine.display_state().mic, mrm::types::ui::MicState::Off);
        const std::string back =
            step(eng::SttEvent{eng::stt::Connected{eng::EngineId::FluxStt, 80, "r1"}}, 50);
        EXPECT_TRUE(back.ends_with("Ui Phase listening\nUi Mic live\n")) << back;
    }
}

TEST_F(VoiceEventsTest, AudioClassFollowsTheHeadphonesSetting) {
    connect();
    step(eng::MicEvent{eng::mic::AudioClass{2}}, 10);
    EXPECT_EQ(s.listen.echo_class(), 2);
    EXPECT_EQ(s.barge.audio_class, 2);
    given(engine).headphones_setting(true);
    step(eng::MicEvent{eng::mic::AudioClass{0}}, 20);
    EXPECT_EQ(s.listen.echo_class(), 3);
    EXPECT_EQ(s.barge.audio_class, 3);
}

// Push-to-talk streams to the recogniser only while a turn is heard: whatever way the mode is switched,
// and however quickly, the gate is shut at rest in push-to-talk, open at rest hands-free, and every
// turn's words reach the agent once.
TEST_F(VoiceEventsTest, ThePushToTalkGateIsOpenOnlyForATurnAcrossModeSwitches) {
    connect(ListenState::PttIdle, InputMode::Ptt);
    std::optional<bool> gate;
    std::vector<std::string> prompts;
    std::string all;
    auto run = [&](const std::string& out) {
        all += out;
        std::size_t at = 0;
        while ((at = out.find("SetListening ", at)) != std::string::npos) {
            gate = out.compare(at + 13, 2, "on") == 0;
            at += 13;
        }
        for (std::size_t p = out.find("SendPrompt voice \"[voice] "); p != std::string::npos;
             p = out.find("SendPrompt voice \"[voice] ", p + 1))
            prompts.push_back(out.substr(p + 26, out.find("\\n", p + 26) - (p + 26)));
    };
    auto mode = [&](InputMode m, std::uint64_t now) {
        run(step(eng::UiCommand{mrm::types::ui::cmd::SetMode{m}}, now));
    };
    auto expect_gate = [&](const char* after, bool open) {
        EXPECT_EQ(gate.value_or(false), open) << after << "\n" << all;
    };

    run(step(PttEvent::Down, 100));
    expect_gate("key down", true);
    run(step(PttEvent::Up, 800));
    run(say("run the tests", 900));
    expect_gate("a held turn ended", false);

    mode(InputMode::Handsfree, 1000);
    expect_gate("hands-free at rest", true);
    run(step(eng::SttEvent{eng::stt::StartOfTurn{1100}}, 1100));
    mode(InputMode::Ptt, 1200);  // mid-turn: the turn is ended now, not after the timeout
    EXPECT_NE(all.rfind("FinishPttTurn no key"), std::string::npos) << "no key's release ended it";
    mode(InputMode::Handsfree, 1210);  // and straight back, before its end came
    mode(InputMode::Ptt, 1220);
    run(say("then fix the build", 1300));
    expect_gate("a hands-free turn ended in push-to-talk", false);
    EXPECT_EQ(s.listen.state(), ListenState::PttIdle);

    // Switched back and forth at rest: the gate follows the mode every time.
    for (std::uint64_t t = 1400; t < 1440; t += 20) {
        mode(InputMode::Handsfree, t);
        expect_gate("hands-free", true);
        mode(InputMode::Ptt, t + 10);
        expect_gate("push-to-talk", false);
    }
    // Hands-free while the key is held: the turn goes on, and ends open for hands-free.
    run(step(PttEvent::Down, 1500));
    mode(InputMode::Handsfree, 1550);
    run(step(PttEvent::Up, 1600));
    run(say("and commit it", 1700));
    expect_gate("a held turn ended hands-free", true);
    EXPECT_EQ(s.listen.state(), ListenState::Listening);

    ASSERT_EQ(prompts.size(), 1u) << all;  // the agent is busy: the later ones wait, queued
    EXPECT_EQ(prompts[0], "run the tests");
    EXPECT_NE(all.find("\"Queued\" \"then fix the build\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"Queued\" \"and commit it\""), std::string::npos) << all;
}

// A microphone that goes away while the user speaks ends the turn: the words heard so far stay in
// view and go to the composer, with a toast that says so, and nothing is sent; a late end of that
// turn from the recognizer is not sent either, its last words follow the others into the composer.
// Once a microphone works the next turn is the user's.
TEST_F(VoiceEventsTest, AMicrophoneGoneMidTurnEndsItAndKeepsItsWords) {
    connect();
    const auto missing = [&](bool m, std::uint64_t now) {
        return step(eng::MicEvent{eng::mic::MicMissing{m}}, now);
    };
    step(eng::SttEvent{eng::stt::StartOfTurn{10}}, 10);
    step(eng::SttEvent{eng::stt::Interim{"please run the", {}}}, 20);
    const std::string out = missing(true, 30);
    EXPECT_NE(out.find("Ui YouCaption \"please run the\" stable=14 final\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Ui ComposerDraft \"please run the\" draft 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\"Didn't catch that\" \"The microphone went away. Heard so far: \u201cplease run "
                       "the\u201d \u2014 added to the composer, to send or change.\"\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("Ui Phase idle \"typing only\"\nUi Mic off\n"), std::string::npos) << out;
    EXPECT_EQ(s.listen.heard(), "");
    const std::string late = step(eng::SttEvent{eng::stt::EndOfTurn{"please run the tests", 0.9f, 0}}, 40);
    EXPECT_EQ(late,
              "Log debug end of a turn cut short: its last words go to the composer\n"
              "Ui YouCaption \"please run the tests\" stable=20 final\n"
              "Ui ComposerDraft \"tests\" draft 1 revised \"please run the tests\"\n")
        << "nothing reaches the agent";
    EXPECT_EQ(step(eng::SttEvent{eng::stt::Interim{"the tests", {}}}, 45), "") << "no caption while deaf";

    // Nothing was being said: the microphone's loss changes nothing else.
    missing(false, 50);
    EXPECT_EQ(missing(true, 60),
              "Log debug no microphone: typing only\nUi Phase idle \"typing only\"\nUi Mic off\n");
    missing(false, 70);
    step(eng::SttEvent{eng::stt::StartOfTurn{80}}, 80);
    const std::string next = step(eng::SttEvent{eng::stt::EndOfTurn{"hello there", 0.9f, 0}}, 90);
    EXPECT_NE(next.find("hello there"), std::string::npos) << next;
    EXPECT_EQ(next.find("dropped"), std::string::npos) << next;
}

// Without a microphone nothing is heard: the status reads typing only and the microphone off until one
// works again; recognition that is down keeps it so, and a muted microphone stays muted.
TEST_F(VoiceEventsTest, AMissingMicrophoneIsTypingOnlyUntilItIsBack) {
    connect();
    const auto missing = [&](bool m, std::uint64_t now) {
        return step(eng::MicEvent{eng::mic::MicMissing{m}}, now);
    };
    const std::string gone = "Log debug no microphone: typing only\n", back = "Log debug microphone back\n";
    const std::string listening_again =
        "Ui Toast audio-mic mint mic \"Microphone back\" \"Listening again.\"\n";
    EXPECT_EQ(missing(true, 10), gone + "Ui Phase idle \"typing only\"\nUi Mic off\n");
    EXPECT_EQ(missing(true, 15), gone) << "told again: nothing changes";
    EXPECT_EQ(missing(false, 20), back + listening_again + "Ui Phase listening\nUi Mic live\n");
    EXPECT_EQ(missing(false, 25), back) << "not missing: nothing came back";

    // Both down: the microphone's return alone does not bring listening back, and says so.
    missing(true, 30);
    step(eng::SttEvent{eng::stt::Error{"bad key", true, eng::FailureKind::Auth, true}}, 35);
    EXPECT_EQ(missing(false, 40),
              back + "Ui Toast audio-mic mint mic \"Microphone back\" \"Voice stays off: bad key.\"\n");
    EXPECT_EQ(step(eng::SttEvent{eng::stt::Connected{eng::EngineId::FluxStt, 50}}, 50),
              "Log debug stt connected: FluxStt in 50 ms\nUi Phase listening\nUi Mic live\n");

    given(engine).listening(ListenState::Muted);
    step(eng::Tick{}, 60);
    EXPECT_EQ(missing(true, 70).find("Ui Mic off"), std::string::npos) << "muted stays muted";

    // The voice that could not open one stopped: nothing is known of the microphone, so the session is
    // not left deaf for it, and nothing says it is back.
    given(engine).listening(ListenState::Listening);
    step(eng::Tick{}, 80);
    missing(true, 90);
    EXPECT_EQ(step(eng::MicEvent{eng::mic::MicMissing{false, true}}, 100),
              back + "Ui Phase listening\nUi Mic live\n");
}

// "Microphone back" says what the microphone is for now: listening again only where something
// listens; muted, push-to-talk (with its key), typing, another app's hold and voice that stays off
// each say their own.
TEST_F(VoiceEventsTest, AMicrophoneBackSaysWhatItMeansNow) {
    struct Case {
        const char* what;
        ListenState state;
        InputMode mode;
        std::optional<std::string> key;
        std::optional<std::string> voice_off;
        const char* text;
    };
    const Case cases[] = {
        {"hands-free", ListenState::Listening, InputMode::Handsfree, {}, {}, "Listening again."},
        {"muted",
         ListenState::Muted,
         InputMode::Handsfree,
         {},
         {},
         "The microphone is muted; unmute to talk."},
        {"push-to-talk", ListenState::PttIdle, InputMode::Ptt, {}, {}, "Hold Right Alt to talk."},
        {"push-to-talk, a chosen key", ListenState::PttIdle, InputMode::Ptt, "F9", {}, "Hold F9 to talk."},
        {"typing", ListenState::Typing, InputMode::Handsfree, {}, {}, "Voice is paused while you type."},
        {"another app's hold",
         ListenState::Paused,
         InputMode::Handsfree,
         {},
         {},
         "Another app is using it; listening resumes when it's done."},
        {"without a key",
         ListenState::Listening,
         InputMode::Handsfree,
         {},
         "Add a Deepgram key",
         "Voice stays off: Add a Deepgram key."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        connect(c.state, c.mode);
        given(engine).settings_where([&](auto& st) { st.input.ptt_key = c.key; });
        if (c.voice_off) step(eng::MicEvent{eng::mic::VoiceUnavailable{*c.voice_off}}, 5);
        step(eng::MicEvent{eng::mic::MicMissing{true}}, 10);
        const std::string out = step(eng::MicEvent{eng::mic::MicMissing{false}}, 20);
        EXPECT_NE(out.find(fmt::format("Ui Toast audio-mic mint mic \"Microphone back\" \"{}\"\n", c.text)),
                  std::string::npos)
            << out;
        if (c.voice_off) step(eng::SttEvent{eng::stt::Connected{eng::EngineId::FluxStt, 30}}, 30);
    }
}

// A turn the session ends before the recognizer does (muted, the composer taken for typing, another
// app's hold, the microphone gone) keeps its words: those heard so far go to the composer, and the
// recognizer's last words of it (its end of the turn, forced by the voice side) follow them there,
// never to the agent, even when listening is back before they come. The next turn is the user's.
TEST_F(VoiceEventsTest, ATurnCutShortKeepsItsLastWordsInTheComposer) {
    namespace cmd = mrm::types::ui::cmd;
    struct Case {
        const char* what;
        eng::EngineInput cut;
        eng::EngineInput back;
    };
    const std::vector<Case> cases = {
        {"muted", eng::UiCommand{cmd::MicMute{true}}, eng::UiCommand{cmd::MicMute{false}}},
        {"typing", eng::UiCommand{cmd::ComposerFocus{true}}, eng::UiCommand{cmd::ComposerFocus{false}}},
        {"another app's hold", eng::MicEvent{eng::mic::MicInUse{"Zoom", true}},
         eng::MicEvent{eng::mic::MicInUse{"Zoom", false}}},
        {"the microphone gone", eng::MicEvent{eng::mic::MicMissing{true}},
         eng::MicEvent{eng::mic::MicMissing{false}}},
    };
    for (const bool back_first : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.what, back_first ? ", listening back before the end" : ""));
            connect();
            step(eng::SttEvent{eng::stt::StartOfTurn{10}}, 10);
            step(eng::SttEvent{eng::stt::Interim{"Please run the", {}}}, 20);
            const std::string cut = step(c.cut, 30);
            EXPECT_NE(cut.find("Ui ComposerDraft \"Please run the\" draft "), std::string::npos) << cut;
            EXPECT_EQ(cut.find("SendPrompt"), std::string::npos) << cut;
            std::string all;
            if (back_first) all += step(c.back, 35);
            all += step(eng::SttEvent{eng::stt::Interim{"please run the tests", {}}}, 38);
            const std::string late =
                step(eng::SttEvent{eng::stt::EndOfTurn{"please run the tests.", 0.9f, 0}}, 40);
            all += late;
            EXPECT_NE(late.find("Ui ComposerDraft \"tests.\" draft "), std::string::npos)
                << "only the words the composer lacks: " << late;
            EXPECT_EQ(composer_of(cut + late), "please run the tests.") << "the turn's words revised";
            for (const char* sent : {"SendPrompt", "Queued", "TranscriptAppend"})
                EXPECT_EQ(all.find(sent), std::string::npos) << "nothing reaches the agent: " << all;
            if (!back_first) step(c.back, 45);
            // The next turn goes to the agent as ever (sent, or queued behind an earlier case's).
            step(eng::SttEvent{eng::stt::StartOfTurn{50}}, 50);
            const std::string next = step(eng::SttEvent{eng::stt::EndOfTurn{"hello there", 0.9f, 0}}, 60);
            EXPECT_NE(next.find("TranscriptAppend"), std::string::npos) << next;
            EXPECT_EQ(next.find("ComposerDraft"), std::string::npos) << next;
        }
    }

    // Pressed and cut at once, before the recognizer told of the turn: its start comes after the
    // cut and is that turn's own, so its words reach the composer as they do for a turn cut later.
    for (const bool started : {false, true}) {
        for (const bool back_first : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", started ? "cut after its start" : "cut before its start",
                                     back_first ? ", unmuted before the end" : ""));
            connect(ListenState::PttIdle, InputMode::Ptt);
            std::string all = step(PttEvent::Down, 200);
            if (started) {
                all += step(eng::SttEvent{eng::stt::StartOfTurn{201}}, 201);
                all += step(eng::SttEvent{eng::stt::Interim{"fix the", {}}}, 205);
            }
            all += step(eng::UiCommand{cmd::MicMute{true}}, 210);
            if (back_first) all += step(eng::UiCommand{cmd::MicMute{false}}, 215);
            if (!started) all += step(eng::SttEvent{eng::stt::StartOfTurn{201}}, 220);
            all += step(eng::SttEvent{eng::stt::Interim{"fix the bug", {}}}, 230);
            all += step(eng::SttEvent{eng::stt::EndOfTurn{"fix the bug", 0.9f, 1}}, 240);
            EXPECT_EQ(composer_of(all), "fix the bug") << all;
            for (const char* sent : {"SendPrompt", "Queued", "TranscriptAppend"})
                EXPECT_EQ(all.find(sent), std::string::npos) << all;
        }
    }

    // Nothing more in the late end, or an empty one: nothing more goes to the composer, and what
    // is there stays (a final without words never empties it).
    for (const char* final : {"stop", ""}) {
        connect();
        step(eng::SttEvent{eng::stt::StartOfTurn{100}}, 100);
        step(eng::SttEvent{eng::stt::Interim{"stop", {}}}, 110);
        step(eng::UiCommand{cmd::MicMute{true}}, 120);
        EXPECT_EQ(step(eng::SttEvent{eng::stt::EndOfTurn{final, 0.9f, 0}}, 130),
                  "Log debug end of a turn cut short: nothing more to keep\n");
        step(eng::UiCommand{cmd::MicMute{false}}, 140);
    }
    step(eng::SttEvent{eng::stt::StartOfTurn{150}}, 150);
    step(eng::UiCommand{cmd::MicMute{true}}, 160);
    EXPECT_EQ(step(eng::SttEvent{eng::stt::EndOfTurnEmpty{}}, 170), "");
}

// Push-to-talk presses cut, or released, and pressed again before the recognizer's ends come: an
// earlier press's late start or end is never the current press's. An end asked for an earlier press
// (its release, or the voice side's forced end of a turn it had heard) comes first and is that
// press's; a press cut before anything of it was heard and nothing asked its end gets none, so what
// follows is the new press's (the service carries a turn it opened on into the new audio). The new
// press's own release is not used up by an earlier end, the key held again is not let go by it,
// and each press's words reach the agent as that press's prompt (the later ones queued).
TEST_F(VoiceEventsTest, ALateEndOrStartOfAnEarlierPressIsNeverTheCurrentPresss) {
    namespace cmd = mrm::types::ui::cmd;
    const eng::EngineInput down = PttEvent::Down, up = PttEvent::Up,
                           mute = eng::UiCommand{cmd::MicMute{true}},
                           unmute = eng::UiCommand{cmd::MicMute{false}},
                           start = eng::SttEvent{eng::stt::StartOfTurn{0}},
                           shut_start = eng::SttEvent{eng::stt::StartOfTurn{0, true}},
                           empty = eng::SttEvent{eng::stt::EndOfTurnEmpty{}},
                           handsfree = eng::UiCommand{cmd::SetMode{InputMode::Handsfree}},
                           ptt = eng::UiCommand{cmd::SetMode{InputMode::Ptt}};
    const auto words = [](const char* t) {
        return eng::EngineInput{eng::SttEvent{eng::stt::Interim{t, {}}}};
    };
    const auto end = [](const char* t) {
        return eng::EngineInput{eng::SttEvent{eng::stt::EndOfTurn{t, 0.9f, 1}}};
    };
    struct Case {
        const char* what;
        std::vector<eng::EngineInput> steps;
        const char* composer;
        std::vector<std::string> prompts;
    };
    const std::vector<Case> cases = {
        {"muted before anything was heard, its start never comes",
         {down, mute, unmute, down, start, words("run it"), up, end("run it")},
         "",
         {"run it"}},
        {"heard only after the cut: the service goes on with that turn into the new press",
         {down, mute, start, unmute, down, words("run it"), up, end("run it")},
         "",
         {"run it"}},
        {"heard and cut, released again before the cut turn's end",
         {down, start, words("fix the"), mute, unmute, down, up, end("fix the bug"), start, end("run it")},
         "fix the bug",
         {"run it"}},
        {"heard and cut, the cut turn's empty end while the key is held again",
         {down, start, mute, unmute, down, empty, start, words("run it"), up, end("run it")},
         "",
         {"run it"}},
        {"released, cut before its end, pressed and released again before that end",
         {down, up, mute, unmute, down, up, empty, start, end("run it")},
         "",
         {"run it"}},
        {"two presses cut in a row, their ends in order",
         {down, start, words("fix the"), mute, unmute, down, up, mute, unmute, end("fix the bug"), empty,
          down, start, up, end("run it")},
         "fix the bug",
         {"run it"}},
        {"released and pressed again before that release's end",
         {down, start, words("fix the bug"), up, down, end("fix the bug"), start, words("run it"), up,
          end("run it")},
         "",
         {"fix the bug", "run it"}},
        {"released twice before the first release's end",
         {down, start, up, down, up, end("fix the bug"), start, end("run it")},
         "",
         {"fix the bug", "run it"}},
        {"a hands-free turn ended by the switch to push-to-talk, pressed before its end",
         {handsfree, start, words("fix the bug"), ptt, down, end("fix the bug"), start, words("run it"), up,
          end("run it")},
         "",
         {"fix the bug", "run it"}},
        {"released, pressed again, the first press's end empty",
         {down, up, down, empty, start, words("run it"), up, end("run it")},
         "",
         {"run it"}},
        {"heard only after the cut, the gate shut: ended at once, its end after the next release",
         {down, mute, shut_start, unmute, down, up, end("fix the"), start, end("run it")},
         "fix the",
         {"run it"}},
        {"a turn the service opens after the turn's end, the gate shut, pressed again before its end",
         {down, up, empty, shut_start, words("and"), down, up, end("and"), start, end("run it")},
         "and",
         {"run it"}},
        {"opened while muted hands-free, before anything was heard",
         {handsfree, mute, shut_start, words("fix the"), end("fix the"), unmute, ptt, down, start, up,
          end("run it")},
         "fix the",
         {"run it"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        connect(ListenState::PttIdle, InputMode::Ptt);
        std::string all;
        TimeMs now = 100;
        for (const auto& in : c.steps) {
            all += step(in, now += 10);
            if (std::holds_alternative<PttEvent>(in) && std::get<PttEvent>(in) == PttEvent::Down) {
                EXPECT_EQ(s.listen.state(), ListenState::PttHeld) << all;
            }
        }
        EXPECT_EQ(composer_of(all), c.composer) << all;
        // The first goes out, the ones after it wait for the agent's turn to end.
        std::vector<std::string> prompts;
        for (std::size_t at = all.find("SendPrompt voice \"[voice] "); at != std::string::npos;
             at = all.find("SendPrompt voice \"[voice] ", at + 1))
            prompts.push_back(all.substr(at + 26, all.find("\\n", at) - at - 26));
        for (std::size_t at = all.find("\"Queued\" \""); at != std::string::npos;
             at = all.find("\"Queued\" \"", at + 1))
            prompts.push_back(all.substr(at + 10, all.find('"', at + 10) - at - 10));
        EXPECT_EQ(prompts, c.prompts) << all;
        EXPECT_EQ(s.listen.state(), ListenState::PttIdle);
    }
}
