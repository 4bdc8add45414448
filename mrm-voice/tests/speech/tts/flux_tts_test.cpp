// The Flux synthesis client against the fake service's synthesizer on loopback: utterances in
// order with their audio exactly once, Prewarm and speed, cancels (front, queued, ahead of their
// Begin), the interrupt acknowledgement and its time limit, voice switches, rotation, failures.
#include <gtest/gtest.h>

#include "mrm/voice/speech/tts/flux_tts.hpp"
#include "tts_harness.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace flux_tts_test {

namespace dg = mrm::voice::speech;
namespace ft = mrm::voice::testing;
using namespace std::chrono_literals;

namespace {

ft::Route synth_route(ft::Synth s = {}) {
    ft::Route r;
    r.synth = s;
    return r;
}

ft::Script script_with(std::vector<ft::Route> routes) {
    ft::Script s;
    s.speak_v2 = std::move(routes);
    return s;
}

dg::FluxTtsConfig quick_config() {
    dg::FluxTtsConfig c;
    c.timings.connect = 2s;
    c.timings.close_send = 300ms;
    c.timings.close_frame = 100ms;
    return c;
}

// Long enough to still be speaking while a test does a few things (a hang guard, not a timing).
ft::Synth slow_synth() {
    ft::Synth s;
    s.frame_bytes = 960;
    s.frame_gap_ms = 10;
    return s;
}

std::string long_text(char lead) {
    return std::string(1, lead) + std::string(2000, 'o');  // over a hundred frames 10 ms apart
}

struct Flux : dg::tts::testing::EngineHarness<dg::FluxTtsConfig> {
    explicit Flux(ft::Script s, dg::FluxTtsConfig c = quick_config())
        : EngineHarness(std::move(s), std::move(c), [](mrm::rt::Runtime& rt, dg::FluxTtsConfig cfg) {
              return dg::tts::FluxTts::spawn(dg::tts::EngineSite::of(rt), std::move(cfg));
          }) {}
    void say(dg::tts::Utt utt, const std::string& text, std::string voice = "", float speed = 1.0f) {
        ASSERT_TRUE(engine->begin(utt, voice, speed));
        ASSERT_TRUE(engine->push_text(utt, text));
        ASSERT_TRUE(engine->end(utt));
    }
};

}  // namespace

TEST(FluxTts, SpeaksUtterancesInOrderWithTheirAudioOnce) {
    ft::Synth s;
    s.frame_bytes = 333;  // odd frames: samples straddle messages
    Flux f(script_with({synth_route(s)}));
    f.say(1, "  alpha one ");
    f.say(2, "bravo two");
    ASSERT_TRUE(f.engine->begin(3, "", 1.0f));
    ASSERT_TRUE(f.engine->push_text(3, "   "));  // blank: nothing sent
    ASSERT_TRUE(f.engine->end(3));
    ASSERT_TRUE(f.until("Finished 3 0")) << "utterance 3 had no text, so it ends at once";
    ASSERT_TRUE(f.until("Finished 2 9"));
    EXPECT_LT(f.log.index("Started 1"), f.log.index("Finished 1 9"));
    EXPECT_LT(f.log.index("Finished 1 9"), f.log.index("Started 2"));
    EXPECT_LT(f.log.index("Started 2"), f.log.index("Finished 2 9"));
    EXPECT_EQ(f.log.lines.size(), 5u);
    EXPECT_TRUE(f.log.faults.empty());
    EXPECT_EQ(f.log.audio[1], ft::synth_samples("alpha one", s));
    EXPECT_EQ(f.log.audio[2], ft::synth_samples("bravo two", s));
    EXPECT_FALSE(f.log.audio.contains(3));

    auto rec = f.fake.received();
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(rec[0].request.target,
              "/v2/speak?model=flux-kit-en&encoding=linear16&sample_rate=48000&tag=murmel");
    EXPECT_EQ(f.texts(0),
              (std::vector<std::string>{R"({"type":"Speak","text":"alpha one "})", R"({"type":"Flush"})",
                                        R"({"type":"Speak","text":"bravo two "})", R"({"type":"Flush"})"}));
    EXPECT_EQ(f.notices_until(1), (std::vector<std::string>{"Connected"}));
    ASSERT_TRUE(f.close_and_drain());
    EXPECT_EQ(f.texts(0).back(), R"({"type":"Close"})");
    EXPECT_EQ(f.notices_until(2).back(), "Closed close");
}

TEST(FluxTts, PrewarmOpensTheSocketAndSpeedIsConfiguredOnIt) {
    Flux f(script_with({synth_route()}));
    ASSERT_TRUE(f.engine->prewarm());
    EXPECT_EQ(f.notices_until(1), (std::vector<std::string>{"Connected"}));
    ASSERT_TRUE(f.engine->prewarm());  // a socket is open: nothing
    f.say(1, "charlie", "  ", 1.23f);  // a blank voice is the configured one
    f.say(2, "delta", "", 1.24f);      // rounds to the same step: no second Configure
    f.say(3, "echo", "", 3.0f);
    ASSERT_TRUE(f.until("Finished 3 4"));
    EXPECT_EQ(f.fake.received().size(), 1u);
    auto texts = f.texts(0);
    std::vector<std::string> configures;
    for (const auto& t : texts)
        if (t.find("Configure") != std::string::npos) configures.push_back(t);
    EXPECT_EQ(configures, (std::vector<std::string>{R"({"type":"Configure","speed":1.25})",
                                                    R"({"type":"Configure","speed":1.5})"}));
}

TEST(FluxTts, CancelMidStreamInterruptsAtThePlayedOffsetAndDeliversNothingMore) {
    Flux f(script_with({synth_route(slow_synth())}));
    f.played->store(10'000);
    ASSERT_TRUE(f.engine->prewarm());
    ASSERT_EQ(f.notices_until(1).size(), 1u);  // the clock base is taken at connect
    f.say(1, long_text('a'));
    f.say(2, "bravo");
    ASSERT_TRUE(f.until_audio(1));
    f.played->store(10'040);
    ASSERT_TRUE(f.engine->cancel(1));
    ASSERT_TRUE(f.until("Finished 2 5"));
    const std::size_t heard = f.log.audio[1].size();
    EXPECT_LT(heard, ft::synth_samples(long_text('a'), {}).size());
    // The service's own figures: the offset echoed back and the first half of the text.
    std::string interrupt;
    for (const auto& t : f.texts(0))
        if (t.find("Interrupt") != std::string::npos) interrupt = t;
    ASSERT_FALSE(interrupt.empty());
    const auto at = interrupt.find("\"value\":");
    ASSERT_NE(at, std::string::npos);
    const std::string offset = interrupt.substr(at + 8, interrupt.find('}', at) - at - 8);
    EXPECT_LE(std::stoul(offset), 40u) << "never more than the clock moved since the socket opened";
    const std::string spoken = long_text('a').substr(0, (long_text('a').size() + 1) / 2);
    EXPECT_EQ(f.log.lines[1], "Interrupted 1 " + offset + " " + spoken);
    EXPECT_EQ(f.log.audio[2], ft::synth_samples("bravo", {}));
    EXPECT_TRUE(f.log.faults.empty());
}

TEST(FluxTts, CancelOfAQueuedUtteranceReportsAtOnceAndDropsItsAudio) {
    Flux f(script_with({synth_route(slow_synth())}));
    f.say(1, long_text('a'));
    f.say(2, "bravo");
    f.say(3, "charlie");
    ASSERT_TRUE(f.until_audio(1));
    ASSERT_TRUE(f.engine->cancel(2));
    ASSERT_TRUE(f.until("Interrupted 2 0 -"));
    EXPECT_FALSE(f.log.has("Finished 1 2001")) << "reported before the speaking one ends";
    ASSERT_TRUE(f.until("Finished 3 7"));
    EXPECT_TRUE(f.log.has("Finished 1 2001"));
    EXPECT_FALSE(f.log.audio.contains(2));
    EXPECT_EQ(f.log.audio[1], ft::synth_samples(long_text('a'), {}));
    EXPECT_EQ(f.log.audio[3], ft::synth_samples("charlie", {}));
    // Text and End queued after the cancel are ignored.
    ASSERT_TRUE(f.engine->push_text(2, "late"));
    ASSERT_TRUE(f.engine->end(2));
    f.say(4, "delta");
    ASSERT_TRUE(f.until("Finished 4 5"));
    for (const auto& t : f.texts(0)) EXPECT_EQ(t.find("late"), std::string::npos);
}

TEST(FluxTts, CancelBeforeAnyTextEndsTheUtteranceWithoutAFrame) {
    Flux f(script_with({synth_route()}));
    ASSERT_TRUE(f.engine->begin(1, "", 1.0f));
    ASSERT_TRUE(f.engine->cancel(1));
    ASSERT_TRUE(f.until("Interrupted 1 0 -"));
    f.say(2, "bravo");
    ASSERT_TRUE(f.until("Finished 2 5"));
    EXPECT_EQ(f.log.lines, (std::vector<std::string>{"Interrupted 1 0 -", "Started 2", "Finished 2 5"}));
}

TEST(FluxTts, InterruptBeforeAnyAudioIsAcknowledgedByWarning) {
    Flux f(script_with({synth_route()}));
    ASSERT_TRUE(f.engine->begin(1, "", 1.0f));
    ASSERT_TRUE(f.engine->push_text(1, "alpha"));  // sent, not flushed: the service has nothing to stop
    ASSERT_TRUE(dg::tts::testing::eventually([&] { return f.texts(0).size() == 1; }));
    ASSERT_TRUE(f.engine->cancel(1));
    ASSERT_TRUE(f.until("Interrupted 1 0 -"));
    f.say(2, "bravo");
    ASSERT_TRUE(f.until("Finished 2 5"));
    EXPECT_FALSE(f.log.audio.contains(1)) << "its audio, made after the flush, is discarded";
    EXPECT_EQ(f.log.audio[2], ft::synth_samples("bravo", {}));
    auto texts = f.texts(0);
    ASSERT_GE(texts.size(), 4u);
    EXPECT_EQ(texts[1].substr(0, 22), R"({"type":"Interrupt","p)");
    EXPECT_EQ(texts[2], R"({"type":"Flush"})");
}

// A service that swallowed a flushed line has no speech for it: cut, the line is answered
// "NO_AUDIO_GENERATED" and is over, so the next lines' audio and ends stay their own, each played
// once, on the same socket.
TEST(FluxTts, ALineTheServiceSwallowedEndsWithItsNoAudioAnswer) {
    auto cfg = quick_config();
    cfg.timings.interrupt_ack = 1h;
    cfg.timings.cut_answer_wait = 1h;  // the answer always comes first
    Flux f(script_with({synth_route(dg::tts::testing::swallows_first())}), cfg);
    dg::tts::testing::expect_lines_after_a_swallowed_one(f, {"bravo", "charlie", "delta"});
    EXPECT_EQ(f.fake.received().size(), 1u);
}

TEST(FluxTts, UnansweredInterruptDropsTheSocketAfterItsLimit) {
    ft::Synth s = slow_synth();
    s.answer_interrupts = false;
    auto cfg = quick_config();
    cfg.timings.interrupt_ack = 100ms;
    Flux f(script_with({synth_route(s)}), cfg);
    f.say(1, long_text('a'));
    ASSERT_TRUE(f.until_audio(1));
    ASSERT_TRUE(f.engine->cancel(1));
    ASSERT_TRUE(f.until("Interrupted 1 0 -"));
    EXPECT_EQ(f.notices_until(2),
              (std::vector<std::string>{"Connected", "Dropped 4 mid: Interrupt not acknowledged"}));
    // The next utterance opens a new socket.
    f.say(2, "bravo");
    ASSERT_TRUE(f.until("Finished 2 5"));
    EXPECT_EQ(f.fake.received().size(), 2u);
}

// A cut line is over for the listener at once. A service that answers the Interrupt in time keeps
// the socket: the next line waits for the answer (a round trip) rather than pay a new socket's
// handshake and start. One that never answers costs that socket, not the next line's wait, and so
// does a line cut while its text was open, which would be rendered whole behind its Flush, while
// its answer is due.
TEST(FluxTts, TheNextLineWaitsOnlyForAPromptInterruptAnswer) {
    for (const bool answered : {true, false}) {
        for (const bool flushed : {true, false}) {
            SCOPED_TRACE(fmt::format("{}, {}", answered ? "answered" : "never answered",
                                     flushed ? "cut while sounding" : "cut while its text was open"));
            // Answered, a line cut while open may have its answer before the next line comes,
            // which then stays on the socket (as when the cut came before any audio): a race.
            if (answered && !flushed) continue;
            const bool same_socket = answered && flushed;
            ft::Synth s = slow_synth();
            s.silent_after_interrupt = !answered;
            auto cfg = quick_config();
            cfg.timings.interrupt_ack = 1h;  // never reached: only a new socket can speak line 2
            if (answered) cfg.timings.cut_answer_wait = 1h;  // the answer always comes first
            Flux f(script_with({synth_route(s), synth_route()}), cfg);
            ASSERT_TRUE(f.engine->begin(1, "", 1.0f));
            ASSERT_TRUE(f.engine->push_text(1, long_text('a')));
            if (flushed) {
                ASSERT_TRUE(f.engine->end(1));
                ASSERT_TRUE(f.until_audio(1));
            } else {
                ASSERT_TRUE(dg::tts::testing::eventually([&] { return f.texts(0).size() == 1; }));
            }
            ASSERT_TRUE(f.engine->cancel(1));
            f.say(2, "bravo");
            f.say(3, "charlie");
            ASSERT_TRUE(f.until("Finished 3 7")) << testing::PrintToString(f.log.lines);
            EXPECT_EQ(f.log.lines[f.log.index("Started 2") - 1].substr(0, 14), "Interrupted 1 ");
            if (!same_socket) {
                EXPECT_LT(f.log.index("Interrupted 1 0 -"), f.log.index("Started 2"));
            }
            EXPECT_EQ(f.log.audio[2], ft::synth_samples("bravo", {}));
            EXPECT_EQ(f.log.audio[3], ft::synth_samples("charlie", {}));
            EXPECT_TRUE(f.log.faults.empty());
            // No Dropped: an answer not yet come is no failure of the service.
            const std::vector<std::string> notices =
                same_socket
                    ? std::vector<std::string>{"Connected"}
                    : std::vector<std::string>{"Connected", "Closed Interrupt unanswered", "Connected"};
            EXPECT_EQ(f.notices_until(notices.size()), notices);
            EXPECT_EQ(f.fake.received().size(), same_socket ? 1u : 2u);
            const auto texts = f.texts(same_socket ? 0 : 1);
            const auto bravo = std::find(texts.begin(), texts.end(), R"({"type":"Speak","text":"bravo "})");
            ASSERT_NE(bravo, texts.end()) << testing::PrintToString(texts);
            if (!same_socket) {
                EXPECT_EQ(bravo, texts.begin());
                continue;
            }
            const auto interrupt = std::find_if(texts.begin(), texts.end(), [](const std::string& t) {
                return t.starts_with(R"({"type":"Interrupt")");
            });
            EXPECT_LT(interrupt, bravo) << testing::PrintToString(texts);
        }
    }
}

TEST(FluxTts, IdleSocketIsRotatedButNotWhileSpeaking) {
    auto cfg = quick_config();
    cfg.timings.rotate_after = 300ms;
    Flux f(script_with({synth_route(slow_synth())}), cfg);
    f.say(1, long_text('a'));
    ASSERT_TRUE(f.until("Finished 1 2001")) << "seconds of speech outlast the rotation age";
    EXPECT_EQ(f.fake.received().size(), 1u);
    EXPECT_EQ(f.notices_until(3), (std::vector<std::string>{"Connected", "Closed close", "Connected"}));
    EXPECT_EQ(f.texts(0).back(), R"({"type":"Close"})");
    f.say(2, "bravo");
    ASSERT_TRUE(f.until("Finished 2 5"));
    EXPECT_EQ(f.log.audio[2], ft::synth_samples("bravo", {}));
}

TEST(FluxTts, VoiceSwitchReportsWhatTheOldSocketStillOwes) {
    auto cfg = quick_config();
    cfg.timings.drain_max = 100ms;  // far shorter than utterance 1's speech
    Flux f(script_with({synth_route(slow_synth()), synth_route()}), cfg);
    f.say(1, long_text('a'), "flux-kit-en");
    ASSERT_TRUE(f.until_audio(1));
    f.say(2, "bravo", "flux-other-en");
    ASSERT_TRUE(f.until("Finished 2 5"));
    const auto err = f.log.index("Error 1 retry: voice switch: the previous voice's speech did not finish");
    ASSERT_LT(err, f.log.lines.size());
    EXPECT_LT(err, f.log.index("Started 2"));
    EXPECT_TRUE(f.log.faults.empty()) << "no audio of the new socket went to utterance 1";
    EXPECT_EQ(f.log.audio[2], ft::synth_samples("bravo", {}));
    auto rec = f.fake.received();
    ASSERT_EQ(rec.size(), 2u);
    EXPECT_NE(rec[1].request.target.find("model=flux-other-en&"), std::string::npos);
}

TEST(FluxTts, VoiceSwitchWaitsForQueuedSpeech) {
    Flux f(script_with({synth_route(slow_synth()), synth_route()}));
    f.say(1, "alpha alpha alpha alpha", "flux-kit-en");
    f.say(2, "bravo", "flux-other-en");
    ASSERT_TRUE(f.until("Finished 2 5"));
    EXPECT_EQ(f.log.lines,
              (std::vector<std::string>{"Started 1", "Finished 1 23", "Started 2", "Finished 2 5"}));
    EXPECT_EQ(f.texts(0).back(), R"({"type":"Close"})");
}

TEST(FluxTts, CancelThatOvertakesItsBeginIsNeverUndone) {
    Flux f(script_with({synth_route(slow_synth()), synth_route()}));
    f.say(1, long_text('a'), "flux-kit-en");
    ASSERT_TRUE(f.until_audio(1));
    // Utterance 2 wants another voice: the task waits for 1's speech and reads no commands, while
    // the cancel lane is still served, so the cancel of 5 arrives before its Begin.
    f.say(2, "bravo", "flux-other-en");
    f.say(5, "echo never spoken", "flux-other-en");
    ASSERT_TRUE(f.engine->cancel(5));
    f.say(6, "foxtrot", "flux-other-en");
    ASSERT_TRUE(f.until("Finished 6 7"));
    EXPECT_TRUE(f.log.has("Interrupted 5 0 -"));
    EXPECT_FALSE(f.log.audio.contains(5));
    for (const auto& t : f.texts(1)) EXPECT_EQ(t.find("echo"), std::string::npos) << t;
}

TEST(FluxTts, FullCommandQueueRefusesWhileCancelStillPasses) {
    Flux f(script_with({synth_route(slow_synth()), synth_route()}));
    f.say(1, long_text('a'), "flux-kit-en");
    ASSERT_TRUE(f.until_audio(1));
    f.say(2, "bravo", "flux-other-en");  // the task now waits for utterance 1, reading no commands
    std::size_t accepted = 0;
    while (f.engine->push_text(9, "never begun") && accepted < 2000) ++accepted;
    EXPECT_LE(accepted, dg::tts::kCommandCapacity);
    EXPECT_EQ(f.engine->push_text(9, "x").error().kind, dg::tts::EngineError::Kind::QueueFull);
    ASSERT_TRUE(f.engine->cancel(1));  // passes, and ends the wait
    ASSERT_TRUE(f.until("Finished 2 5"));
    EXPECT_TRUE(f.log.has_prefix("Interrupted 1 "));
}

TEST(FluxTts, StopAllCancelsEverythingHeld) {
    Flux f(script_with({synth_route(slow_synth())}));
    f.say(1, long_text('a'));
    f.say(2, "bravo");
    ASSERT_TRUE(f.engine->begin(3, "", 1.0f));
    ASSERT_TRUE(f.until_audio(1));
    ASSERT_TRUE(f.engine->stop_all());
    ASSERT_TRUE(f.until("Interrupted 3 0 -"));
    ASSERT_TRUE(f.until("Interrupted 2 0 -"));
    f.say(4, "delta");
    ASSERT_TRUE(f.until("Finished 4 5"));
    EXPECT_TRUE(f.log.has_prefix("Interrupted 1 "));
    EXPECT_FALSE(f.log.audio.contains(2));
}

TEST(FluxTts, ServiceErrorDropsTheSocketWithItsKind) {
    ft::Route r;
    r.steps = {ft::step::Recv{1},
               ft::step::Send{R"({"type":"Error","code":"NET-0001","description":"gone"})"}};
    Flux f(script_with({r, synth_route()}));
    f.say(1, "alpha");
    ASSERT_TRUE(f.until("Error 1 retry lost: NET-0001: gone"));
    EXPECT_EQ(f.notices_until(2), (std::vector<std::string>{"Connected", "Dropped 5 mid: NET-0001: gone"}));
    f.say(2, "bravo");
    ASSERT_TRUE(f.until("Finished 2 5"));
}

TEST(FluxTts, RefusedConnectFailsTheUtteranceOnce) {
    ft::Route refused;
    refused.mode = ft::Mode::Refuse;
    refused.status = 402;
    refused.body = R"({"err_code":"PAYMENT_REQUIRED","err_msg":"no credit"})";
    Flux f(script_with({refused, synth_route()}));
    f.say(1, "alpha");
    f.say(2, "bravo");
    ASSERT_TRUE(f.until("Finished 2 5"));
    ASSERT_EQ(f.log.lines.size(), 3u);
    EXPECT_TRUE(f.log.lines[0].starts_with("Error 1 fatal: ")) << f.log.lines[0];
    EXPECT_EQ(f.notices_until(2)[0], "ConnectFailed 1");
}

TEST(FluxTts, StalledServiceNeverHoldsASendPastItsLimit) {
    ft::Route r;
    r.steps = {ft::step::Stall{60'000}};
    auto cfg = quick_config();
    cfg.timings.connect = 1500ms;  // also the connect's limit: room for a loaded machine
    Flux f(script_with({r}), cfg);
    ASSERT_TRUE(f.engine->begin(1, "", 1.0f));
    ASSERT_TRUE(f.engine->push_text(1, std::string(32u << 20, 'a')));  // more than the socket buffers hold
    ASSERT_TRUE(f.until("Error 1 retry lost: send timeout")) << testing::PrintToString(f.log.lines);
    EXPECT_EQ(f.notices_until(2)[1], "Dropped 5 mid: send timeout");
    ASSERT_TRUE(f.close_and_drain());
}

// A line is still open on the socket (its text sent, no Flush) when it is cut and another is
// spoken in the same breath. Everything up to a Flush is one speech at the service, so the new
// line's text must not join the cut one's; whichever way the cancel and the new line's commands
// (or the cut line's own End) reach the task, the new line is heard whole and so is the next.
TEST(FluxTts, ALineCutWhileOpenNeverSharesItsSpeechWithTheNextOne) {
    enum class Order { CancelFirst, LineFirst, EndFirst };
    for (const Order order : {Order::CancelFirst, Order::LineFirst, Order::EndFirst}) {
        SCOPED_TRACE(static_cast<int>(order));
        Flux f(script_with({synth_route()}));
        ASSERT_TRUE(f.engine->begin(1, "", 1.0f));
        ASSERT_TRUE(f.engine->push_text(1, "alpha"));
        ASSERT_TRUE(dg::tts::testing::eventually([&] { return f.texts(0).size() == 1; }));
        switch (order) {
            case Order::CancelFirst:
                ASSERT_TRUE(f.engine->cancel(1));
                f.say(2, "bravo");
                break;
            case Order::LineFirst:
                f.say(2, "bravo");
                // More text of the open line passes the held ones: once the service has it, the
                // task has taken the new line's commands, and only then comes the cancel.
                ASSERT_TRUE(f.engine->push_text(1, "more"));
                ASSERT_TRUE(dg::tts::testing::eventually([&] { return f.texts(0).size() == 2; }));
                ASSERT_TRUE(f.engine->cancel(1));
                break;
            case Order::EndFirst:
                ASSERT_TRUE(f.engine->end(1));
                f.say(2, "bravo");
                ASSERT_TRUE(f.engine->cancel(1));
                break;
        }
        ASSERT_TRUE(f.until("Finished 2 5")) << testing::PrintToString(f.log.lines);
        f.say(3, "charlie");
        ASSERT_TRUE(f.until("Finished 3 7")) << testing::PrintToString(f.log.lines);
        // Ended first, the cut line may have been spoken whole before its cancel came.
        EXPECT_TRUE(f.log.has_prefix("Interrupted 1 ") ||
                    (order == Order::EndFirst && f.log.has("Finished 1 5")));
        EXPECT_EQ(f.log.audio[2], ft::synth_samples("bravo", {}));
        EXPECT_EQ(f.log.audio[3], ft::synth_samples("charlie", {}));
        EXPECT_TRUE(f.log.faults.empty());
        // On the socket, the cut line's text is closed by its Flush before the new line's text.
        bool open = false;
        for (const auto& t : f.texts(0)) {
            if (t.find("alpha") != std::string::npos || t.find("more") != std::string::npos) open = true;
            if (t == R"({"type":"Flush"})") open = false;
            if (t.find("bravo") != std::string::npos) {
                EXPECT_FALSE(open) << testing::PrintToString(f.texts(0));
            }
        }
    }
}

// A cancel's Interrupt that reaches the service after that line's speech ended stops the next
// line instead: that line was not cancelled, so it fails (the failover speaks it again) rather
// than passing for interrupted, and the lines after it keep their own audio.
TEST(FluxTts, AnInterruptThatStopsTheNextLineFailsThatLine) {
    auto speech = [](const char* type, int n) {
        return ft::step::Send{fmt::format(R"({{"type":"{}","speech_id":"s{}"}})", type, n)};
    };
    ft::Route r;
    r.steps = {
        ft::step::RecvUntil{"Flush"},
        ft::step::RecvUntil{"Flush"},
        speech("SpeechStarted", 1),
        ft::step::Pcm{960, 1},
        ft::step::RecvUntil{"Interrupt"},
        ft::step::Send{R"({"type":"SpeechMetadata","speech_id":"s1","billable_character_count":5})"},
        speech("SpeechStarted", 2),
        ft::step::Pcm{960, 1},
        ft::step::Send{
            R"({"type":"SpeechInterrupted","audio_played_ms":0,"text_spoken":"","text_remaining":"bravo"})"}};
    Flux f(script_with({r}));
    f.say(1, "alpha");
    f.say(2, "bravo");
    ASSERT_TRUE(f.until_audio(1));
    ASSERT_TRUE(f.engine->cancel(1));
    ASSERT_TRUE(f.until("Error 2 retry: the service cut the line short"))
        << testing::PrintToString(f.log.lines);
    EXPECT_EQ(f.log.lines, (std::vector<std::string>{"Started 1", "Interrupted 1 0 -", "Started 2",
                                                     "Error 2 retry: the service cut the line short"}));
}
}  // namespace flux_tts_test
}  // namespace
