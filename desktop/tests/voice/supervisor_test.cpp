// The voice supervisor against fakes of the audio engine, recognition, synthesis and the hook,
// on a manual clock: the tick and its stall watch, the drain and the send gate, the hot frames,
// the microphone test, the preview, key recording, the standing state and the port.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "voice/voice_fakes.hpp"

namespace mrm::desktop::voice::testing {
namespace {

namespace act = conv::engine::act;
namespace eng = conv::engine;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using types::ids::UttId;

// ---- the tick

TEST_F(VoiceFixture, ALateTickIsOneStallWarningAndOneTick) {
    start();
    run_voice();
    tick();
    EXPECT_EQ(stats().stalls, 0u);

    const auto ticks = stats().ticks.load();
    pass(300ms);
    EXPECT_EQ(stats().ticks.load(), ticks + 1) << "missed ticks are skipped, never delivered in a burst";
    EXPECT_EQ(stats().stalls, 1u);
    EXPECT_EQ(stats().last_stall_ms, 300u);

    pass(249ms);
    EXPECT_EQ(stats().stalls, 1u) << "249 ms late is no stall";
    pass(250ms);
    EXPECT_EQ(stats().stalls, 2u);
    EXPECT_EQ(stats().last_stall_ms, 250u);
}

// With no runtime and no microphone test there is nothing to drain: the loop sleeps until a
// message instead of ticking, and a long sleep is no stall once voice starts.
TEST_F(VoiceFixture, WithoutVoiceTheLoopWaitsForMessagesInsteadOfTicking) {
    start();
    settle();
    const auto resting = stats().ticks.load();
    clock.advance(5s);
    command(act::SetListening{true});
    EXPECT_EQ(stats().ticks.load(), resting) << "no tick without a runtime";

    run_voice();
    tick();
    EXPECT_GT(stats().ticks.load(), resting) << "a running voice is drained every tick";
    EXPECT_EQ(stats().stalls, 0u) << "the sleep before voice started was no stall";

    stop_voice();
    const auto stopped = stats().ticks.load();
    clock.advance(2s);
    ASSERT_TRUE(sup->handle.try_send(msg::MicTest{true}));
    settle();
    tick();
    EXPECT_GT(stats().ticks.load(), stopped) << "the microphone test is drained every tick";
    EXPECT_EQ(stats().stalls, 0u);
}

// What a source queues is drained when it rings, not on the next tick: the clock stands still here,
// so nothing below could wait for one. (Waiting for the tick cost the end of a turn up to 10 ms on
// its way to the agent, and ticked a hundred times a second while listening.)
TEST_F(VoiceFixture, EachSourceIsDrainedAsItRingsWithoutATick) {
    start();
    run_voice();
    command(act::SetListening{true});
    auto audio = engine();
    const auto ticks = stats().ticks.load();

    audio->push(au::event::MicFrame{std::make_shared<const std::vector<std::int16_t>>(1280, 5)});
    EXPECT_TRUE(eventually([&] { return speech->frames == 1u; })) << "a microphone frame goes to recognition";
    // Each on its own, each reaching the session on its own ring.
    const auto built = session::steady_ms(clock.now());
    audio->push(au::event::SpeechStarted{40, 0.8f});
    EXPECT_THAT(take(1), ElementsAre(VoiceEvent{eng::MicEvent{eng::mic::VoiceActivity{built + 40, 0.8f}}}));
    ASSERT_TRUE(stt_tx->try_send(eng::SttEvent{eng::stt::StartOfTurn{3}}));
    EXPECT_THAT(take(1), ElementsAre(VoiceEvent{eng::SttEvent{eng::stt::StartOfTurn{built + 3}}}));
    ASSERT_TRUE(ptt_tx->try_send(types::PttEvent::Down));
    EXPECT_THAT(take(1), ElementsAre(VoiceEvent{types::PttEvent::Down}));
    ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Audio{4, 48000, {1, 2}}}));
    EXPECT_TRUE(eventually([&] { return audio->sent<au::cmd::PushPcm>().size() == 1u; }))
        << "synthesised audio goes to the player";
    ASSERT_TRUE(tts_notice_tx->try_send(EngineNotice{notice::Degraded{EngineSide::Tts, true}}));
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(page->mu);
        return std::ranges::any_of(
            page->events, [](auto const& e) { return std::holds_alternative<types::ui::ev::Banner>(e); });
    })) << "a notice is shown";
    EXPECT_EQ(stats().ticks.load(), ticks) << "none of it waited for a tick";
    EXPECT_EQ(page->hot_count(), 0u) << "level frames go on the tick only";
}

// The audio engine counts a voice onset from its own start, the recognizer a turn's start from the
// origin it was built with: both reach the session as instants of the steady clock, however long
// after the start they come, and a runtime built later counts from its own start.
TEST_F(VoiceFixture, OnsetsAndTurnStartsReachTheSessionOnTheSteadyClock) {
    start();
    for (std::size_t build = 0; build < 2; ++build) {
        SCOPED_TRACE(build);
        clock.advance(7s);
        const rt::SteadyTime built = clock.now();
        run_voice();
        {
            std::lock_guard l(speech->mu);
            ASSERT_TRUE(speech->setup);
            EXPECT_EQ(speech->setup->origin, built) << "the recognizer counts from where it was built";
        }
        command(act::SetListening{true});
        run_for(50ms);
        engine(build)->push(au::event::SpeechStarted{40, 0.8f});
        EXPECT_THAT(take(1), ElementsAre(VoiceEvent{eng::MicEvent{
                                 eng::mic::VoiceActivity{session::steady_ms(built) + 40, 0.8f}}}));
        ASSERT_TRUE(stt_tx->try_send(eng::SttEvent{eng::stt::StartOfTurn{1500}}));
        EXPECT_THAT(
            take(1),
            ElementsAre(VoiceEvent{eng::SttEvent{eng::stt::StartOfTurn{session::steady_ms(built) + 1500}}}));
        stop_voice();
    }
}

TEST_F(VoiceFixture, ALongCommandIsReportedButStartingVoiceIsNot) {
    start();
    // The audio engine takes three seconds of the clock to start.
    on_audio = [this] { clock.advance(3s); };
    run_voice();
    EXPECT_EQ(stats().blocked_commands, 0u) << "starting audio engines is exempt";

    // The synthesis takes as long to take the end of the preview's text.
    speech->on_end = [this](std::uint32_t, rt::Sender<SynthEvent>&) { clock.advance(3s); };
    auto [tx, rx] = rt::oneshot<std::expected<void, std::string>>();
    ASSERT_TRUE(sup->handle.try_send(msg::Preview{"flux-kit-en", "hi", 1.0f, {}, std::move(tx)}));
    ASSERT_TRUE(eventually([&] { return stats().blocked_commands.load() == 1; }));
    EXPECT_EQ(stats().last_blocked_ms, 3000u);
    EXPECT_TRUE(rx.try_recv().has_value());
}

// ---- the drain and the send gate

TEST_F(VoiceFixture, FramesReachRecognitionOnlyWhileTheSendGateIsOpen) {
    start();
    run_voice();
    auto audio = engine();
    EXPECT_EQ(audio->sent<au::cmd::SetSendGate>().back().open, false) << "the standing gate starts closed";
    auto frame = [] {
        return au::event::MicFrame{std::make_shared<const std::vector<std::int16_t>>(1280, 7)};
    };

    for (int i = 0; i < 26; ++i) audio->push(frame());
    tick();
    EXPECT_EQ(speech->frames, 0u);
    EXPECT_EQ(stats().gated_frames, 26u);

    command(act::SetListening{true});
    EXPECT_EQ(audio->sent<au::cmd::SetSendGate>().back().open, true);
    audio->push(frame());
    audio->push(frame());
    tick();
    EXPECT_EQ(speech->frames, 2u);
    EXPECT_EQ(speech->samples, 2560u);

    {
        std::lock_guard l(speech->mu);
        speech->refuse_audio = true;
    }
    for (int i = 0; i < 13; ++i) audio->push(frame());
    tick();
    EXPECT_EQ(stats().refused_frames, 13u) << "a refused frame is counted and dropped";
    EXPECT_EQ(speech->frames, 2u);
}

TEST_F(VoiceFixture, APushToTalkTurnKeepsItsFirstFramesUntilTheGateOpens) {
    start();
    run_voice();
    auto audio = engine();
    auto frame = [] {
        return au::event::MicFrame{std::make_shared<const std::vector<std::int16_t>>(1280, 3)};
    };
    // The key goes down; the replayed start of the turn arrives before the session opens the gate.
    ASSERT_TRUE(ptt_tx->try_send(types::PttEvent::Down));
    tick();
    for (int i = 0; i < 3; ++i) audio->push(frame());
    tick();
    EXPECT_EQ(speech->frames, 0u);
    EXPECT_EQ(stats().gated_frames, 0u);
    command(act::SetListening{true});
    EXPECT_EQ(speech->frames, 3u) << "held frames go first once the gate opens";

    // Without a key press a closed gate drops frames as before.
    command(act::SetListening{false});
    audio->push(frame());
    tick();
    EXPECT_EQ(speech->frames, 3u);
    EXPECT_EQ(stats().gated_frames, 1u);
}

TEST_F(VoiceFixture, TheDrainTakesItsSourcesInOrderAndFeedsThePlayer) {
    start();
    run_voice();
    auto audio = engine();
    const auto built = session::steady_ms(clock.now());
    ASSERT_TRUE(audio->empty());
    // One of each source, in the drain's order.
    audio->push(au::event::SpeechStarted{1200, 0.9f});
    audio->push(au::event::DspStatus{0, 0, 2});
    audio->push(au::event::Device{au::device_event::MicInUse{"rec", true}});
    audio->push(au::event::Device{au::device_event::Removed{"input:x", au::AudioDirection::Input}});
    audio->push(au::event::EndOfTurn{});
    ASSERT_TRUE(ptt_tx->try_send(types::PttEvent::Down));
    ASSERT_TRUE(stt_tx->try_send(eng::SttEvent{eng::stt::StartOfTurn{5}}));
    ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Audio{7, 48000, {1, 2}}}));
    ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Audio{7, 24000, {3}}}));
    ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Finished{7, 3}}));
    ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Finished{8, 0}}));
    tick();

    auto got = take(6);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[0], (VoiceEvent{eng::MicEvent{eng::mic::VoiceActivity{built + 1200, 0.9f}}}));
    EXPECT_EQ(got[1], (VoiceEvent{eng::MicEvent{eng::mic::AudioClass{2}}}));
    EXPECT_EQ(got[2], (VoiceEvent{eng::MicEvent{eng::mic::MicInUse{"rec", true}}}));
    EXPECT_EQ(got[3], (VoiceEvent{types::PttEvent::Down}));
    EXPECT_EQ(got[4], (VoiceEvent{eng::SttEvent{eng::stt::StartOfTurn{built + 5}}}));
    EXPECT_EQ(got[5], (VoiceEvent{eng::TtsEvent{eng::tts::Finished{UttId{8}}}}))
        << "only the utterance that had no audio ends from the synthesis side";
    EXPECT_EQ(speech->force_ends, 1u) << "the engine's end of turn ends the recognizer's turn";

    using namespace au::cmd;
    // Down enters held capture; a rate change ends the player's utterance and begins it again.
    auto kinds = audio->kinds();
    std::vector<std::size_t> tail(kinds.end() - 8, kinds.end());
    EXPECT_THAT(tail,
                ElementsAre(AudioCommand(BeginTurn{}).index(), AudioCommand(BeginUtterance{}).index(),
                            AudioCommand(PushPcm{}).index(), AudioCommand(EndUtterance{}).index(),
                            AudioCommand(BeginUtterance{}).index(), AudioCommand(PushPcm{}).index(),
                            AudioCommand(EndUtterance{}).index(), AudioCommand(EndUtterance{}).index()));
    auto begins = audio->sent<BeginUtterance>();
    ASSERT_EQ(begins.size(), 2u);
    EXPECT_EQ(begins[0].sample_rate, 48000u);
    EXPECT_EQ(begins[1].sample_rate, 24000u);
}

TEST_F(VoiceFixture, PlaybackEventsTrackThePlayingUtterance) {
    start();
    run_voice();
    auto audio = engine();
    audio->push(au::event::UtteranceStarted{UttId{3}});
    audio->push(au::event::UtteranceFinished{UttId{9}, false});  // not the playing one: still forwarded
    audio->push(au::event::Notice{"render: device lost", false, au::AudioDirection::Output});
    audio->push(au::event::UtteranceCut{0, UttId{3}, 420});
    audio->push(au::event::Notice{"render: gone", true, std::nullopt});
    tick();
    auto got = take(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], (VoiceEvent{eng::TtsEvent{eng::tts::Started{UttId{3}}}}));
    EXPECT_EQ(got[1], (VoiceEvent{eng::TtsEvent{eng::tts::Finished{UttId{9}}}}));
    EXPECT_EQ(got[2], (VoiceEvent{eng::TtsEvent{eng::tts::Error{"render: device lost", UttId{3}, false}}}))
        << "a failure names what was playing";
    EXPECT_EQ(got[3], (VoiceEvent{eng::TtsEvent{eng::tts::Interrupted{std::nullopt, UttId{3}}}}));
    EXPECT_EQ(got[4], (VoiceEvent{eng::TtsEvent{eng::tts::Error{"render: gone", std::nullopt, true}}}));
}

// A microphone or speaker the engine cannot use is told in words, and so is a speaker's return (a
// microphone's is the session's to word: it depends on how the user talks then). A missing
// microphone says nothing about the line being played; a missing speaker ends it, as any playback
// failure does.
TEST_F(VoiceFixture, ADeviceThatCannotBeUsedIsAToastAndOnlyTheSpeakerEndsTheLine) {
    start();
    run_voice();
    command(act::Speak{"Here is the plan.", UttId{3}, true});
    auto audio = engine();
    audio->push(au::event::UtteranceStarted{UttId{3}});
    audio->push(au::event::Notice{"microphone not found: no microphone", false, au::AudioDirection::Input});
    audio->push(au::event::DeviceBack{au::AudioDirection::Input});
    audio->push(au::event::Notice{"no output device: none", false, au::AudioDirection::Output});
    audio->push(au::event::DeviceBack{au::AudioDirection::Output});
    tick();
    auto got = take(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (VoiceEvent{eng::TtsEvent{eng::tts::Started{UttId{3}}}}));
    EXPECT_EQ(got[1], (VoiceEvent{eng::MicEvent{eng::mic::MicMissing{true}}}))
        << "the microphone's trouble does not end the line: the session learns nothing is heard";
    EXPECT_EQ(got[2], (VoiceEvent{eng::MicEvent{eng::mic::MicMissing{false}}}));
    EXPECT_EQ(got[3],
              (VoiceEvent{eng::TtsEvent{eng::tts::Error{"no output device: none", UttId{3}, false}}}));
    std::vector<types::ui::Toast> toasts;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : ui_events(0))
            if (auto* t = std::get_if<types::ui::ev::Toast>(&e); t && t->toast.id.starts_with("audio-"))
                toasts.push_back(t->toast);
        return toasts.size() >= 3;
    }));
    ASSERT_EQ(toasts.size(), 3u);
    EXPECT_EQ(toasts[0],
              device_trouble_toast(au::AudioDirection::Input, "microphone not found: no microphone"));
    EXPECT_EQ(toasts[0].title, "No microphone");
    EXPECT_NE(toasts[0].text.find("microphone not found: no microphone"), std::string::npos)
        << toasts[0].text;
    EXPECT_NE(toasts[0].text.find("by itself"), std::string::npos) << toasts[0].text;
    EXPECT_EQ(toasts[1].title, "No speaker");
    EXPECT_EQ(toasts[1], device_trouble_toast(au::AudioDirection::Output, "no output device: none", true))
        << "the line it cut is told in the speaker's toast, not in a second one";
    EXPECT_THAT(toasts[1].text, HasSubstr("Replies are shown meanwhile"));
    EXPECT_THAT(toasts[1].text, HasSubstr("stopped part-way; all of it is in the transcript"));
    EXPECT_EQ(toasts[1].id, toasts[2].id) << "the return takes the loss's place";
    EXPECT_EQ(toasts[2], speaker_back_toast());
    EXPECT_NE(toasts[0].id, toasts[1].id);
}

// A microphone that goes away while the recognizer's turn is open ends that turn on the service,
// once: with nothing more to hear, the service would keep it open. Without an open turn (none yet,
// or one ended) nothing is sent.
TEST_F(VoiceFixture, AMicrophoneGoneMidTurnEndsTheRecognizersTurnOnce) {
    start();
    run_voice();
    command(act::SetListening{true});
    auto audio = engine();
    auto mic_gone = [&] {
        audio->push(au::event::Notice{"capture: device lost", false, au::AudioDirection::Input});
        auto got = take(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], (VoiceEvent{eng::MicEvent{eng::mic::MicMissing{true}}}));
    };
    auto recognizer = [&](eng::SttEvent e) {
        ASSERT_TRUE(stt_tx->try_send(std::move(e)));
        EXPECT_EQ(take(1).size(), 1u);
    };
    mic_gone();
    EXPECT_EQ(force_ends(), 0u) << "no turn open";
    recognizer(eng::SttEvent{eng::stt::StartOfTurn{5}});
    recognizer(eng::SttEvent{eng::stt::Interim{"please run the", {}}});
    mic_gone();
    EXPECT_EQ(force_ends(), 1u) << "the open turn is ended on the service";
    mic_gone();
    EXPECT_EQ(force_ends(), 1u) << "ended once";
    recognizer(eng::SttEvent{eng::stt::EndOfTurn{"please run the tests", 0.9f, 0}});
    recognizer(eng::SttEvent{eng::stt::StartOfTurn{9}});
    recognizer(eng::SttEvent{eng::stt::EndOfTurnEmpty{}});
    mic_gone();
    EXPECT_EQ(force_ends(), 1u) << "the service ended the turn itself";
}

// A warning that names no device (a watcher that could not start) stops no sound: it is a toast,
// and the line playing is left to end by itself.
TEST_F(VoiceFixture, AnAudioWarningWithoutADeviceEndsNoLine) {
    start();
    run_voice();
    command(act::Speak{"Still speaking.", UttId{3}, true});
    auto audio = engine();
    audio->push(au::event::UtteranceStarted{UttId{3}});
    for (std::string_view w :
         {"device watcher: audio device error: refused", "mic-in-use watcher: no threads"})
        audio->push(au::event::Notice{std::string(w), false, std::nullopt});
    audio->push(au::event::UtteranceFinished{UttId{3}, false});
    tick();
    EXPECT_THAT(take(2), ElementsAre(VoiceEvent{eng::TtsEvent{eng::tts::Started{UttId{3}}}},
                                     VoiceEvent{eng::TtsEvent{eng::tts::Finished{UttId{3}}}}))
        << "no error names the line that goes on playing";
    std::vector<types::ui::Toast> toasts;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : ui_events(0))
            if (auto* t = std::get_if<types::ui::ev::Toast>(&e); t && t->toast.id.starts_with("audio-"))
                toasts.push_back(t->toast);
        return toasts.size() >= 2;
    }));
    EXPECT_EQ(toasts[0], audio_notice_toast("device watcher: audio device error: refused"));
    EXPECT_THAT(toasts[1].text, HasSubstr("mic-in-use watcher: no threads"));
    EXPECT_EQ(toasts[0].tone, types::ui::ToastTone::Amber);
}

// A line that synthesis gives up part-way ends in the session as before, and the user is told that
// a reply stopped short: once for a run of such lines, again only after a line has played to its end.
// A fatal error (told by its own notice), a line the user cut and a line nobody waits for say
// nothing; a line given up before any of it played was not cut short, only not spoken.
TEST_F(VoiceFixture, ALineGivenUpIsToldOnceUntilALinePlaysToItsEnd) {
    start();
    run_voice();
    auto audio = engine();
    auto given_up = [&](std::uint32_t utt, bool fatal = false, bool some_played = true) {
        if (some_played) {
            ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Audio{utt, 48000, {1, 2}}}));
        }
        ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Error{"given up", utt, fatal}}));
    };
    auto played = [&](std::uint32_t utt) {
        command(act::Speak{"Done.", UttId{utt}, true});
        audio->push(au::event::UtteranceStarted{UttId{utt}});
        audio->push(au::event::UtteranceFinished{UttId{utt}, false});
    };
    // Two lines lost in a row: one toast.
    command(act::Speak{"First part.", UttId{4}, true});
    command(act::Speak{"Second part.", UttId{5}, true});
    given_up(4);
    given_up(5);
    tick();
    EXPECT_THAT(take(2),
                ElementsAre(VoiceEvent{eng::TtsEvent{eng::tts::Error{"given up", UttId{4}, false}}},
                            VoiceEvent{eng::TtsEvent{eng::tts::Error{"given up", UttId{5}, false}}}));
    // A line heard whole re-arms it.
    played(6);
    command(act::Speak{"Third part.", UttId{7}, true});
    given_up(7);
    tick();
    EXPECT_EQ(take(3).size(), 3u);
    // Re-armed, but none of these is a reply cut short by a failure.
    played(8);
    command(act::Speak{"Fatal.", UttId{9}, true});
    given_up(9, true);
    command(act::Speak{"Cut by the user.", UttId{10}, true});
    command(act::CutSpeech{UttId{10}});
    given_up(10);
    given_up(99);
    command(act::Speak{"Last part.", UttId{11}, true});
    given_up(11);
    tick();
    EXPECT_EQ(take(6).size(), 6u);
    // A line the player finished with no speaker to play it was not heard to its end: no re-arm.
    command(act::Speak{"Nobody hears this.", UttId{12}, true});
    audio->push(au::event::UtteranceStarted{UttId{12}});
    audio->push(au::event::UtteranceFinished{UttId{12}, true});
    command(act::Speak{"Nor this.", UttId{13}, true});
    given_up(13);
    tick();
    EXPECT_EQ(take(3).size(), 3u);
    // Re-armed, and a line given up before any of it played: nothing was cut, but it was not
    // spoken; said so unless the banner says spoken replies are off (its switch comes first).
    played(15);
    command(act::Speak{"Refused before a sound.", UttId{14}, true});
    given_up(14, false, false);
    tick();
    EXPECT_EQ(take(3).size(), 3u);
    played(16);
    command(act::Speak{"Refused, voice off.", UttId{17}, true});
    ASSERT_TRUE(tts_notice_tx->try_send(
        EngineNotice{notice::EngineSwitched{255, EngineSide::Tts, "replies are shown, not spoken"}}));
    given_up(17, false, false);
    tick();
    EXPECT_EQ(take(3).size(), 3u);
    // Every toast before it has reached the windows once the detector's has.
    audio->push(au::event::DetectorFallback{"energy-spectral", "/x/vad.onnx", true, "missing"});
    tick();
    std::vector<types::ui::Toast> cut;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : ui_events(0))
            if (auto* t = std::get_if<types::ui::ev::Toast>(&e)) {
                if (t->toast.id == "voice-detector") return true;
                if (t->toast.id == line_cut_toast().id) cut.push_back(t->toast);
            }
        return false;
    }));
    ASSERT_EQ(cut.size(), 4u) << "after 4 and 5, after 7, after 11, after 14";
    EXPECT_EQ(cut[0], line_cut_toast());
    EXPECT_EQ(cut[3], line_unspoken_toast());
    EXPECT_THAT(cut[0].text, HasSubstr("in the transcript"));
}

// A line synthesis gives up after some of its audio reached the player (it stalled, or its engine
// went away for good) ends in the player too: the player plays what it holds and moves on, so the
// next line is heard instead of waiting behind one whose rest never comes. The player's own end
// of the given-up line is no second end for the session.
TEST_F(VoiceFixture, ALineGivenUpPartWayEndsInThePlayerSoTheNextOnePlays) {
    start();
    run_voice();
    auto audio = engine();
    struct Case {
        bool fatal;
        std::uint32_t given_up, next;
    };
    for (const Case c : {Case{false, 4, 5}, Case{true, 6, 7}}) {
        SCOPED_TRACE(c.fatal ? "fatal" : "not fatal");
        command(act::Speak{"A long line that stalls.", UttId{c.given_up}, true});
        command(act::Speak{"The next line.", UttId{c.next}, true});
        ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Audio{c.given_up, 48000, {1, 2}}}));
        ASSERT_TRUE(tts_tx->try_send(
            SynthEvent{dg::tts::tts_event::Error{"the voice did not answer in time", c.given_up, c.fatal}}));
        ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Audio{c.next, 48000, {3}}}));
        ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Finished{c.next, 14}}));
        tick();
        EXPECT_THAT(take(1), ElementsAre(VoiceEvent{eng::TtsEvent{eng::tts::Error{
                                 "the voice did not answer in time", UttId{c.given_up}, c.fatal}}}));
        std::vector<UttId> ended;
        for (auto const& e : audio->sent<au::cmd::EndUtterance>()) ended.push_back(e.utt);
        EXPECT_THAT(ended, ::testing::IsSupersetOf({UttId{c.given_up}, UttId{c.next}}))
            << "the given-up line ends in the player, or the next one waits behind it for good";
        audio->push(au::event::UtteranceStarted{UttId{c.given_up}});
        audio->push(au::event::UtteranceFinished{UttId{c.given_up}, false});
        audio->push(au::event::UtteranceStarted{UttId{c.next}});
        audio->push(au::event::UtteranceFinished{UttId{c.next}, false});
        tick();
        EXPECT_THAT(take(3), ElementsAre(VoiceEvent{eng::TtsEvent{eng::tts::Started{UttId{c.given_up}}}},
                                         VoiceEvent{eng::TtsEvent{eng::tts::Started{UttId{c.next}}}},
                                         VoiceEvent{eng::TtsEvent{eng::tts::Finished{UttId{c.next}}}}))
            << "the given-up line ended once, with its error";
    }
}

// A detector that fell back is told once a run as a toast, whichever engine reports it and how
// often; the session sees none of it (it is no playback failure).
TEST_F(VoiceFixture, ADetectorFallbackIsOneToastARun) {
    start();
    run_voice();
    const au::event::DetectorFallback fell{"energy-spectral", "/opt/murmel/silero_vad_v5.onnx", true,
                                           "/opt/murmel/silero_vad_v5.onnx: No such file or directory"};
    auto detector_toasts = [&] {
        std::vector<types::ui::Toast> out;
        for (auto& e : ui_events(0))
            if (auto* t = std::get_if<types::ui::ev::Toast>(&e); t && t->toast.id == "voice-detector")
                out.push_back(t->toast);
        return out;
    };
    // What the engine sent after the fallback reached the session: the fallback has been handled.
    auto session_saw = [&](std::string_view notice) {
        const VoiceEvent want{eng::TtsEvent{eng::tts::Error{std::string(notice), std::nullopt, false}}};
        return eventually([&] {
            while (auto e = events->try_recv())
                if (*e == want) return true;
            return false;
        });
    };
    engine()->push(fell);
    engine()->push(fell);
    engine()->push(au::event::Notice{"render: device lost", false, au::AudioDirection::Output});
    tick();
    auto got = take(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0],
              (VoiceEvent{eng::TtsEvent{eng::tts::Error{"render: device lost", std::nullopt, false}}}))
        << "the fallback is not passed to the session";
    auto toasts = detector_toasts();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0], detector_fallback_toast(true));
    EXPECT_EQ(toasts[0].tone, types::ui::ToastTone::Amber);
    EXPECT_NE(toasts[0].text.find("missing"), std::string::npos) << toasts[0].text;

    // The next engine of the same run reports it again: nothing more is shown.
    stop_voice();
    run_voice();
    ASSERT_EQ(engine_count(), 2u);
    engine(1)->push(fell);
    engine(1)->push(au::event::Notice{"render: gone", false, au::AudioDirection::Output});
    tick();
    ASSERT_TRUE(session_saw("render: gone"));
    EXPECT_TRUE(detector_toasts().empty());

    EXPECT_NE(detector_fallback_toast(false).text.find("can't be read"), std::string::npos)
        << "a file that is there is not called missing";
}

// The microphone test's engine builds the same detector: its fallback is told at once, and the
// voice engine after it says nothing more in that run.
TEST_F(VoiceFixture, TheMicrophoneTestsDetectorFallbackIsToldToo) {
    start();
    const au::event::DetectorFallback fell{"energy-spectral", "/opt/murmel/silero_vad_v5.onnx", false,
                                           "/opt/murmel/silero_vad_v5.onnx: Permission denied"};
    std::vector<types::ui::Toast> toasts;
    auto collect = [&] {
        for (auto& e : ui_events(0))
            if (auto* t = std::get_if<types::ui::ev::Toast>(&e); t && t->toast.id == "voice-detector")
                toasts.push_back(t->toast);
    };
    ASSERT_TRUE(sup->handle.try_send(msg::MicTest{true}));
    ASSERT_TRUE(eventually([&] { return stats().mic_test.load(); }));
    engine(0)->push(fell);
    tick();
    ASSERT_TRUE(eventually([&] {
        collect();
        return !toasts.empty();
    })) << "the test's engine is not left to drop it";
    EXPECT_EQ(toasts[0], detector_fallback_toast(false));

    ASSERT_TRUE(sup->handle.try_send(msg::MicTest{false}));
    ASSERT_TRUE(eventually([&] { return !stats().mic_test.load(); }));
    run_voice();
    ASSERT_EQ(engine_count(), 2u);
    engine(1)->push(fell);
    engine(1)->push(au::event::Notice{"render: gone", false, au::AudioDirection::Output});
    tick();
    auto got = take(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (VoiceEvent{eng::TtsEvent{eng::tts::Error{"render: gone", std::nullopt, false}}}));
    collect();
    EXPECT_EQ(toasts.size(), 1u) << "once a run";
}

// ---- the session's commands

TEST_F(VoiceFixture, SpeakBeginsOnceAndCancelStopsThePlayerFirst) {
    start();
    run_voice();
    command(act::Speak{"one", UttId{7}, false});
    command(act::Speak{"two", UttId{7}, false});
    command(act::Speak{"three", UttId{7}, true});
    command(act::CutSpeech{UttId{11}});
    EXPECT_THAT(speech->calls_copy(), ElementsAre("begin 7 flux-kit-en 1", "text 7 one", "text 7 two",
                                                  "text 7 three", "end 7", "cancel 11"));
    auto cancels = engine()->sent<au::cmd::CancelUtterance>();
    ASSERT_EQ(cancels.size(), 1u);
    EXPECT_EQ(cancels[0].utt, UttId{11});
    // Audio of the cut utterance still on its way from the synthesis never reaches the player: begun
    // there, it would never end and would hold every later line behind it.
    ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Audio{11, 48000, {1, 2}}}));
    ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Audio{12, 48000, {3}}}));
    tick();
    auto begins = engine()->sent<au::cmd::BeginUtterance>();
    ASSERT_EQ(begins.size(), 1u);
    EXPECT_EQ(begins[0].utt, UttId{12});
    command(act::FinishPttTurn{});
    command(act::Earcon{2});
    EXPECT_EQ(engine()->sent<au::cmd::EndTurn>().size(), 1u);
    EXPECT_EQ(engine()->sent<au::cmd::PlayEarcon>().at(0).kind, 2);
}

// A voice and a speed saved while voice runs speak the next line, and so does an engine: once no
// line is being synthesised the chosen engine takes over (without a new runtime, so recognition
// runs on) and the title bar names it. A line begun while another is still under way stays on the
// engine speaking, in a voice of that engine.
TEST_F(VoiceFixture, TheVoiceSpeedAndEngineSavedLastSpeakTheNextLine) {
    using types::settings::TtsEngineChoice;
    start();
    run_voice();
    command(act::Speak{"one", UttId{7}, true});
    Settings changed;
    changed.tts.voice = "flux-other-en";
    changed.tts.speed = 1.25f;
    settings.first.send(changed);
    command(act::Speak{"two", UttId{8}, true});
    changed.tts.engine = TtsEngineChoice::Aura2;
    changed.tts.voice = "aura-2-thalia-en";
    settings.first.send(changed);
    command(act::Speak{"three", UttId{9}, true});
    auto begins = [&] {
        auto calls = speech->calls_copy();
        std::erase_if(
            calls, [](std::string const& c) { return !c.starts_with("begin") && !c.starts_with("engine"); });
        return calls;
    };
    EXPECT_THAT(begins(), ElementsAre("begin 7 flux-kit-en 1", "begin 8 flux-other-en 1.25",
                                      "begin 9 flux-kit-en 1.25"))
        << "lines 7 and 8 are still being synthesised: 9 stays on the engine speaking them";

    for (std::uint32_t utt : {7u, 8u, 9u})
        ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Finished{utt, 3}}));
    (void)take(3);
    (void)ui_events(0);  // what was shown so far
    command(act::Speak{"four", UttId{10}, true});
    EXPECT_THAT(begins(),
                ElementsAre("begin 7 flux-kit-en 1", "begin 8 flux-other-en 1.25", "begin 9 flux-kit-en 1.25",
                            "engine aura2", "begin 10 aura-2-thalia-en 1.25"))
        << "the next line is the chosen engine's";
    EXPECT_EQ(stats().runtime_builds, 1u) << "recognition and the audio engine run on";
    auto shown = ui_events(1);
    ASSERT_EQ(shown.size(), 1u);
    auto const* engine = std::get_if<types::ui::ev::Engine>(&shown[0]);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->engine.tts, "Aura-2") << "the title bar names the engine that speaks";
    EXPECT_EQ(engine->engine.stt, "") << "recognition is not what changed";

    // A preview of the other engine while a line is synthesised is refused, not sent to this one.
    auto preview = [&](TtsEngineChoice e, std::string voice) {
        auto [tx, rx] = rt::oneshot<std::expected<void, std::string>>();
        EXPECT_TRUE(sup->handle.try_send(msg::Preview{std::move(voice), "hi", 1.0f, e, std::move(tx)}));
        settle();
        auto r = rx.try_recv();
        EXPECT_TRUE(r.has_value());
        return r ? *r : std::expected<void, std::string>{};
    };
    auto busy = preview(TtsEngineChoice::Flux, "flux-kit-en");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), kPreviewBusy);
    // A line cut by the user is synthesised no longer once synthesis answers the cut.
    command(act::CutSpeech{UttId{10}});
    ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Interrupted{10, 0, std::nullopt}}));
    (void)take(1);
    EXPECT_TRUE(preview(TtsEngineChoice::Flux, "flux-kit-en").has_value());
    auto calls = speech->calls_copy();
    EXPECT_THAT(
        std::vector<std::string>(calls.end() - 4, calls.end()),
        ElementsAre("engine flux", "begin 4294967294 flux-kit-en 1", "text 4294967294 hi", "end 4294967294"));
}

// A microphone, a speaker or a push-to-talk key saved while voice runs is used at once (whoever
// saved it: the page's device picker also tells the supervisor, and that is not a second switch),
// without a new runtime: recognition and synthesis run on. A turn held with the old key ends.
TEST_F(VoiceFixture, ADeviceOrPushToTalkKeySavedWhileVoiceRunsIsUsedAtOnce) {
    start();
    run_voice();
    auto audio = engine();
    {
        std::lock_guard l(hook->mu);
        ASSERT_EQ(hook->started, 1u);
    }
    Settings changed;
    changed.mic.device = "usb-mic";
    changed.mic.output_device = "hdmi";
    settings.first.send(changed);
    ASSERT_TRUE(eventually([&] { return audio->sent<au::cmd::SelectOutput>().size() == 1u; }));
    ASSERT_EQ(audio->sent<au::cmd::SelectInput>().size(), 1u);
    EXPECT_EQ(audio->sent<au::cmd::SelectInput>()[0].id, "usb-mic");
    EXPECT_EQ(audio->sent<au::cmd::SelectOutput>()[0].id, "hdmi");
    ASSERT_TRUE(sup->handle.try_send(msg::SelectDevice{"usb-mic", au::AudioDirection::Input}));
    settle();
    EXPECT_EQ(audio->sent<au::cmd::SelectInput>().size(), 1u) << "the same device is not selected twice";
    ASSERT_TRUE(sup->handle.try_send(msg::SelectDevice{std::nullopt, au::AudioDirection::Input}));
    settle();
    ASSERT_EQ(audio->sent<au::cmd::SelectInput>().size(), 2u) << "the picker's own choice still goes through";
    EXPECT_EQ(audio->sent<au::cmd::SelectInput>()[1].id, std::nullopt);
    changed.mic.device = std::nullopt;  // as the picker saves it

    ASSERT_TRUE(ptt_tx->try_send(types::PttEvent::Down));
    EXPECT_THAT(take(1), ElementsAre(VoiceEvent{types::PttEvent::Down}));
    changed.input.ptt_key = "F9";
    settings.first.send(changed);
    EXPECT_THAT(take(1), ElementsAre(VoiceEvent{types::PttEvent::Cancelled}))
        << "the turn held with the old key ends";
    // The cancel is told before the new hook is up and the audio turn's end is sent: wait for them.
    EXPECT_TRUE(eventually([&] {
        std::lock_guard l(hook->mu);
        return hook->started == 2u && hook->destroyed == 1u;
    })) << "a hook for the new key, the old key's hook stopped";
    EXPECT_TRUE(eventually([&] { return audio->sent<au::cmd::EndTurn>().size() == 1u; }));
    ASSERT_TRUE(ptt_tx->try_send(types::PttEvent::Down));
    EXPECT_THAT(take(1), ElementsAre(VoiceEvent{types::PttEvent::Down})) << "the new hook is followed";

    changed.ui.theme = types::settings::Theme::Dark;
    settings.first.send(changed);
    settle();
    {
        std::lock_guard l(hook->mu);
        EXPECT_EQ(hook->started, 2u) << "another setting leaves the hook alone";
    }
    EXPECT_EQ(audio->sent<au::cmd::SelectInput>().size(), 2u);
    EXPECT_EQ(stats().runtime_builds, 1u) << "voice did not start again";
}

// Noise suppression and echo cancellation as saved are what an engine starts with (voice and the
// microphone test alike); they had been left on whatever Settings said.
TEST_F(VoiceFixture, TheSavedNoiseAndEchoChoicesAreWhatAnEngineStartsWith) {
    Settings changed;
    changed.mic.noise_suppression = false;
    changed.mic.echo_cancellation = false;
    settings.first.send(changed);
    start();
    run_voice();
    EXPECT_EQ(engine(0)->config.dsp.processing_option, 0) << "noise suppression off";
    EXPECT_FALSE(engine(0)->config.dsp.echo_cancellation);
    changed.mic.noise_suppression = true;
    settings.first.send(changed);
    ASSERT_TRUE(sup->handle.try_send(msg::MicTest{true}));
    ASSERT_TRUE(eventually([&] { return stats().mic_test.load(); }));
    EXPECT_EQ(engine(1)->config.dsp.processing_option, 1);
    EXPECT_FALSE(engine(1)->config.dsp.echo_cancellation);
}

// "Release the mic between presses" in push-to-talk: the engine starts with the microphone let go, a
// press opens the turn and then takes the microphone, and the end of the turn's audio lets it go
// again. Switched off, or hands-free, capture runs throughout; a change follows at once while voice
// runs. It had been saved and shown, and never read.
TEST_F(VoiceFixture, PushToTalkCanLetGoOfTheMicrophoneBetweenPresses) {
    using types::settings::InputMode;
    Settings s;
    s.input.mode = InputMode::Ptt;
    s.input.ptt_release_mic = true;
    settings.first.send(s);
    start();
    run_voice();
    auto audio = engine();
    EXPECT_TRUE(audio->config.mic_released_at_start);
    auto released = [&] {
        std::vector<bool> out;
        for (auto const& c : audio->sent<au::cmd::SetMicReleased>()) out.push_back(c.released);
        return out;
    };
    EXPECT_TRUE(released().empty());

    ASSERT_TRUE(ptt_tx->try_send(types::PttEvent::Down));
    EXPECT_THAT(take(1), ElementsAre(VoiceEvent{types::PttEvent::Down}));
    ASSERT_TRUE(eventually([&] { return released().size() == 1u; }));
    EXPECT_FALSE(released()[0]) << "the press takes the microphone";
    {
        auto kinds = audio->kinds();
        const auto begin = std::ranges::find(kinds, AudioCommand(au::cmd::BeginTurn{}).index());
        const auto take_mic = std::ranges::find(kinds, AudioCommand(au::cmd::SetMicReleased{}).index());
        EXPECT_LT(begin, take_mic) << "the turn opens first: playback stops without waiting for the device";
    }
    ASSERT_TRUE(ptt_tx->try_send(types::PttEvent::Up));
    EXPECT_THAT(take(1), ElementsAre(VoiceEvent{types::PttEvent::Up}));
    ASSERT_TRUE(eventually([&] { return audio->sent<au::cmd::EndTurn>().size() == 1u; }));
    EXPECT_EQ(released().size(), 1u) << "the turn's last audio is still to come";
    audio->push(au::event::EndOfTurn{});
    ASSERT_TRUE(eventually([&] { return released().size() == 2u; }));
    EXPECT_TRUE(released()[1]) << "let go once the turn has ended";
    EXPECT_EQ(speech->force_ends, 1u);

    // Switched off while it rests: taken at once, and a turn's end leaves it alone.
    s.input.ptt_release_mic = false;
    settings.first.send(s);
    ASSERT_TRUE(eventually([&] { return released().size() == 3u; }));
    EXPECT_FALSE(released()[2]);
    ASSERT_TRUE(ptt_tx->try_send(types::PttEvent::Down));
    ASSERT_TRUE(ptt_tx->try_send(types::PttEvent::Up));
    take(2);
    audio->push(au::event::EndOfTurn{});
    ASSERT_TRUE(eventually([&] { return speech->force_ends == 2u; }));
    settle();
    EXPECT_EQ(released().size(), 3u);

    // Hands-free listens all the time, whatever the switch says; push-to-talk again lets go.
    s.input.mode = InputMode::Handsfree;
    s.input.ptt_release_mic = true;
    settings.first.send(s);
    settle();
    tick();
    EXPECT_EQ(released().size(), 3u);
    s.input.mode = InputMode::Ptt;
    settings.first.send(s);
    ASSERT_TRUE(eventually([&] { return released().size() == 4u; }));
    EXPECT_TRUE(released()[3]);
    EXPECT_EQ(stats().runtime_builds, 1u) << "voice did not start again";

    // A runtime started hands-free keeps its microphone from the start.
    s.input.mode = InputMode::Handsfree;
    settings.first.send(s);
    stop_voice();
    run_voice();
    ASSERT_EQ(engine_count(), 2u);
    EXPECT_FALSE(engine(1)->config.mic_released_at_start);
}

// Manual end-of-turn detection hands-free: recognition starts with turns the user ends, the session's
// own tuning keeps them so, and the key's release ends the turn at the recognizer; the microphone
// stays open between turns (hands-free).
TEST_F(VoiceFixture, ManualDetectionHandsFreeEndsTheTurnAtTheKey) {
    Settings s;
    s.turn.detection = types::settings::TurnDetection::Manual;
    settings.first.send(s);
    start();
    run_voice();
    command(act::ConfigureTurn{{}, std::nullopt, 1.0f, 30000, true});
    {
        std::lock_guard l(speech->mu);
        ASSERT_EQ(speech->tunings.size(), 2u);
        for (auto const& t : speech->tunings) {
            EXPECT_TRUE(t.manual_turns);
            EXPECT_FALSE(t.eager_eot_threshold);
            EXPECT_FLOAT_EQ(t.eot_threshold, 1.0f);
        }
    }
    auto audio = engine();
    ASSERT_TRUE(ptt_tx->try_send(types::PttEvent::Down));
    ASSERT_TRUE(ptt_tx->try_send(types::PttEvent::Up));
    take(2);
    audio->push(au::event::EndOfTurn{});
    ASSERT_TRUE(eventually([&] { return speech->force_ends == 1u; }));
    EXPECT_EQ(audio->sent<au::cmd::BeginTurn>().size(), 1u);
    EXPECT_EQ(audio->sent<au::cmd::EndTurn>().size(), 1u);
    EXPECT_TRUE(audio->sent<au::cmd::SetMicReleased>().empty());
}

// The key-term switch reaches the running recognizer: off, a tuning that clears the terms in use
// (an empty list alone keeps them), and every later tuning of the session says the same; on, the
// terms again. Voice does not start again for it.
TEST_F(VoiceFixture, TheKeyTermSwitchReachesTheRunningRecognizer) {
    start();
    run_voice();
    command(act::ConfigureTurn{{}, 0.5f, 0.7f, 5667, false});
    Settings s;
    s.deepgram.keyterms = false;
    settings.first.send(s);
    auto tunings = [&] {
        std::lock_guard l(speech->mu);
        return speech->tunings;
    };
    ASSERT_TRUE(eventually([&] { return tunings().size() == 3u; }));
    EXPECT_TRUE(tunings()[2].clear_keyterms);
    EXPECT_TRUE(tunings()[2].keyterms.empty());
    EXPECT_FLOAT_EQ(tunings()[2].eot_threshold, 0.7f) << "the session's tuning, not the settings' own";
    EXPECT_EQ(tunings()[2].eot_timeout_ms, 5667u);

    command(act::ConfigureTurn{{}, 0.5f, 0.9f, 7000, false});
    ASSERT_EQ(tunings().size(), 4u);
    EXPECT_TRUE(tunings()[3].clear_keyterms) << "a later tuning does not bring them back";

    s.deepgram.keyterms = true;
    settings.first.send(s);
    ASSERT_TRUE(eventually([&] { return tunings().size() == 5u; }));
    EXPECT_FALSE(tunings()[4].clear_keyterms);
    EXPECT_THAT(tunings()[4].keyterms, ElementsAre("Kiro", "OpenCode", "murmel"));
    EXPECT_FLOAT_EQ(tunings()[4].eot_threshold, 0.9f);
    command(act::ConfigureTurn{{}, 0.5f, 0.9f, 7000, false});
    ASSERT_EQ(tunings().size(), 6u);
    EXPECT_FALSE(tunings()[5].clear_keyterms) << "on: the session's empty list keeps the terms";
    EXPECT_EQ(stats().runtime_builds, 1u);
}

// The onboarding's microphone step switches noise suppression and echo cancellation while its test
// runs: the test's engine starts again with them (it takes them only as it starts); other saved
// changes leave it running. The test had gone on with the choices of its start.
TEST_F(VoiceFixture, TheMicrophoneTestTakesTheProcessingSwitchedWhileItRuns) {
    start();
    ASSERT_TRUE(sup->handle.try_send(msg::MicTest{true}));
    ASSERT_TRUE(eventually([&] { return stats().mic_test.load(); }));
    auto first = engine(0);
    EXPECT_EQ(first->config.dsp.processing_option, 1);
    Settings changed;
    changed.mic.noise_suppression = false;
    settings.first.send(changed);
    ASSERT_TRUE(eventually([&] { return engine_count() == 2u; }));
    EXPECT_TRUE(first->destroyed);
    EXPECT_EQ(first->sent<au::cmd::SetMicReleased>().at(0).released, true);
    EXPECT_EQ(engine(1)->config.dsp.processing_option, 0);
    EXPECT_TRUE(engine(1)->config.dsp.echo_cancellation);
    changed.mic.echo_cancellation = false;
    settings.first.send(changed);
    ASSERT_TRUE(eventually([&] { return engine_count() == 3u; }));
    EXPECT_FALSE(engine(2)->config.dsp.echo_cancellation);
    EXPECT_EQ(engine(2)->config.dsp.processing_option, 0);

    changed.ui.theme = types::settings::Theme::Dark;
    settings.first.send(changed);
    settle();
    tick();
    EXPECT_EQ(engine_count(), 3u);
    EXPECT_TRUE(stats().mic_test);
    EXPECT_FALSE(stats().running);
    {
        std::lock_guard l(engine(2)->mu);
        engine(2)->levels = AudioLevels{0.4f, 0.0f, 0};
    }
    tick();
    {
        std::lock_guard l(page->mu);
        ASSERT_FALSE(page->frames.empty());
        EXPECT_FLOAT_EQ(page->frames.back().mic_level, 0.4f) << "the level is the new engine's";
    }
}

// The session waits for every line it asks to speak to end. A line no runtime can speak (voice is
// not running: no key, or no connection yet) ends at once, and lines in flight end when the runtime
// stops; otherwise the first would hold every later line, and Wisp would never speak again.
TEST_F(VoiceFixture, EveryLineEndsEvenWithoutAVoiceRuntime) {
    start();
    command(act::Speak{"Couldn't start the agent.", UttId{5}, false});
    command(act::Speak{"Check its path.", UttId{5}, true});
    auto got = take(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (VoiceEvent{eng::TtsEvent{eng::tts::Error{"voice is not running", UttId{5}, false}}}));

    run_voice();
    command(act::Speak{"Connected.", UttId{6}, true});
    EXPECT_THAT(speech->calls_copy(), ElementsAre("begin 6 flux-kit-en 1", "text 6 Connected.", "end 6"));
    EXPECT_FALSE(events->try_recv().has_value())
        << "a line that can be spoken is not ended here, and 5 ended once";
    // A muted microphone (or the session's end) leaves the line to be spoken; a runtime that stops,
    // for any reason, ends what was in flight.
    command(act::SetMicActive{false});
    pass(timings.released_linger);
    EXPECT_FALSE(events->try_recv().has_value()) << "the line being spoken holds the released voice";
    command(act::SetMicActive{true});
    ASSERT_TRUE(sup->handle.try_send(msg::MicTest{true}));
    settle();
    got = take(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (VoiceEvent{eng::TtsEvent{eng::tts::Error{"voice is not running", UttId{6}, false}}}));
    ASSERT_TRUE(sup->handle.try_send(msg::MicTest{false}));

    run_voice();
    command(act::Speak{"Half a", UttId{7}, false});
    ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Finished{7, 6}}));
    tick();
    got = take(1);
    ASSERT_EQ(got.size(), 1u) << "a line synthesised without audio ends once";
    EXPECT_EQ(got[0], (VoiceEvent{eng::TtsEvent{eng::tts::Finished{UttId{7}}}}));
    command(act::Speak{"Played", UttId{8}, true});
    ASSERT_TRUE(sup->handle.try_send(msg::MicTest{true}));
    settle();
    got = take(1);
    ASSERT_EQ(got.size(), 1u) << "only the line still in flight";
    EXPECT_EQ(got[0], (VoiceEvent{eng::TtsEvent{eng::tts::Error{"voice is not running", UttId{8}, false}}}));
}

TEST_F(VoiceFixture, TheStandingStateOutlivesTheRuntime) {
    start();
    // Without a runtime the commands are dropped, but the gate and the tuning are kept.
    command(act::SetListening{true});
    act::ConfigureTurn tuning{{"Kiro"}, std::nullopt, 0.8f, 7000, true};
    command(tuning);
    EXPECT_EQ(engine_count(), 0u);

    run_voice();
    EXPECT_EQ(engine()->sent<au::cmd::SetSendGate>().back().open, true);
    {
        std::lock_guard l(speech->mu);
        ASSERT_EQ(speech->tunings.size(), 2u) << "the settings' tuning, then the standing one";
        EXPECT_EQ(speech->tunings[1], (TurnTuning{{"Kiro"}, std::nullopt, 0.8f, 7000, true}));
        ASSERT_TRUE(speech->setup);
        EXPECT_THAT(speech->setup->keyterms, ElementsAre("Kiro", "OpenCode", "murmel"));
        EXPECT_EQ(speech->setup->output_rate, 48000u) << "44.1 kHz output: synthesis at 48 kHz";
    }

    // A second start stops the first runtime before the new engine starts.
    run_voice();
    ASSERT_TRUE(eventually([&] { return engine_count() == 2; }));
    EXPECT_EQ(engine(0)->sent<au::cmd::SetMicReleased>().at(0).released, true);
    EXPECT_TRUE(engine(0)->destroyed);
    EXPECT_TRUE(speech->stt_stopped);
    EXPECT_EQ(engine(1)->sent<au::cmd::SetSendGate>().back().open, true);

    stop_voice();
    EXPECT_EQ(engine(1)->sent<au::cmd::SetMicReleased>().at(0).released, true);
}

// A muted microphone is capture let go, not voice stopped: a reply while muted is spoken, and the
// microphone comes back on the same runtime. Released and quiet, the runtime ends (a session that
// ended holds no speech sockets); a line to speak then builds one that only speaks.
// A voice kept with its microphone let go (muted, or the session ended) is taken back as it is,
// unless a setting that applies at the next voice start changed meanwhile: then voice starts again.
TEST_F(VoiceFixture, TakingBackAReleasedVoiceAppliesWhatWaitsForTheNextStart) {
    start();
    run_voice();
    command(act::SetMicActive{false});
    command(act::SetMicActive{true});
    EXPECT_EQ(stats().runtime_builds, 1u) << "unmuted on the same voice";
    command(act::SetMicActive{false});
    Settings s;
    s.deepgram.region = types::settings::DeepgramRegion::Eu;
    settings.first.send(s);
    settle();
    command(act::SetMicActive{true});
    ASSERT_TRUE(eventually([&] { return stats().runtime_builds.load() == 2u && stats().running.load(); }));
    EXPECT_EQ(engine_count(), 2u);
}

TEST_F(VoiceFixture, MutingLetsGoOfTheMicrophoneAndRepliesAreStillSpoken) {
    start();
    run_voice();
    command(act::SetListening{true});
    auto audio = engine();
    command(act::SetListening{false});
    command(act::SetMicActive{false});
    ASSERT_EQ(audio->sent<au::cmd::SetMicReleased>().size(), 1u);
    EXPECT_TRUE(audio->sent<au::cmd::SetMicReleased>()[0].released) << "capture stops";
    EXPECT_FALSE(audio->destroyed);
    EXPECT_FALSE(speech->tts_stopped);
    EXPECT_EQ(hook->destroyed, 1u) << "no key is heard while muted";

    command(act::Speak{"Done, the tests pass.", UttId{4}, true});
    EXPECT_THAT(speech->calls_copy(),
                ElementsAre("begin 4 flux-kit-en 1", "text 4 Done, the tests pass.", "end 4"));
    ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Audio{4, 48000, {1, 2}}}));
    ASSERT_TRUE(eventually([&] { return audio->sent<au::cmd::PushPcm>().size() == 1u; }))
        << "the reply reaches the player";
    pass(timings.released_linger);
    EXPECT_TRUE(stats().running) << "a line under way keeps the released voice";
    audio->push(au::event::UtteranceFinished{UttId{4}, false});
    ASSERT_TRUE(tts_tx->try_send(SynthEvent{dg::tts::tts_event::Finished{4, 6}}));
    EXPECT_THAT(take(1), ElementsAre(VoiceEvent{eng::TtsEvent{eng::tts::Finished{UttId{4}}}}));

    // Unmuted: the same engine captures again, with a hook for the key.
    command(act::SetMicActive{true});
    command(act::SetListening{true});
    EXPECT_EQ(engine_count(), 1u);
    EXPECT_EQ(stats().runtime_builds, 1u);
    ASSERT_EQ(audio->sent<au::cmd::SetMicReleased>().size(), 2u);
    EXPECT_FALSE(audio->sent<au::cmd::SetMicReleased>()[1].released);
    EXPECT_EQ(hook->started, 2u);
    audio->push(au::event::MicFrame{std::make_shared<const std::vector<std::int16_t>>(1280, 5)});
    EXPECT_TRUE(eventually([&] { return speech->frames == 1u; })) << "heard again";

    // Muted, or the session over, with nothing to say: the runtime ends after a while.
    command(act::SetListening{false});
    command(act::SetMicActive{false});
    pass(timings.released_linger);
    ASSERT_TRUE(eventually([&] { return !stats().running.load(); }));
    EXPECT_TRUE(speech->stt_stopped);
    EXPECT_TRUE(speech->tts_stopped);
    EXPECT_FALSE(events->try_recv().has_value()) << "no line was waiting";

    // A reply later is spoken by a runtime built for it, its microphone let go from the start.
    command(act::Speak{"Still working on it.", UttId{5}, true});
    ASSERT_EQ(engine_count(), 2u);
    EXPECT_TRUE(engine(1)->config.mic_released_at_start);
    EXPECT_TRUE(stats().running);
    EXPECT_EQ(hook->started, 2u) << "nothing is heard, so no hook";
    EXPECT_THAT(speech->calls_copy(), ::testing::Contains("text 5 Still working on it."));
    EXPECT_FALSE(events->try_recv().has_value()) << "the line is being spoken, not ended unsaid";
    // Unmuted then, that runtime takes the microphone.
    command(act::SetMicActive{true});
    EXPECT_EQ(engine_count(), 2u);
    ASSERT_EQ(engine(1)->sent<au::cmd::SetMicReleased>().size(), 1u);
    EXPECT_FALSE(engine(1)->sent<au::cmd::SetMicReleased>()[0].released);
}

// Whatever closes the gate mid-turn ends the recognizer's turn on the service, once; the key's
// release has its own end (after the audio captured), and a turn already over is not ended again.
TEST_F(VoiceFixture, AGateClosedMidTurnEndsTheRecognizersTurnOnce) {
    start();
    run_voice();
    auto open_turn = [&] {
        command(act::SetListening{true});
        ASSERT_TRUE(stt_tx->try_send(eng::SttEvent{eng::stt::StartOfTurn{3}}));
        ASSERT_TRUE(stt_tx->try_send(eng::SttEvent{eng::stt::Interim{"please run", {}}}));
        take(2);
    };
    struct Case {
        const char* what;
        std::vector<VoiceCmd> commands;
    };
    const std::vector<Case> cases = {
        {"typing or another app's hold", {act::SetListening{false}}},
        {"muted", {act::SetListening{false}, act::SetMicActive{false}, act::SetMicActive{true}}},
        {"the gate closed twice", {act::SetListening{false}, act::SetListening{false}}},
    };
    std::size_t before = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        open_turn();
        for (auto const& cmd : c.commands) command(cmd);
        EXPECT_EQ(force_ends(), before + 1);
        // The service's end of that turn comes; a later close is not another end.
        ASSERT_TRUE(stt_tx->try_send(eng::SttEvent{eng::stt::Interim{"please run the tests", {}}}));
        ASSERT_TRUE(stt_tx->try_send(eng::SttEvent{eng::stt::EndOfTurn{"please run the tests", 0.9f, 0}}));
        take(2);
        command(act::SetListening{true});
        command(act::SetListening{false});
        EXPECT_EQ(force_ends(), before + 1);
        before = force_ends();
    }

    // Push-to-talk: the release ends the turn after its audio; the gate that closes then adds none.
    open_turn();
    ASSERT_TRUE(ptt_tx->try_send(types::PttEvent::Up));
    take(1);
    ASSERT_TRUE(eventually([&] { return !engine()->sent<au::cmd::EndTurn>().empty(); }));
    command(act::SetListening{false});
    EXPECT_EQ(force_ends(), before) << "the key's own end is on its way";
    engine()->push(au::event::EndOfTurn{});
    EXPECT_TRUE(eventually([&] { return force_ends() == before + 1; }));
}

// A turn the service opens while no audio goes to it (the gate shut after a release, muted) would
// end only with the next press's audio, joined to it: it is ended there at once, and the session is
// told so. A start while audio flows, or with the key down and the gate on its way, is left alone.
TEST_F(VoiceFixture, ATurnOpenedWhileTheGateIsShutIsEndedAtOnce) {
    start();
    run_voice();
    struct Case {
        const char* what;
        std::vector<VoiceCmd> before;
        bool key_down;
        bool shut;
    };
    const std::vector<Case> cases = {
        {"the gate shut", {act::SetListening{false}}, false, true},
        {"muted", {act::SetListening{false}, act::SetMicActive{false}}, false, true},
        {"listening", {act::SetMicActive{true}, act::SetListening{true}}, false, false},
        {"the key down, the gate on its way", {act::SetListening{false}}, true, false},
    };
    std::size_t ended = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        for (auto const& cmd : c.before) command(cmd);
        if (c.key_down) {
            ASSERT_TRUE(ptt_tx->try_send(types::PttEvent::Down));
            take(1);
        }
        ASSERT_TRUE(stt_tx->try_send(eng::SttEvent{eng::stt::StartOfTurn{3}}));
        auto got = take(1);
        ASSERT_EQ(got.size(), 1u);
        auto* stt = std::get_if<eng::SttEvent>(&got[0]);
        auto* start = stt ? std::get_if<eng::stt::StartOfTurn>(stt) : nullptr;
        ASSERT_NE(start, nullptr);
        EXPECT_EQ(start->gate_shut, c.shut);
        ended += c.shut ? 1 : 0;
        EXPECT_EQ(force_ends(), ended);
        ASSERT_TRUE(stt_tx->try_send(eng::SttEvent{eng::stt::EndOfTurnEmpty{}}));
        take(1);
    }
}

// Each release ends the audio turn once, as the hook tells of it: the session's asking for that end
// (the key down again by then, maybe) sends no second one, which would cut the turn's last audio
// short or end the next press's turn. A switch to push-to-talk mid-turn, with no key, ends it.
TEST_F(VoiceFixture, AReleaseEndsTheAudioTurnOnce) {
    start();
    run_voice();
    auto audio = engine();
    for (auto e : {types::PttEvent::Down, types::PttEvent::Up, types::PttEvent::Down})
        ASSERT_TRUE(ptt_tx->try_send(e));
    take(3);
    command(act::FinishPttTurn{true});
    auto turns = [&] {
        std::string out;
        for (auto k : audio->kinds()) {
            if (k == AudioCommand(au::cmd::BeginTurn{}).index()) out += 'B';
            if (k == AudioCommand(au::cmd::EndTurn{}).index()) out += 'E';
        }
        return out;
    };
    EXPECT_EQ(turns(), "BEB") << "the press held now goes on";
    command(act::FinishPttTurn{});
    EXPECT_EQ(turns(), "BEBE");
}

TEST_F(VoiceFixture, NoKeyMeansOneToastAndNoAudioDevice) {
    stored_key = "   ";
    start();
    command(act::SetMicActive{true});
    auto ui_got = ui_events(1);
    ASSERT_EQ(ui_got.size(), 1u);
    auto* t = std::get_if<types::ui::ev::Toast>(&ui_got[0]);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->toast.title, "Voice unavailable");
    EXPECT_EQ(t->toast.text, "Add a Deepgram key");
    EXPECT_EQ(t->toast.key, "toast.deepgramKey");
    EXPECT_EQ(engine_count(), 0u);
    EXPECT_FALSE(stats().running);

    stored_key.reset();
    audio_fails = EngineError::device("spawn dsp: no threads");
    stored_key = "k";
    command(act::SetMicActive{true});
    ui_got = ui_events(1);
    ASSERT_EQ(ui_got.size(), 1u);
    t = std::get_if<types::ui::ev::Toast>(&ui_got[0]);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->toast.title, "Voice error");
    EXPECT_EQ(t->toast.text, "audio device error: spawn dsp: no threads");
}

// No voice runtime: the session is told nothing listens, and a line it queues ends at once
// (nothing would ever play it, and the persona would stay "speaking").
TEST_F(VoiceFixture, WithoutVoiceTheSessionKnowsAndNoLineWaits) {
    stored_key.reset();
    start();
    command(act::SetMicActive{true});
    auto told = take(1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], (VoiceEvent{eng::MicEvent{eng::mic::VoiceUnavailable{"Add a Deepgram key"}}}));
    command(act::Speak{"Half of ", UttId{5}, false});
    command(act::Speak{"a line.", UttId{5}, true});
    auto ended = take(1);
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0],
              (VoiceEvent{eng::TtsEvent{eng::tts::Error{"voice is not running", UttId{5}, false}}}));

    // Without a sound server the reason is that one.
    audio_fails = EngineError::device("no sound server");
    stored_key = "k";
    command(act::SetMicActive{true});
    told = take(1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0],
              (VoiceEvent{eng::MicEvent{eng::mic::VoiceUnavailable{"audio device error: no sound server"}}}));
}

// A runtime that starts names its engines on both sides, as the settings choose them.
TEST_F(VoiceFixture, AStartedRuntimeNamesBothEngines) {
    Settings aura;
    aura.tts.engine = types::settings::TtsEngineChoice::Aura2;
    settings.first.send(aura);
    start();
    run_voice();
    auto got = ui_events(1);
    ASSERT_EQ(got.size(), 1u);
    auto* e = std::get_if<types::ui::ev::Engine>(&got[0]);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->engine.stt, "Deepgram Flux");
    EXPECT_EQ(e->engine.tts, "Aura-2");
}

// ---- a new key

struct KeyChange : VoiceFixture {
    // From now on a key read waits (the keyring's prompt up) until the sender given sends.
    rt::Sender<int> hold_key_reads() {
        auto [tx, rx] = rt::channel<int>(1);
        key_gate = std::move(rx);
        return std::move(tx);
    }
    // Asks for a preview of "hi"; its answer comes on the receiver given.
    rt::OneshotReceiver<std::expected<void, std::string>> ask_preview() {
        auto [tx, rx] = rt::oneshot<std::expected<void, std::string>>();
        EXPECT_TRUE(sup->handle.try_send(msg::Preview{"flux-kit-en", "hi", 1.0f, {}, std::move(tx)}));
        return std::move(rx);
    }
    // Sends what the key commands send after storing or removing the key, and waits for its end.
    void key_changed() {
        ASSERT_TRUE(sup->handle.try_send(msg::KeyChanged{}));
        settle();
    }
    std::vector<std::string> keys() {
        std::lock_guard l(speech->mu);
        return speech->keys;
    }
    std::string setup_key() {
        std::lock_guard l(speech->mu);
        return speech->setup ? std::string(speech->setup->endpoint.api_key().expose()) : std::string();
    }
    // The texts of the next `n` toasts (other events, such as a started runtime's engine names,
    // are passed over).
    std::vector<std::string> toast_texts(std::size_t n) {
        std::vector<std::string> out;
        (void)eventually([&] {
            while (auto e = ui.second.try_recv())
                if (auto* t = std::get_if<types::ui::ev::Toast>(&*e)) out.push_back(t->toast.text);
            return out.size() >= n;
        });
        return out;
    }
};

// A voice toast goes once its reason is gone: "Add a Deepgram key" when voice starts with the key
// saved later, "No microphone" (and the session's deafness) when the voice that found none stops,
// since a voice started later finds out again.
TEST_F(KeyChange, AVoiceToastIsTakenDownWhenItsReasonIsGone) {
    stored_key.reset();
    start();
    command(act::SetMicActive{true});
    EXPECT_THAT(take(1),
                ElementsAre(VoiceEvent{eng::MicEvent{eng::mic::VoiceUnavailable{std::string(kNoKey)}}}));
    stored_key = "dg_test";
    key_changed();
    ASSERT_TRUE(eventually([&] { return stats().running.load(); }));  // the key is read off the loop
    engine()->push(
        au::event::Notice{"microphone not found: no microphone", false, au::AudioDirection::Input});
    tick();
    EXPECT_THAT(take(1), ElementsAre(VoiceEvent{eng::MicEvent{eng::mic::MicMissing{true}}}));
    command(act::SetMicActive{false});
    EXPECT_THAT(take(1), ElementsAre(VoiceEvent{eng::MicEvent{eng::mic::MicMissing{false, true}}}))
        << "the session is not left deaf for a microphone nothing tries now";
    using Shown = std::tuple<std::string, std::string, std::optional<std::uint32_t>>;
    std::vector<Shown> toasts;
    (void)eventually([&] {
        while (auto e = ui.second.try_recv())
            if (auto* t = std::get_if<types::ui::ev::Toast>(&*e))
                toasts.emplace_back(t->toast.id, t->toast.title, t->toast.ttl_ms);
        return toasts.size() >= 4;
    });
    EXPECT_THAT(toasts, ElementsAre(Shown{"voice-key", "Voice unavailable", 8000}, Shown{"voice-key", "", 0},
                                    Shown{"audio-mic", "No microphone", 8000}, Shown{"audio-mic", "", 0}));
}

// A keyring that holds the read (locked, its prompt up) is told after a moment, and the session
// stops taking the voice for there; once it answers, the toast goes and voice starts.
TEST_F(KeyChange, AKeyringThatHoldsTheReadIsToldAndVoiceStartsOnceItAnswers) {
    auto gate_tx = hold_key_reads();
    start();
    command(act::SetMicActive{true});
    command(act::Speak{"First.", UttId{1}, true});
    auto rx = ask_preview();
    settle();
    EXPECT_FALSE(events->try_recv().has_value()) << "nothing is said before the moment passes";
    clock.advance(timings.key_wait_notice);
    // The prompt may wait for the user for good: what waited ends, and so does a line said later.
    EXPECT_THAT(
        take(2),
        ElementsAre(VoiceEvent{eng::MicEvent{eng::mic::VoiceUnavailable{std::string(kKeyringWaits)}}},
                    VoiceEvent{eng::TtsEvent{eng::tts::Error{std::string(kKeyringWaits), UttId{1}, false}}}));
    auto previewed = rx.try_recv();
    ASSERT_TRUE(previewed.has_value()) << "the preview is answered then";
    EXPECT_EQ(*previewed, (std::expected<void, std::string>(std::unexpected(std::string(kKeyringWaits)))));
    command(act::Speak{"Second.", UttId{2}, true});
    EXPECT_THAT(
        take(1),
        ElementsAre(VoiceEvent{eng::TtsEvent{eng::tts::Error{std::string(kKeyringWaits), UttId{2}, false}}}));
    auto shown = ui_events(1);
    ASSERT_EQ(shown.size(), 1u);
    auto* t = std::get_if<types::ui::ev::Toast>(&shown[0]);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->toast.id, kKeyToastId);
    EXPECT_EQ(t->toast.title, "Waiting for the keyring");
    EXPECT_EQ(t->toast.key, "toast.keyringWait") << "the page keeps it as why voice is off";
    EXPECT_FALSE(stats().running);

    ASSERT_TRUE(gate_tx.try_send(1));
    ASSERT_TRUE(eventually([&] { return stats().running.load(); }));
    bool withdrawn = false;
    (void)eventually([&] {
        while (auto e = ui.second.try_recv())
            if (auto* w = std::get_if<types::ui::ev::Toast>(&*e); w && w->toast.id == kKeyToastId)
                withdrawn = w->toast.ttl_ms == 0u;
        return withdrawn;
    });
    EXPECT_TRUE(withdrawn) << "the waiting toast is taken down once the keyring answers";
}

// The key is read off the loop: while the keyring holds the first read, a mute, lines and a preview
// are taken at once. The lines wait for the voice in their order, and the voice muted before it
// started speaks them once the key comes; the preview then plays through it.
TEST_F(KeyChange, TheLoopGoesOnWhileTheKeyringHoldsTheFirstRead) {
    auto gate_tx = hold_key_reads();
    start();
    command(act::SetMicActive{true});
    command(act::Speak{"Looking at it.", UttId{1}, true});
    command(act::SetMicActive{false});
    auto rx = ask_preview();
    settle();
    EXPECT_FALSE(events->try_recv().has_value()) << "the line waits for the voice, not ended unsaid";
    EXPECT_EQ(engine_count(), 0u);

    ASSERT_TRUE(gate_tx.try_send(1));
    ASSERT_TRUE(eventually([&] { return stats().running.load(); }));
    settle();
    EXPECT_TRUE(engine()->config.mic_released_at_start) << "muted: the voice only speaks";
    EXPECT_EQ(hook->started, 0u);
    EXPECT_THAT(speech->calls_copy(),
                ElementsAre("begin 1 flux-kit-en 1", "text 1 Looking at it.", "end 1",
                            "begin 4294967294 flux-kit-en 1", "text 4294967294 hi", "end 4294967294"));
    auto answered = rx.try_recv();
    ASSERT_TRUE(answered.has_value());
    EXPECT_TRUE(*answered);
    EXPECT_FALSE(events->try_recv().has_value()) << "the line is being spoken";
}

// A keyring that cannot be read is not a missing key: the voice says what failed, a preview too,
// a key notice while it still fails says it again, and once it reads the waiting voice starts.
TEST_F(KeyChange, AnUnreadableKeyringIsSaidAsItIs) {
    key_error = "the system keyring is unavailable";
    const std::string said = "Couldn't read the Deepgram key \u2014 the system keyring is unavailable";
    EXPECT_EQ(key_unreadable_text(*key_error), said);
    start();
    command(act::SetMicActive{true});
    auto told = take(1);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0], (VoiceEvent{eng::MicEvent{eng::mic::VoiceUnavailable{said}}}));
    auto ui_got = ui_events(1);
    ASSERT_EQ(ui_got.size(), 1u);
    auto* t = std::get_if<types::ui::ev::Toast>(&ui_got[0]);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->toast.title, "Voice error");
    EXPECT_EQ(t->toast.text, said);
    EXPECT_EQ(engine_count(), 0u);

    key_changed();
    EXPECT_THAT(toast_texts(1), ElementsAre(said));
    EXPECT_FALSE(stats().running);

    key_error.reset();
    key_changed();
    ASSERT_TRUE(eventually([&] { return stats().running.load(); }));  // the key is read off the loop
    EXPECT_EQ(setup_key(), "test-key");
}

TEST_F(KeyChange, ANewKeyReachesBothSpeechTasksAndARemovedOneStopsVoice) {
    start();
    command(act::SetListening{true});
    run_voice();
    EXPECT_EQ(setup_key(), "test-key");

    stored_key = " new-key\n";
    key_changed();
    EXPECT_THAT(keys(), ElementsAre("stt new-key", "tts new-key")) << "trimmed, as a start takes it";
    EXPECT_EQ(engine_count(), 1u) << "the running sessions take the key; nothing is rebuilt";
    EXPECT_TRUE(stats().running);

    // A removed key is used no longer: voice stops and says why, and the line it was speaking ends.
    command(act::Speak{"half a line", UttId{4}, false});
    stored_key.reset();
    key_changed();
    auto ended = take(2);
    ASSERT_EQ(ended.size(), 2u);
    EXPECT_EQ(ended[0], VoiceEvent{(eng::TtsEvent{eng::tts::Error{"Add a Deepgram key", UttId{4}, true}})});
    EXPECT_EQ(ended[1], (VoiceEvent{eng::MicEvent{eng::mic::VoiceUnavailable{"Add a Deepgram key"}}}));
    EXPECT_FALSE(stats().running);
    EXPECT_TRUE(speech->stt_stopped);
    EXPECT_TRUE(speech->tts_stopped);
    EXPECT_EQ(engine(0)->sent<au::cmd::SetMicReleased>().at(0).released, true);
    EXPECT_THAT(toast_texts(1), ElementsAre("Add a Deepgram key"));
    EXPECT_EQ(keys().size(), 2u);

    // The session still wants voice: the next key brings it back with the standing gate.
    stored_key = "third-key";
    key_changed();
    ASSERT_TRUE(eventually([&] { return stats().running.load(); }));  // the key is read off the loop
    EXPECT_EQ(engine_count(), 2u);
    EXPECT_EQ(setup_key(), "third-key");
    EXPECT_EQ(engine(1)->sent<au::cmd::SetSendGate>().back().open, true);
    EXPECT_EQ(keys().size(), 2u) << "a new runtime starts with the key, it is not handed over again";
}

// A key saved after a refused one and refused in its turn is said to be that key, not told as the
// old refusal again (which reads as nothing having happened); the banner goes back to the refusal.
TEST_F(KeyChange, ASavedKeyRefusedInTurnIsToldAsTheNewKeyRefused) {
    start();
    run_voice();
    ASSERT_EQ(ui_events(1).size(), 1u);  // the started runtime's engine names
    const std::string off = "Deepgram key invalid — typing only until a working key is saved in Settings";
    auto send = [&](std::initializer_list<EngineNotice> ns) {
        for (EngineNotice n : ns) ASSERT_TRUE(stt_notice_tx->try_send(std::move(n)));
        tick();
    };
    send({EngineNotice{notice::EngineFailed{eng::FailureKind::Auth, EngineSide::Stt}},
          EngineNotice{notice::EngineSwitched{255, EngineSide::Stt, off}}});
    stored_key = "second-bad-key-9876";
    key_changed();
    send({EngineNotice{notice::FailureCleared{EngineSide::Stt}},
          EngineNotice{notice::EngineFailed{eng::FailureKind::Auth, EngineSide::Stt}},
          EngineNotice{notice::EngineSwitched{255, EngineSide::Stt, off}}});
    std::vector<std::string> banners, toasts;
    ASSERT_TRUE(eventually([&] {
        for (auto const& e : ui_events(0))
            if (auto* t = std::get_if<types::ui::ev::Toast>(&e))
                toasts.push_back(t->toast.id + ": " + t->toast.title + ": " + t->toast.text);
        return toasts.size() >= 3;
    }));
    {
        std::lock_guard l(page->mu);
        for (auto const& e : page->events)
            if (auto* b = std::get_if<types::ui::ev::Banner>(&e))
                banners.push_back(b->banner ? b->banner->text : "none");
    }
    EXPECT_THAT(
        toasts,
        ElementsAre(
            "voice-failure: Voice engine unavailable: Speech recognition stopped: the key was refused.",
            "voice-failure: New key saved: Trying the new Deepgram key.",
            "voice-failure: New key refused: Deepgram refused the key you just saved (ending 9876). "
            "Speech recognition stays off until a working key is saved in Settings."));
    EXPECT_THAT(banners, ElementsAre(off, "Trying the new Deepgram key.", off));
    // Another refusal later, with no key saved meanwhile, is no new key's.
    send({EngineNotice{notice::EngineFailed{eng::FailureKind::Auth, EngineSide::Stt}}});
    auto later = toast_texts(1);
    EXPECT_THAT(later, ElementsAre("Speech recognition stopped: the key was refused."));
    // The key removed: what the engines said of it is taken down, not left beside "Add a Deepgram key".
    stored_key.reset();
    key_changed();
    std::vector<std::string> removed;
    ASSERT_TRUE(eventually([&] {
        for (auto const& e : ui_events(0))
            if (auto* t = std::get_if<types::ui::ev::Toast>(&e))
                removed.push_back(t->toast.id + (t->toast.ttl_ms == 0 ? " withdrawn " : " ") + t->toast.text);
        return removed.size() >= 2;
    }));
    EXPECT_THAT(removed, Contains("voice-failure withdrawn "));
    EXPECT_THAT(removed, Contains(HasSubstr("Add a Deepgram key")));
}

// On-device mode has no engine in this build: once the mode is left (a stored key leaves it), the
// key builds a runtime that reaches the cloud instead of being handed to one that never will.
TEST_F(KeyChange, AKeyAfterOnDeviceModeStartsTheCloudVoice) {
    Settings on_device;
    on_device.engine.mode = types::settings::EngineMode::OnDevice;
    settings.first.send(on_device);
    start();
    run_voice();
    EXPECT_EQ(engine_count(), 1u);
    settings.first.send(Settings{});
    stored_key = "cloud-key";
    key_changed();
    ASSERT_TRUE(eventually([&] { return engine_count() == 2; }));
    EXPECT_TRUE(stats().running);
    EXPECT_EQ(setup_key(), "cloud-key");
    EXPECT_TRUE(keys().empty()) << "the old runtime was not handed the key";
}

TEST_F(KeyChange, VoiceThatWaitedForAKeyStartsOnlyIfTheSessionStillWantsIt) {
    stored_key.reset();
    start();
    command(act::SetMicActive{true});
    EXPECT_THAT(toast_texts(1), ElementsAre("Add a Deepgram key"));
    EXPECT_EQ(engine_count(), 0u);

    key_changed();  // removed again, or stored blank: still nothing to start with, and no second toast
    EXPECT_EQ(engine_count(), 0u);
    stored_key = "k1";
    key_changed();
    ASSERT_TRUE(eventually([&] { return stats().running.load(); }));  // the key is read off the loop
    EXPECT_EQ(setup_key(), "k1");

    // Voice the session switched off, or the microphone test replaced, is not started by a key.
    stop_voice();
    key_changed();
    EXPECT_FALSE(stats().running);
    command(act::SetMicActive{true});
    ASSERT_TRUE(sup->handle.try_send(msg::MicTest{true}));
    settle();
    ASSERT_TRUE(stats().mic_test);
    ASSERT_TRUE(sup->handle.try_send(msg::MicTest{false}));
    settle();
    const std::size_t engines = engine_count();
    key_changed();
    EXPECT_FALSE(stats().running);
    EXPECT_EQ(engine_count(), engines);
    EXPECT_TRUE(keys().empty()) << "no runtime ran while a key changed";
    EXPECT_THAT(toast_texts(1), ElementsAre("")) << "no toast but the first, taken down once voice ran";
}

// ---- hot frames

TEST(VoiceLevels, PlaybackLevelIsDecibelsOnAFortyDecibelScale) {
    struct Case {
        float x;
        float level;
    };
    for (auto c : {Case{0.0f, 0.0f}, Case{-0.5f, 0.0f}, Case{1e-3f, 0.0f}, Case{0.01f, 0.25f},
                   Case{0.1f, 0.75f}, Case{1.0f, 1.0f}, Case{2.0f, 1.0f}})
        EXPECT_NEAR(tts_level(c.x), c.level, 1e-5f) << c.x;
}

TEST_F(VoiceFixture, HotFramesCarryLevelsAndThePlayingUtteranceAtMostEvery33Ms) {
    start();
    settle();
    clock.advance(100ms);  // the loop does not tick without voice
    settle();
    EXPECT_EQ(page->hot_count(), 0u) << "no runtime, no microphone test: no frames";
    run_voice();
    auto audio = engine();
    {
        std::lock_guard l(audio->mu);
        audio->levels = AudioLevels{0.3f, 0.1f, 1234};
    }
    audio->push(au::event::UtteranceStarted{UttId{5}});
    run_for(100ms);
    const auto frames = page->hot_count();
    EXPECT_GE(frames, 2u);
    EXPECT_LE(frames, 4u) << "100 ms of ticks";
    std::lock_guard l(page->mu);
    auto const& f = page->frames.back();
    EXPECT_FLOAT_EQ(f.mic_level, 0.3f);
    EXPECT_NEAR(f.tts_level, 0.75f, 1e-5f);
    ASSERT_TRUE(f.tts);
    EXPECT_EQ(f.tts->utterance_id, "u5");
    EXPECT_EQ(f.tts->played_ms, 1234u);
}

TEST_F(VoiceFixture, AtRestUnchangedLevelsGoOutOnlyOftenEnoughToStayFresh) {
    start();
    run_voice();
    auto audio = engine();
    auto set_levels = [&](AudioLevels l) {
        std::lock_guard g(audio->mu);
        audio->levels = l;
    };
    set_levels(AudioLevels{0.0f, 0.0f, 0});
    run_for(1s);  // one second of silence, nothing playing
    const auto at_rest = page->hot_count();
    EXPECT_GE(at_rest, 4u) << "the pages take levels older than 250 ms for stale";
    EXPECT_LE(at_rest, 7u) << "a second at rest, not 30 frames";

    // A change too small to draw waits; one the pages draw goes out at the next frame time.
    set_levels(AudioLevels{0.002f, 0.0f, 0});
    run_for(40ms);
    set_levels(AudioLevels{0.4f, 0.0f, 0});
    run_for(40ms);
    {
        std::lock_guard l(page->mu);
        ASSERT_FALSE(page->frames.empty());
        EXPECT_FLOAT_EQ(page->frames.back().mic_level, 0.4f)
            << "the level that changed was sent within 40 ms";
    }

    // While an utterance plays every frame goes out (the caption follows the played milliseconds).
    audio->push(au::event::UtteranceStarted{UttId{7}});
    run_for(40ms);
    const auto playing_from = page->hot_count();
    run_for(1s);
    EXPECT_GE(page->hot_count() - playing_from, 25u) << "playing: about 30 frames a second";
}

// ---- the microphone test

TEST_F(VoiceFixture, TheMicrophoneTestReplacesVoiceAndEndsItsEngine) {
    start();
    run_voice();
    ASSERT_TRUE(sup->handle.try_send(msg::MicTest{true}));
    ASSERT_TRUE(eventually([&] { return stats().mic_test.load(); }));
    EXPECT_FALSE(stats().running) << "voice stops for the test";
    EXPECT_TRUE(engine(0)->destroyed);
    auto test_engine = engine(1);
    EXPECT_TRUE(test_engine->config.dsp.barge_in_pause);
    {
        std::lock_guard l(test_engine->mu);
        test_engine->levels = AudioLevels{0.6f, 0.9f, 50};
    }
    test_engine->push(au::event::Notice{"capture: lost", false, std::nullopt});
    for (int i = 0; i < 5; ++i) tick();
    EXPECT_TRUE(test_engine->empty()) << "the test engine's events are taken and dropped";
    {
        std::lock_guard l(page->mu);
        ASSERT_FALSE(page->frames.empty());
        EXPECT_FLOAT_EQ(page->frames.back().mic_level, 0.6f);
        EXPECT_EQ(page->frames.back().tts_level, 0.0f);
        EXPECT_FALSE(page->frames.back().tts);
    }
    // A device choice reaches the test engine.
    ASSERT_TRUE(sup->handle.try_send(msg::SelectDevice{"input:usb", au::AudioDirection::Input}));
    ASSERT_TRUE(eventually([&] { return test_engine->sent<au::cmd::SelectInput>().size() == 1; }));

    ASSERT_TRUE(sup->handle.try_send(msg::MicTest{false}));
    ASSERT_TRUE(eventually([&] { return !stats().mic_test.load(); }));
    EXPECT_TRUE(test_engine->destroyed);
    EXPECT_EQ(test_engine->sent<au::cmd::SetMicReleased>().at(0).released, true);
    EXPECT_FALSE(stats().running) << "voice comes back only when the session asks";
    EXPECT_EQ(engine_count(), 2u);
}

// ---- the preview

struct PreviewFixture : VoiceFixture {
    // A voice of the engine previewed, as the Settings page asks.
    std::expected<void, std::string> preview(std::string voice = "aura-2-thalia-en") {
        auto [tx, rx] = rt::oneshot<std::expected<void, std::string>>();
        const auto engine = voice.starts_with("aura-") ? types::settings::TtsEngineChoice::Aura2
                                                       : types::settings::TtsEngineChoice::Flux;
        EXPECT_TRUE(
            sup->handle.try_send(msg::Preview{std::move(voice), "Hello there", 1.2f, engine, std::move(tx)}));
        std::optional<std::expected<void, std::string>> got;
        EXPECT_TRUE(eventually([&] {
            if (auto r = rx.try_recv()) got = std::move(*r);
            if (!got && clock.pending() >= 1) clock.advance(timings.preview_poll);
            return got.has_value();
        }));
        return got ? *got : std::unexpected(std::string("no answer"));
    }
    // The synthesis answers each ended line with a little audio and its end.
    void speak_back() {
        std::lock_guard l(speech->mu);
        speech->on_end = [](std::uint32_t utt, rt::Sender<SynthEvent>& tx) {
            (void)tx.try_send(
                SynthEvent{dg::tts::tts_event::Audio{utt, 48000, std::vector<std::int16_t>(480, 9)}});
            (void)tx.try_send(SynthEvent{dg::tts::tts_event::Finished{utt, 11}});
        };
    }
};

TEST_F(PreviewFixture, WithoutVoiceAPipelineOfItsOwnPlaysThePreview) {
    finish_on_end = true;
    start();
    speak_back();
    auto r = preview();
    EXPECT_TRUE(r) << r.error();
    EXPECT_THAT(speech->calls_copy(), ElementsAre("begin 4294967294 aura-2-thalia-en 1.2",
                                                  "text 4294967294 Hello there", "end 4294967294"));
    auto audio = engine();
    EXPECT_EQ(audio->sent<au::cmd::BeginUtterance>().at(0).utt, UttId{kPreviewUtt});
    EXPECT_EQ(audio->sent<au::cmd::PushPcm>().at(0).samples.size(), 480u);
    EXPECT_TRUE(eventually([&] { return audio->destroyed && speech->tts_stopped; }))
        << "the temporary pipeline is dropped";
    EXPECT_TRUE(audio->sent<au::cmd::SetMicReleased>().empty());
}

// A preview the player could not play for want of a speaker is not answered as played.
TEST_F(PreviewFixture, APreviewWithNoSpeakerSaysSo) {
    finish_on_end = true;
    no_speaker = true;
    start();
    speak_back();
    auto r = preview();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kPreviewNoSpeaker);
}

// The preview's own pipeline builds a detector too: a fallback it reports is told as the voice
// engine's would be.
TEST_F(PreviewFixture, APreviewsOwnPipelineTellsADetectorFallback) {
    finish_on_end = true;
    first_events = {au::event::DetectorFallback{"energy-spectral", "/opt/murmel/silero_vad_v5.onnx", true,
                                                "/opt/murmel/silero_vad_v5.onnx: No such file or directory"}};
    start();
    speak_back();
    auto r = preview();
    EXPECT_TRUE(r) << r.error();
    std::vector<types::ui::Toast> toasts;
    for (auto& e : ui_events(0))
        if (auto* t = std::get_if<types::ui::ev::Toast>(&e); t && t->toast.id == "voice-detector")
            toasts.push_back(t->toast);
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0], detector_fallback_toast(true));
}

TEST_F(PreviewFixture, AFailedSynthesisIsAnsweredAtOnce) {
    timings.preview_deadline = 60s;
    start();
    {
        std::lock_guard l(speech->mu);
        speech->on_end = [](std::uint32_t utt, rt::Sender<SynthEvent>& tx) {
            (void)tx.try_send(SynthEvent{dg::tts::tts_event::Error{"Auth: invalid credentials", utt, true}});
        };
    }
    const auto t0 = clock.now();
    auto r = preview();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Auth: invalid credentials");
    EXPECT_LT(clock.now() - t0, 1s) << "not after the deadline";
}

TEST_F(PreviewFixture, NoAudioByTheDeadlineTimesOut) {
    timings.preview_deadline = 100ms;
    start();
    auto r = preview();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "preview timed out");
}

TEST_F(PreviewFixture, NoKeyAndAFailingEngineAreAnswered) {
    stored_key.reset();
    start();
    auto r = preview();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Add a Deepgram key");
    EXPECT_EQ(engine_count(), 0u);
    EXPECT_TRUE(ui_events(0).empty()) << "no toast for a preview";
    key_error = "the system keyring is unavailable";
    r = preview();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), key_unreadable_text(*key_error));
    key_error.reset();

    stored_key = "k";
    {
        std::lock_guard l(speech->mu);
        speech->closed = true;
    }
    r = preview();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "engine closed");
}

// A preview with no voice running plays off the loop: the session's voice starts while it plays,
// and a second preview waits for the first rather than share its speaker.
TEST_F(PreviewFixture, APreviewPlayingHoldsNoCommand) {
    finish_on_end = true;
    start();
    std::mutex mu;
    std::vector<rt::Sender<SynthEvent>> preview_synths;
    {
        std::lock_guard l(speech->mu);
        speech->on_end = [&](std::uint32_t utt, rt::Sender<SynthEvent>& tx) {
            std::lock_guard pl(mu);
            if (utt == kPreviewUtt) preview_synths.push_back(tx);
        };
    }
    auto ask = [&] {
        auto [tx, rx] = rt::oneshot<std::expected<void, std::string>>();
        EXPECT_TRUE(
            sup->handle.try_send(msg::Preview{"aura-2-thalia-en", "Hello there", 1.0f,
                                              types::settings::TtsEngineChoice::Aura2, std::move(tx)}));
        return std::move(rx);
    };
    auto first = ask();
    auto second = ask();
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(mu);
        return preview_synths.size() == 1;
    }));
    run_voice();
    EXPECT_EQ(engine_count(), 2u) << "the preview's player and the session's voice";
    {
        std::lock_guard l(mu);
        EXPECT_EQ(preview_synths.size(), 1u) << "the second preview waits";
        (void)preview_synths[0].try_send(
            SynthEvent{dg::tts::tts_event::Audio{kPreviewUtt, 48000, std::vector<std::int16_t>(480, 9)}});
        (void)preview_synths[0].try_send(SynthEvent{dg::tts::tts_event::Finished{kPreviewUtt, 11}});
    }
    std::optional<std::expected<void, std::string>> got;
    ASSERT_TRUE(eventually([&] {
        if (auto r = first.try_recv()) got = std::move(*r);
        if (!got && clock.pending() >= 1) clock.advance(timings.preview_poll);
        return got.has_value();
    }));
    EXPECT_TRUE(*got) << got->error();
    ASSERT_TRUE(eventually([&] { return second.try_recv().has_value(); }))
        << "the second is answered once the first has played";
}

TEST_F(PreviewFixture, WithVoiceRunningThePreviewGoesThroughItsSynthesis) {
    start();
    run_voice();
    auto r = preview("flux-kit-en");
    EXPECT_TRUE(r);
    EXPECT_THAT(speech->calls_copy(), ElementsAre("begin 4294967294 flux-kit-en 1.2",
                                                  "text 4294967294 Hello there", "end 4294967294"));
    EXPECT_EQ(engine_count(), 1u) << "no engine of its own";
}

// ---- key recording

TEST(VoiceKeys, RecordingOutcomesBecomeKeysOrTexts) {
    using O = input::ptt::KeyRecordOutcome;
    auto mouse = record_result(O::captured(input::ptt::PttKey::mouse(input::ptt::MouseButton::Middle)));
    ASSERT_TRUE(mouse);
    EXPECT_EQ(mouse->vk, 4u);
    EXPECT_EQ(mouse->scan_code, 0u);
    EXPECT_FALSE(mouse->extended);
    EXPECT_EQ(mouse->name, input::ptt::PttKey::mouse(input::ptt::MouseButton::Middle).id());
    auto key = record_result(O::captured(input::ptt::kRightAlt));
    ASSERT_TRUE(key);
    EXPECT_EQ(key->vk, 0xA5u);
    EXPECT_EQ(key->label, input::ptt::kRightAlt.label());
    EXPECT_EQ(record_result(O::cancelled()).error(), "PTT key recording cancelled");
    EXPECT_EQ(record_result(O::timed_out()).error(), "PTT key recorder timed out");
    EXPECT_EQ(record_result(O::unavailable()).error(), "PTT hooks are unavailable");
    EXPECT_EQ(json::to_json(*key).substr(0, 9), "{\"name\":\"");
}

TEST_F(VoiceFixture, KeyRecordingUsesTheRunningHookOrATemporaryOne) {
    start();
    auto record = [&] {
        auto [tx, rx] = rt::oneshot<std::expected<RecordedKey, std::string>>();
        EXPECT_TRUE(sup->handle.try_send(msg::RecordPttKey{std::move(tx)}));
        std::optional<std::expected<RecordedKey, std::string>> got;
        EXPECT_TRUE(eventually([&] {
            if (auto r = rx.try_recv()) got = std::move(*r);
            return got.has_value();
        }));
        return got ? *got : std::unexpected(std::string("no answer"));
    };
    hook->outcome = input::ptt::KeyRecordOutcome::captured(input::ptt::kRightCtrl);
    auto r = record();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->vk, 0xA3u);
    EXPECT_EQ(hook->started, 1u);
    EXPECT_EQ(hook->destroyed, 1u) << "the temporary hook is stopped after";

    run_voice();
    hook->outcome = input::ptt::KeyRecordOutcome::cancelled();
    r = record();
    EXPECT_EQ(r.error(), "PTT key recording cancelled");
    EXPECT_EQ(hook->started, 2u) << "the runtime's own hook records";
    EXPECT_EQ(hook->destroyed, 1u);

    command(act::SetMicActive{false});
    hooks_available = false;
    r = record();
    EXPECT_EQ(r.error(), "PTT hooks are unavailable");
}

// The recording waits for the user's key: the running voice is not held meanwhile.
TEST_F(VoiceFixture, ARecordingThatWaitsHoldsNoCommand) {
    start();
    run_voice();
    auto [tx, rx] = rt::oneshot<std::expected<RecordedKey, std::string>>();
    ASSERT_TRUE(sup->handle.try_send(msg::RecordPttKey{std::move(tx)}));
    ASSERT_TRUE(eventually([&] {
        std::lock_guard l(hook->mu);
        return !hook->waiting.empty();
    }));
    command(act::SetMicActive{false});
    EXPECT_FALSE(engine()->sent<au::cmd::SetMicReleased>().empty())
        << "the mute is taken while the key is awaited";
    {
        std::lock_guard l(hook->mu);
        (void)hook->waiting[0].try_send(input::ptt::KeyRecordOutcome::captured(input::ptt::kRightCtrl));
    }
    std::optional<std::expected<RecordedKey, std::string>> got;
    ASSERT_TRUE(eventually([&] {
        if (auto r = rx.try_recv()) got = std::move(*r);
        return got.has_value();
    }));
    ASSERT_TRUE(*got) << got->error();
    EXPECT_EQ((*got)->vk, 0xA3u);
}

// ---- notices

TEST(VoiceNotices, EngineNoticesBecomeTheEngineLineOrToasts) {
    namespace upd = conv::engine::upd;
    auto local = notice_update(EngineNotice{notice::EngineSwitched{7, EngineSide::Tts, "offline"}});
    ASSERT_TRUE(local);
    auto* e = std::get_if<upd::Engine>(&*local);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->engine.kind, types::ui::EngineKind::Local);
    EXPECT_EQ(e->engine.tts, "Kokoro");
    EXPECT_EQ(e->engine.stt, "");
    EXPECT_EQ(e->reason, "Spoken replies: offline");
    auto none = notice_update(EngineNotice{notice::EngineSwitched{255, EngineSide::Stt, "typing"}});
    e = std::get_if<upd::Engine>(&*none);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->engine,
              (types::ui::EngineInfo{types::ui::EngineKind::Deepgram, "", "", std::nullopt, std::nullopt}));
    EXPECT_EQ(e->reason, "Speech recognition: typing") << "the side in words, as the toasts say it";

    // A failed side says why in words, never the failure's code name.
    struct Failed {
        eng::FailureKind kind;
        EngineSide side;
        const char* text;
    } failures[] = {
        {eng::FailureKind::Auth, EngineSide::Stt, "Speech recognition stopped: the key was refused."},
        {eng::FailureKind::Payment, EngineSide::Tts, "Spoken replies stopped: no credit left."},
        {eng::FailureKind::Network, EngineSide::Stt,
         "Speech recognition stopped: Deepgram could not be reached."},
    };
    for (auto const& f : failures) {
        auto failed = notice_update(EngineNotice{notice::EngineFailed{f.kind, f.side}});
        auto* t = std::get_if<upd::Toast>(&*failed);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->toast.id, "voice-failure");
        EXPECT_EQ(t->toast.title, "Voice engine unavailable");
        EXPECT_EQ(t->toast.text, f.text);
        EXPECT_EQ(t->toast.ttl_ms, 8000u);
    }
    // A key saved again takes the refused key's toast down at once, in its place.
    auto cleared = notice_update(EngineNotice{notice::FailureCleared{EngineSide::Tts}});
    ASSERT_TRUE(cleared);
    auto* c = std::get_if<upd::Toast>(&*cleared);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->toast.id, "voice-failure");
    EXPECT_EQ(c->toast.text, "Trying the new Deepgram key.");
    SpeechTrouble refused;
    refused.apply(EngineNotice{notice::EngineFailed{eng::FailureKind::Auth, EngineSide::Tts}});
    refused.apply(EngineNotice{notice::Degraded{EngineSide::Tts, true}});
    refused.apply(EngineNotice{notice::EngineSwitched{255, EngineSide::Tts, "until a working key is saved"}});
    refused.apply(EngineNotice{notice::FailureCleared{EngineSide::Tts}});
    EXPECT_FALSE(refused.failing[1]) << "its trouble is no longer a refused key";
    EXPECT_EQ(trouble_banner(refused)->text, "Trying the new Deepgram key.");
    auto moved = notice_update(EngineNotice{notice::FailoverMessage{"Deepgram is back"}});
    auto* t = std::get_if<upd::Toast>(&*moved);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->toast.title, "Voice engine changed");
    EXPECT_EQ(t->toast.text, "Deepgram is back");
    // An announcement of a side left without an engine is the banner's text: no engine changed.
    SpeechTrouble off;
    off.apply(EngineNotice{notice::EngineSwitched{255, EngineSide::Tts, "replies are shown, not spoken"}});
    EXPECT_FALSE(notice_update(
        EngineNotice{notice::FailoverMessage{"replies are shown, not spoken", EngineSide::Tts}}, off));
    EXPECT_TRUE(
        notice_update(EngineNotice{notice::FailoverMessage{"Deepgram is back", EngineSide::Stt}}, off))
        << "the other side's engine did change";
    EXPECT_FALSE(notice_update(EngineNotice{notice::Other{}}));

    EXPECT_EQ(start_failure_toast("Add a Deepgram key").title, "Voice unavailable");
    EXPECT_EQ(start_failure_toast("Add a Deepgram key.").title, "Voice error");
}

TEST(VoiceNotices, FailoverNoticesBecomeTheThreeTheWindowsShow) {
    namespace en = dg::failover::engine_notice;
    struct Case {
        dg::failover::EngineNotice in;
        EngineNotice out;
    } cases[] = {
        {en::Switched{std::nullopt, dg::failover::SpeechSide::Stt, "typing only"},
         notice::EngineSwitched{255, EngineSide::Stt, "typing only"}},
        {en::Switched{eng::EngineId::FluxStt, dg::failover::SpeechSide::Stt, "Deepgram is back"},
         notice::EngineSwitched{0, EngineSide::Stt, "Deepgram is back"}},
        {en::Switched{eng::EngineId::Aura2Ws, dg::failover::SpeechSide::Tts, "Deepgram is back"},
         notice::EngineSwitched{2, EngineSide::Tts, "Deepgram is back"}},
        {en::FatalFailure{eng::FailureKind::Payment, dg::failover::SpeechSide::Tts},
         notice::EngineFailed{eng::FailureKind::Payment, EngineSide::Tts}},
        {en::Announce{dg::failover::SpeechSide::Stt, "Deepgram key invalid — using on-device voice"},
         notice::FailoverMessage{"Deepgram key invalid — using on-device voice", EngineSide::Stt}},
        {en::Announce{dg::failover::SpeechSide::Tts, "Deepgram is back"},
         notice::FailoverMessage{"Deepgram is back", EngineSide::Tts}},
        {en::HealthStateChanged{dg::HealthState::Probing, dg::failover::SpeechSide::Stt}, notice::Other{}},
        {en::Degraded{dg::failover::SpeechSide::Stt, true}, notice::Degraded{EngineSide::Stt, true}},
        {en::FatalCleared{dg::failover::SpeechSide::Tts}, notice::FailureCleared{EngineSide::Tts}},
    };
    for (auto const& c : cases) EXPECT_EQ(from_failover(c.in), c.out) << c.in.index();
}

TEST_F(VoiceFixture, NoticesOfTheSpeechSideReachTheWindows) {
    start();
    run_voice();
    ASSERT_EQ(ui_events(1).size(), 1u);  // the started runtime's engine names
    ASSERT_TRUE(
        tts_notice_tx->try_send(EngineNotice{notice::EngineFailed{eng::FailureKind::Auth, EngineSide::Tts}}));
    ASSERT_TRUE(stt_notice_tx->try_send(EngineNotice{notice::Other{}}));
    tick();
    auto got = ui_events(1);
    ASSERT_EQ(got.size(), 1u);
    auto* t = std::get_if<types::ui::ev::Toast>(&got[0]);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->toast.text, "Spoken replies stopped: the key was refused.");
}

// A key saved after a refused one: the refused key's toast gives way at once to the new key being
// tried, and that to the key working once the service takes it; the banner says the same.
TEST_F(VoiceFixture, ASavedKeyReplacesTheRefusedKeysTexts) {
    start();
    run_voice();
    ASSERT_EQ(ui_events(1).size(), 1u);  // the started runtime's engine names
    const std::string off =
        "Deepgram key invalid — replies are shown, not spoken, until a working key is saved in Settings";
    for (EngineNotice n : {EngineNotice{notice::EngineFailed{eng::FailureKind::Auth, EngineSide::Tts}},
                           EngineNotice{notice::Degraded{EngineSide::Tts, true}},
                           EngineNotice{notice::EngineSwitched{255, EngineSide::Tts, off}},
                           EngineNotice{notice::FailureCleared{EngineSide::Tts}},
                           EngineNotice{notice::EngineSwitched{1, EngineSide::Tts, "Deepgram is back"}},
                           EngineNotice{notice::Degraded{EngineSide::Tts, false}}})
        ASSERT_TRUE(tts_notice_tx->try_send(std::move(n)));
    tick();
    std::vector<std::string> banners, toasts;
    ASSERT_TRUE(eventually([&] {
        for (auto const& e : ui_events(0))
            if (auto* t = std::get_if<types::ui::ev::Toast>(&e))
                toasts.push_back(t->toast.id + ": " + t->toast.text);
        return toasts.size() >= 3;
    }));
    {
        std::lock_guard l(page->mu);
        for (auto const& e : page->events)
            if (auto* b = std::get_if<types::ui::ev::Banner>(&e))
                banners.push_back(b->banner ? b->banner->text : "none");
    }
    EXPECT_THAT(toasts, ElementsAre("voice-failure: Spoken replies stopped: the key was refused.",
                                    "voice-failure: Trying the new Deepgram key.",
                                    "voice-failure: The new Deepgram key works."));
    EXPECT_THAT(banners, ElementsAre(off, "Trying the new Deepgram key.", "none"));
}

// A refused key or credit is given up at once: the banner goes straight to "Voice is off for now"
// (never "still trying" for an instant), and the announcement of the switch to no engine is not
// toasted beside it.
TEST_F(VoiceFixture, ARefusedKeyGoesStraightToItsOwnBanner) {
    start();
    run_voice();
    ASSERT_EQ(ui_events(1).size(), 1u);  // the started runtime's engine names
    const std::string off = "Deepgram key invalid — typing only until a working key is saved in Settings";
    for (EngineNotice n : {EngineNotice{notice::EngineFailed{eng::FailureKind::Auth, EngineSide::Stt}},
                           EngineNotice{notice::Degraded{EngineSide::Stt, true}},
                           EngineNotice{notice::EngineSwitched{255, EngineSide::Stt, off}},
                           EngineNotice{notice::FailoverMessage{off, EngineSide::Stt}}})
        ASSERT_TRUE(stt_notice_tx->try_send(std::move(n)));
    tick();
    std::vector<std::string> banners, toasts;
    {
        std::lock_guard l(page->mu);
        for (auto const& e : page->events)
            if (auto* b = std::get_if<types::ui::ev::Banner>(&e))
                banners.push_back(b->banner ? b->banner->title + ": " + b->banner->text : "none");
    }
    for (auto const& e : ui_events(1))
        if (auto* t = std::get_if<types::ui::ev::Toast>(&e)) toasts.push_back(t->toast.text);
    EXPECT_THAT(banners, ElementsAre("Voice is off for now: " + off));
    EXPECT_THAT(toasts, ElementsAre("Speech recognition stopped: the key was refused."));
}

// The speech service's trouble stands as a banner on the page from the moment a side is degraded
// (the failover says so 2 s into the trouble) until it is well again; once a side is given up, the
// banner says what that means and how voice comes back. The runtime's end takes it down.
TEST_F(VoiceFixture, SpeechServiceTroubleStandsAsABannerWhileItLasts) {
    start();
    run_voice();
    auto banners = [&] {
        std::lock_guard l(page->mu);
        std::vector<std::string> out;
        for (auto const& e : page->events)
            if (auto* b = std::get_if<types::ui::ev::Banner>(&e))
                out.push_back(b->banner ? b->banner->title + ": " + b->banner->text : "none");
        return out;
    };
    const std::string off =
        "Deepgram isn't answering — typing only for now; voice comes back by itself once Deepgram answers";
    ASSERT_TRUE(stt_notice_tx->try_send(EngineNotice{notice::Degraded{EngineSide::Stt, true}}));
    tick();
    ASSERT_TRUE(stt_notice_tx->try_send(EngineNotice{notice::EngineSwitched{255, EngineSide::Stt, off}}));
    tick();
    ASSERT_TRUE(stt_notice_tx->try_send(
        EngineNotice{notice::EngineSwitched{0, EngineSide::Stt, "Deepgram is back"}}));
    ASSERT_TRUE(stt_notice_tx->try_send(EngineNotice{notice::Degraded{EngineSide::Stt, false}}));
    tick();
    ASSERT_TRUE(tts_notice_tx->try_send(EngineNotice{notice::Degraded{EngineSide::Tts, true}}));
    tick();
    stop_voice();
    EXPECT_THAT(
        banners(),
        ElementsAre(
            "Deepgram isn't answering: Still trying. What you say now may not be heard \u2014 you can "
            "type instead.",
            "Voice is off for now: " + off, "none",
            "Deepgram isn't answering: Still trying. Replies may be shown without being spoken.", "none"));
}

TEST(VoiceNotices, TheTroubleBannerNamesBothSidesAndKeepsTheFailoversWords) {
    SpeechTrouble t;
    EXPECT_FALSE(trouble_banner(t));
    t.degraded[0] = t.degraded[1] = true;
    auto b = trouble_banner(t);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->key, "voice.degraded");
    EXPECT_EQ(b->text,
              "Still trying. What you say now may not be heard, and replies may not be spoken \u2014 you can "
              "type instead.");
    t.offline[0] = "typing only";
    t.offline[1] = "replies not spoken";
    EXPECT_EQ(trouble_banner(t)->text, "typing only \u00b7 replies not spoken");
    EXPECT_EQ(trouble_banner(t)->title, "Voice is off for now");
    // Only the replies given up: the user is still heard, so voice is not said to be off; the
    // recognition still in trouble is told beside them, and so are replies beside typing only.
    t.offline[0].reset();
    EXPECT_EQ(trouble_banner(t)->text,
              "replies not spoken \u00b7 Still trying to hear you. What you say now may not be heard \u2014 "
              "you can type instead.");
    EXPECT_EQ(trouble_banner(t)->title, "Spoken replies are off for now");
    EXPECT_EQ(trouble_banner(t)->key, "voice.degraded") << "what is said may not be heard";
    t.degraded[0] = false;
    EXPECT_EQ(trouble_banner(t)->text, "replies not spoken");
    // The user is still heard: the windows must not say typing only under this banner.
    EXPECT_EQ(trouble_banner(t)->key, "voice.replies");
    t.offline[1].reset();
    EXPECT_EQ(trouble_banner(t)->key, "voice.replies") << "replies still trying, recognition fine";
    t.offline[0] = "typing only";
    EXPECT_EQ(trouble_banner(t)->text,
              "typing only \u00b7 Still trying to speak replies. Replies may be shown without being spoken.");
}

// Both sides given up for one reason: the banner gives the reason and the way back once and names
// what is off on both sides; two reasons are both told.
TEST(VoiceNotices, BothSidesGivenUpForOneReasonTellItOnce) {
    struct Case {
        const char* what;
        const char* stt;
        const char* tts;
        const char* text;
    };
    const Case cases[] = {
        {"a refused key", "Deepgram key invalid \u2014 typing only until a working key is saved in Settings",
         "Deepgram key invalid \u2014 replies are shown, not spoken, until a working key is saved in "
         "Settings",
         "Deepgram key invalid \u2014 typing only, and replies are shown, not spoken, until a working key is "
         "saved in Settings"},
        {"Deepgram away",
         "Deepgram isn't answering \u2014 typing only for now; voice comes back by itself once Deepgram "
         "answers",
         "Deepgram isn't answering \u2014 replies are shown, not spoken, for now; voice comes back by itself "
         "once Deepgram answers",
         "Deepgram isn't answering \u2014 typing only, and replies are shown, not spoken, for now; voice "
         "comes "
         "back by itself once Deepgram answers"},
        {"on-device mode",
         "On-device mode \u2014 typing only: this build has no on-device voice (choose Auto in Settings)",
         "On-device mode \u2014 replies are shown, not spoken: this build has no on-device voice (choose "
         "Auto "
         "in Settings)",
         "On-device mode \u2014 typing only, and replies are shown, not spoken: this build has no on-device "
         "voice (choose Auto in Settings)"},
        {"two reasons", "Deepgram key invalid \u2014 typing only until a working key is saved in Settings",
         "Deepgram isn't answering \u2014 replies are shown, not spoken, for now; voice comes back by itself "
         "once Deepgram answers",
         "Deepgram key invalid \u2014 typing only until a working key is saved in Settings \u00b7 Deepgram "
         "isn't answering \u2014 replies are shown, not spoken, for now; voice comes back by itself once "
         "Deepgram answers"},
        {"the same words", "Trying the new Deepgram key.", "Trying the new Deepgram key.",
         "Trying the new Deepgram key."},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SpeechTrouble t;
        t.offline[0] = c.stt;
        t.offline[1] = c.tts;
        auto b = trouble_banner(t);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->title, "Voice is off for now");
        EXPECT_EQ(b->text, c.text);
    }
}

TEST(VoiceNotices, TheTroubleBannerCallsRateLimitsLimitingAndAnythingElseNotAnswering) {
    struct Case {
        const char* what;
        std::vector<notice::Degraded> notices;
        const char* title;
    };
    const Case cases[] = {
        {"one side limited", {{EngineSide::Stt, true, true}}, "Deepgram is limiting this key"},
        {"one side away", {{EngineSide::Stt, true, false}}, "Deepgram isn't answering"},
        {"both limited",
         {{EngineSide::Stt, true, true}, {EngineSide::Tts, true, true}},
         "Deepgram is limiting this key"},
        {"one limited, one away",
         {{EngineSide::Stt, true, true}, {EngineSide::Tts, true, false}},
         "Deepgram isn't answering"},
        {"limited, then told again as away",
         {{EngineSide::Stt, true, true}, {EngineSide::Stt, true, false}},
         "Deepgram isn't answering"},
        {"the limited side recovered",
         {{EngineSide::Stt, true, true}, {EngineSide::Tts, true, false}, {EngineSide::Tts, false, false}},
         "Deepgram is limiting this key"},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        SpeechTrouble t;
        for (auto const& n : c.notices) t.apply(EngineNotice{n});
        auto b = trouble_banner(t);
        ASSERT_TRUE(b);
        EXPECT_EQ(b->title, c.title);
    }
}

// ---- handle and port

TEST_F(VoiceFixture, TheHandleRefusesAFullInboxAndTheEndedSupervisor) {
    // A microphone test whose engine is slow to start holds the loop while the inbox fills.
    std::atomic<bool> entered{false}, held{true};
    on_audio = [&] {
        entered = true;
        while (held.load()) std::this_thread::sleep_for(1ms);
    };
    start();
    ASSERT_TRUE(sup->handle.try_send(msg::MicTest{true}));
    ASSERT_TRUE(eventually([&] { return entered.load(); }));
    for (std::size_t i = 0; i < kInboxCapacity; ++i) ASSERT_TRUE(sup->handle.try_send(msg::MicTest{false}));
    auto full = sup->handle.try_send(msg::MicTest{false});
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "voice supervisor queue is full");
    held = false;
    ASSERT_TRUE(eventually([&] { return sup->handle.sender().len() == 0; }));

    EXPECT_TRUE(sup->port->take_events().try_recv().error() == rt::RecvError::closed)
        << "a second taker gets an ended stream";
    // The port goes with the session; the supervisor ends though a handle is still held.
    auto handle = sup->handle;
    sup->port.reset();
    ASSERT_TRUE(eventually([&] { return stats().ended.load(); }));
    auto stopped = handle.try_send(msg::MicTest{false});
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), "voice supervisor stopped");
}

TEST_F(VoiceFixture, ASendWhileTheSupervisorEndsIsRefusedNotLost) {
    start();
    run_voice();
    // The send lands in the middle of the end: the supervisor is stopping its audio engine and has
    // not yet reported itself ended.
    std::optional<std::expected<void, std::string>> during;
    {
        auto audio = engine();
        std::lock_guard l(audio->mu);
        audio->on_release = [&] { during = sup->handle.try_send(msg::MicTest{false}); };
    }
    ASSERT_TRUE(sup->handle.try_send(msg::Shutdown{}));
    ASSERT_TRUE(eventually([&] { return stats().ended.load(); }));
    ASSERT_TRUE(during.has_value());
    ASSERT_FALSE(*during) << "a send taken now would never be handled";
    EXPECT_EQ(during->error(), "voice supervisor stopped");
}

TEST(VoiceKey, TheStoredKeyIsTrimmedAndABlankOneIsNone) {
    auto k = usable_key(platform::secrets::SecretText(" \tabc123\n"));
    ASSERT_TRUE(k);
    EXPECT_EQ(k->expose(), "abc123");
    EXPECT_FALSE(usable_key(platform::secrets::SecretText("  \n")));
    EXPECT_FALSE(usable_key(std::nullopt));
}

}  // namespace
}  // namespace mrm::desktop::voice::testing
