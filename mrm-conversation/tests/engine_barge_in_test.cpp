/*
 * Checks when a user talking over playback pauses it, cuts it or is ignored. The first tests drive
 * a bare detector with explicit times and compare its returned actions as text; the later ones
 * send ticks, speech, playback and microphone events through the engine and read its dumped
 * output. A nonzero min_words selects word mode, where recognised words decide; zero selects
 * legacy mode, where sound opens a candidate that words, silence or a deadline then settles.
 * Playback must have started before the detector reacts, and its state carries over from call to
 * call, so the order of calls and their times matter.
 */
#include <gtest/gtest.h>

#include <string>

#include "mrm/conv/engine/barge_in.hpp"
#include "mrm/conv/engine/dedup.hpp"
#include "mrm/conv/engine/dump.hpp"
#include "mrm/conv/engine/engine.hpp"

namespace ef = mrm::conv::echo_filter;
namespace eng = mrm::conv::engine;
using eng::BargeInDetector;
using mrm::types::ids::UttId;
using Deadlines = std::vector<std::pair<eng::TimerKind, std::uint64_t>>;

namespace {

// Utterance 7 starts playing at 1000.
BargeInDetector playing(std::uint32_t min_words, std::uint8_t cls, bool question = false) {
    // Settings go in before playback starts, and the start time of 1000 is the base for the
    // time-dependent checks, such as how long a question has been playing.
    BargeInDetector d;
    d.min_words = min_words;
    d.audio_class = cls;
    d.on_playback_started(UttId{7}, question, 1000);
    return d;
}

// Turns the returned actions into one string, so an expectation covers their order as well as
// their kind; an empty string means the words caused no action.
std::string words(BargeInDetector& d, std::string_view text, std::uint64_t now,
                  const ef::EchoRing& echo = {}) {
    return eng::describe(d.on_words(text, echo, now));
}

}  // namespace

TEST(BargeInWordMode, OnlyStopWordsOrEnoughRealWordsInterrupt) {
    struct Case {
        std::string_view heard;
        std::string_view actions;
    } cases[] = {
        {"stop", "Confirm u7"},
        {"wait, hmm", "Confirm u7"},
        {"yeah okay", ""},  // two backchannel phrases
        {"uh huh, got it", ""},
        {"um uh erm", ""},  // fillers only
        {"", ""},
        {"the build again", "Confirm u7"},
        {"tests", ""},     // one real word, below min_words
        {"um tests", ""},  // fillers do not count toward it
    };
    for (const auto& c : cases) {
        // A fresh detector for each case keeps a confirmation in one row from influencing the
        // next. With min_words at 2, "the build again" passes by count, while "wait, hmm" passes
        // on its stop word alone.
        auto d = playing(2, 1);
        EXPECT_EQ(words(d, c.heard, 2000), c.actions) << c.heard;
        EXPECT_FALSE(d.candidate);
    }
    // Sound alone never pauses in word mode: voice and speech start only mark the speech.
    auto d = playing(2, 0);
    // The two times differ on purpose: the mark checked below is 1500, when the voice was reported
    // to begin, and not 1600, when the report was handled. The later call with the earlier time
    // 1400 does not move it.
    EXPECT_EQ(eng::describe(d.on_voice(0.99f, 1500, 1600)), "");
    EXPECT_EQ(eng::describe(d.on_speech_start(1400, 1700)), "");
    EXPECT_TRUE(d.speech_started);
    EXPECT_EQ(d.speech_started_ms, 1500u);  // the first mark stays
    EXPECT_EQ(d.deadlines(), Deadlines{});
    EXPECT_EQ(words(d, "stop", 1800), "Confirm u7");
    // Confirming clears the speech mark, so the next speech can set its own.
    EXPECT_FALSE(d.speech_started);
}

// Playback starts at 1000, so "yeah" at 1200 comes 200 ms into the question and is ignored, while
// at 1300 it is 300 ms in and counts as an answer. Without the question flag even a "yeah" at 5000
// stays a backchannel.
TEST(BargeInWordMode, BackchannelAnswersAPermissionQuestionOnceItWasHeard) {
    auto early = playing(2, 1, /*question=*/true);
    EXPECT_EQ(words(early, "yeah", 1200), "");
    auto later = playing(2, 1, /*question=*/true);
    EXPECT_EQ(words(later, "yeah", 1300), "Confirm u7");
    auto normal = playing(2, 1);
    EXPECT_EQ(words(normal, "yeah", 5000), "");
}

TEST(BargeInWordMode, ThePersonasOwnWordsDoNotCount) {
    ef::EchoRing echo;
    echo.record_text(UttId{7}, "I will run the tests now");
    echo.mark_started(UttId{7}, 1000);
    // Classes 1 and 2 remove played words, the rest is judged alone.
    auto d1 = playing(2, 1);
    // The three heard words all occur in the played sentence, so nothing is left to judge. Adding
    // "please" leaves one word, under the minimum of 2; "no, stop the tests" leaves "no" and
    // "stop", which interrupt.
    EXPECT_EQ(words(d1, "run the tests", 4000, echo), "");
    EXPECT_EQ(words(d1, "run the tests please", 4000, echo), "");  // one real word left
    EXPECT_EQ(words(d1, "no, stop the tests", 4000, echo), "Confirm u7");
    // Classes 0 and 3: the echo filter judges the whole text.
    auto d0 = playing(2, 0);
    EXPECT_EQ(words(d0, "run the tests", 4000, echo), "");
    EXPECT_EQ(words(d0, "please fix the login page", 4000, echo), "Confirm u7");
}

TEST(BargeInLegacyMode, PauseOnSoundThenConfirmOrResume) {
    // Class 0: voice from 0.7 opens a candidate.
    auto d = playing(0, 0);
    // With no candidate open, a report under the threshold answers Resume. Once one is open, the
    // same kind of report answers nothing, so a dip in the voice does not end the pause.
    EXPECT_EQ(eng::describe(d.on_voice(0.69f, 2000, 2000)), "Resume");
    EXPECT_EQ(eng::describe(d.on_voice(0.7f, 2000, 2010)), "Pause");
    EXPECT_TRUE(d.candidate);
    // Both deadlines count from the reported start 2000, not from the handling time 2010: 600 ms
    // later for the check and 1200 ms later for giving up.
    EXPECT_EQ(d.deadlines(),
              (Deadlines{{eng::TimerKind::BargePauseCheck, 2600}, {eng::TimerKind::BargeGiveUp, 3200}}));
    EXPECT_EQ(eng::describe(d.on_voice(0.2f, 2100, 2100)), "");  // quiet reports keep the candidate
    // Confirm comes before Resume: the utterance is cut first, then the pause that the candidate
    // caused is lifted.
    EXPECT_EQ(words(d, "hello there", 2500), "Confirm u7 Resume");
    EXPECT_FALSE(d.candidate);
    EXPECT_EQ(d.deadlines(), Deadlines{});

    // A cough: the voice stops at 300 ms and the candidate is released at the check.
    auto cough = playing(0, 0);
    cough.on_voice(0.9f, 2000, 2000);
    // An early end of voice is just remembered; the release waits for the check at 2600, which
    // leaves time for words to arrive and confirm.
    EXPECT_EQ(eng::describe(cough.on_voice_end(2300)), "");
    EXPECT_EQ(eng::describe(cough.on_timer(2600)), "Resume");

    // A noise that goes on: sustained at the check, released at 1200 ms.
    auto noise = playing(0, 0);
    noise.on_voice(0.9f, 2000, 2000);
    // No voice end came before the check, so the candidate is kept as sustained and its check
    // deadline disappears, leaving the give-up time as the limit.
    EXPECT_EQ(eng::describe(noise.on_timer(2600)), "");
    EXPECT_TRUE(noise.sustained);
    EXPECT_EQ(noise.deadlines(), (Deadlines{{eng::TimerKind::BargeGiveUp, 3200}}));
    EXPECT_EQ(eng::describe(noise.on_timer(3200)), "Resume");

    // Voice ending after the check releases at once; a backchannel releases too.
    auto ends = playing(0, 0);
    ends.on_voice(0.9f, 2000, 2000);
    ends.on_timer(2600);
    EXPECT_EQ(eng::describe(ends.on_voice_end(2700)), "Resume");
    auto murmur = playing(0, 0);
    EXPECT_EQ(eng::describe(murmur.on_speech_start(2000, 2000)), "Pause");  // no probability test
    EXPECT_EQ(words(murmur, "uh huh", 2300), "Resume");
    EXPECT_EQ(words(murmur, "what", 2400), "");  // no candidate: legacy words are ignored
}

TEST(BargeInLegacyMode, ThresholdsFollowTheAudioClass) {
    struct Case {
        std::uint8_t cls;
        float below, at;
    } cases[] = {{0, 0.69f, 0.7f}, {1, 0.84f, 0.85f}, {3, 0.49f, 0.5f}};
    for (const auto& c : cases) {
        // Both probabilities go to the same detector, which also shows that the rejected one
        // leaves nothing behind that would block the accepted one. Class 2 is missing here because
        // it has no pausing threshold.
        auto d = playing(0, c.cls);
        EXPECT_EQ(eng::describe(d.on_voice(c.below, 2000, 2000)), "Resume") << int(c.cls);
        EXPECT_EQ(eng::describe(d.on_voice(c.at, 2000, 2000)), "Pause") << int(c.cls);
    }
    // The candidate starts at the reported time when it is earlier than now.
    auto d = playing(0, 3);
    d.on_voice(0.9f, 1900, 2000);
    EXPECT_EQ(d.candidate_start_ms, 1900u);
    EXPECT_EQ(d.deadlines(),
              (Deadlines{{eng::TimerKind::BargePauseCheck, 2500}, {eng::TimerKind::BargeGiveUp, 3100}}));
}

TEST(BargeInClasses, ClassTwoNeverPausesNorConfirms) {
    auto d = playing(0, 2);
    // Even full probability is treated like a report under the threshold, hence Resume and not
    // Pause.
    EXPECT_EQ(eng::describe(d.on_voice(1.0f, 2000, 2000)), "Resume");
    EXPECT_EQ(eng::describe(d.on_speech_start(2000, 2000)), "");
    auto w = playing(2, 2);
    EXPECT_EQ(words(w, "stop stop stop", 2000), "");

    auto open = playing(0, 0);
    open.on_voice(0.9f, 2000, 2000);
    // Changing to class 2 must release the candidate, or the pause it caused would have nothing to
    // end it. Going back to class 0 does not reopen it.
    EXPECT_EQ(eng::describe(open.set_class(2)), "Resume");
    EXPECT_FALSE(open.candidate);
    EXPECT_EQ(eng::describe(open.set_class(0)), "");

    // Turning barge-in off closes an open candidate; nothing starts while off.
    auto off = playing(0, 0);
    off.on_voice(0.9f, 2000, 2000);
    EXPECT_EQ(eng::describe(off.configure(false, 0)), "Resume");
    EXPECT_EQ(eng::describe(off.on_speech_start(2100, 2100)), "");
    EXPECT_EQ(eng::describe(off.on_voice(0.9f, 2100, 2100)), "Resume");
}

TEST(BargeInPlayback, FinishingTheUtteranceClosesItsCandidateAndStartsTheTail) {
    auto d = playing(0, 1);
    d.on_voice(0.9f, 2000, 2000);
    // The finished utterance is matched by id, so a late report about another one leaves both the
    // state and the open candidate alone.
    EXPECT_EQ(eng::describe(d.on_playback_finished(UttId{8}, 2100)), "");  // another utterance
    EXPECT_EQ(d.state, eng::BargeState::Playing);
    EXPECT_EQ(eng::describe(d.on_playback_finished(UttId{7}, 2200)), "Resume");
    EXPECT_EQ(d.state, eng::BargeState::Idle);
    // The tail runs from the finish: 2200 plus 400 is 2600. Its expiry yields no action, and from
    // Idle neither voice nor a stop word has an effect.
    EXPECT_EQ(d.deadlines(), (Deadlines{{eng::TimerKind::BargeQuietTail, 2600}}));  // class 1: 400 ms
    EXPECT_EQ(eng::describe(d.on_timer(2600)), "");
    EXPECT_EQ(eng::describe(d.on_voice(0.9f, 2700, 2700)), "");  // idle: nothing
    EXPECT_EQ(words(d, "stop", 2700), "");

    // The push-to-talk key interrupts whatever plays.
    auto ptt = playing(2, 1);
    EXPECT_EQ(eng::describe(ptt.interrupt()), "Confirm u7");
    auto legacy = playing(0, 1);
    // Legacy mode adds Resume even though no candidate was opened here; word mode, which does not
    // pause, sends Confirm alone. A detector with nothing playing returns nothing.
    EXPECT_EQ(eng::describe(legacy.interrupt()), "Confirm u7 Resume");
    EXPECT_EQ(eng::describe(BargeInDetector{}.interrupt()), "");
}

TEST(Backchannel, OnlyWholeAcknowledgements) {
    using mrm::conv::dedup::is_backchannel;
    EXPECT_TRUE(is_backchannel("Uh huh, okay."));
    EXPECT_TRUE(is_backchannel("I see"));
    EXPECT_TRUE(is_backchannel("ok"));
    EXPECT_TRUE(is_backchannel("mm"));  // no filler rule here
    // The whole text must consist of acknowledgements, so a leading "yeah" is not enough. Text
    // without any words, empty or just punctuation, is not one either.
    EXPECT_FALSE(is_backchannel("yeah sure thing"));
    EXPECT_FALSE(is_backchannel(""));
    EXPECT_FALSE(is_backchannel("..."));
}

#include "engine_steps.hpp"

using eng::testing::has_line;

TEST(BargeInEngine, TheDetectorsDeadlinesAndThePlayedWordsFollowEachStep) {
    mrm::types::settings::Settings settings;
    settings.barge_in.min_words = 0;
    eng::Engine engine{settings};
    const auto& st = engine.state();
    EXPECT_EQ(st.barge.min_words, 0u);
    EXPECT_EQ(st.barge.audio_class, 1);
    engine.handle(eng::Tick{}, 0);

    engine.speak(eng::UttKind::Reply, "All tests passed.", {}, 100);
    engine.handle(eng::Tick{}, 100);
    ASSERT_EQ(st.echo.entries.size(), 1u);
    // The echo record holds lower-case words without punctuation, the form in which heard words
    // can be compared with them.
    EXPECT_EQ(st.echo.entries[0].words, (std::vector<std::string>{"all", "tests", "passed"}));

    // These calls change the detector behind the engine's back and drop the returned actions. The
    // next tick compares the detector's deadlines with the armed timers and emits the difference,
    // which is what the dumps check.
    given(engine).barge().on_playback_started(UttId{1}, false, 100);
    given(engine).barge().on_voice(0.9f, 200, 200);
    EXPECT_EQ(eng::dump(engine.handle(eng::Tick{}, 200)), "ArmTimer 3 at 800\nArmTimer 4 at 1400\n");
    given(engine).barge().on_timer(800);  // still sounding: only the give-up time is left
    // The tick is at 790, before timer 3 is due at 800, so the engine does not fire it itself and
    // the dump shows just the cancellation.
    EXPECT_EQ(eng::dump(engine.handle(eng::Tick{}, 790)), "CancelTimer 3\n");
    given(engine).barge().on_playback_finished(UttId{1}, 900);
    // The finish at 900 ends the candidate's give-up timer and starts the 400 ms tail of class 1,
    // due at 1300.
    EXPECT_EQ(eng::dump(engine.handle(eng::Tick{}, 900)), "CancelTimer 4\nArmTimer 5 at 1300\n");

    // A cut utterance ends in the echo record.
    given(engine).echo().mark_started(UttId{1}, 100);
    // Silencing the queue returns effects that have to be applied to the engine; the time passed
    // with them, 950, becomes the end time in the echo record.
    engine.apply_queue_effects(given(engine).queue().silence(), 950);
    EXPECT_EQ(st.echo.entries[0].ended_at, 950u);

    mrm::types::settings::Settings headphones;
    headphones.mic.headphones = true;
    EXPECT_EQ(eng::Engine{headphones}.state().barge.audio_class, 3);
}

// The same rules through the engine: recognition, playback and microphone events feed the detector.
namespace {

// A reply plays (utterance 1 from 100) while the microphone listens.
struct BargeInScenario {
    eng::Engine engine;
    // Has to stay below engine, because members are initialised in declaration order. A copy of
    // this struct would still refer to the state of the original's engine.
    const eng::EngineState& st = engine.state();

    // The first utterance of a fresh engine gets id 1, which the started event and the expected
    // "u1" lines rely on. Playback begins at that event, not when speak is called.
    explicit BargeInScenario(std::uint32_t min_words) : engine(settings(min_words)) {
        given(engine).phase(eng::EnginePhase::Idle);
        given(engine).listening(eng::ListenState::Listening);
        engine.handle(eng::Tick{}, 0);
        engine.speak(eng::UttKind::Reply, "Here are the results of the whole run.", {}, 50);
        engine.handle(eng::TtsEvent{eng::tts::Started{UttId{1}}}, 100);
    }
    static mrm::types::settings::Settings settings(std::uint32_t min_words) {
        mrm::types::settings::Settings s;
        // The setting is eight bits wide, so a value above 255 would wrap; 256 would become 0 and
        // select legacy mode.
        s.barge_in.min_words = static_cast<std::uint8_t>(min_words);
        return s;
    }
    std::string step(eng::EngineInput in, std::uint64_t now) {
        return eng::dump(engine.handle(std::move(in), now));
    }
    std::string interim(std::string text, std::uint64_t now) {
        return step(eng::SttEvent{eng::stt::Interim{std::move(text), {}}}, now);
    }
    // One time serves as both the reported start and the current time, so the expected deadlines
    // follow directly from it.
    std::string voice(float p, std::uint64_t at) {
        return step(eng::MicEvent{eng::mic::VoiceActivity{at, p}}, at);
    }
};

}  // namespace

TEST(BargeInEngineScenario, WordModeStopsOnlyForRealWords) {
    BargeInScenario s(2);
    EXPECT_FALSE(has_line(s.voice(0.99f, 900), "PauseSpeech"));  // sound alone never pauses
    s.step(eng::SttEvent{eng::stt::StartOfTurn{1000}}, 1000);
    const auto murmur = s.interim("yeah okay", 1100);
    EXPECT_FALSE(has_line(murmur, "CutSpeech u1")) << murmur;
    // The interim repeats the earlier words and adds "stop". The ignored murmur before it must not
    // keep the longer text from being judged afresh.
    const auto stop = s.interim("yeah okay stop", 1300);
    EXPECT_TRUE(has_line(stop, "Log debug barge-in confirmed on UttId(1)")) << stop;
    EXPECT_TRUE(has_line(stop, "CutSpeech u1")) << stop;
    // Nothing was paused in word mode, so a cut brings no resume with it.
    EXPECT_FALSE(has_line(stop, "ResumeSpeech")) << stop;
}

TEST(BargeInEngineScenario, LegacyModePausesOnSoundThenConfirmsOrResumes) {
    BargeInScenario word(0);
    // The default audio class is 1, so 0.9 passes its threshold of 0.85. The timers then fall at
    // 1000 plus 600 and 1000 plus 1200.
    const auto pause = word.voice(0.9f, 1000);
    EXPECT_TRUE(has_line(pause, "PauseSpeech")) << pause;
    EXPECT_TRUE(has_line(pause, "ArmTimer 3 at 1600")) << pause;
    EXPECT_TRUE(has_line(pause, "ArmTimer 4 at 2200")) << pause;
    EXPECT_EQ(word.st.out.speaker_state(), eng::SpeakerState::PausedForUser);
    const auto confirm = word.interim("hello there", 1200);
    EXPECT_TRUE(has_line(confirm, "Log debug barge-in confirmed on UttId(1)")) << confirm;
    EXPECT_TRUE(has_line(confirm, "CutSpeech u1")) << confirm;
    EXPECT_TRUE(has_line(confirm, "ResumeSpeech")) << confirm;
    EXPECT_TRUE(has_line(confirm, "CancelTimer 4")) << confirm;

    // A cough: the voice stops early and playback resumes at the 600 ms check.
    BargeInScenario cough(0);
    cough.voice(0.9f, 1000);
    EXPECT_FALSE(has_line(cough.step(eng::MicEvent{eng::mic::VoiceEnded{}}, 1300), "ResumeSpeech"));
    // A plain tick at the due time is enough for the engine to run the check. The release also
    // cancels timer 4, which would otherwise remain armed for 2200.
    const auto check = cough.step(eng::Tick{}, 1600);
    EXPECT_TRUE(has_line(check, "ResumeSpeech")) << check;
    EXPECT_TRUE(has_line(check, "CancelTimer 4")) << check;
    EXPECT_FALSE(has_line(check, "CutSpeech u1")) << check;
    EXPECT_NE(cough.st.out.speaker_state(), eng::SpeakerState::PausedForUser);
}
