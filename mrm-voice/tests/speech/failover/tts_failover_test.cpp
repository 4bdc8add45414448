// The synthesis failover: the spoken-text estimate; hand-driven engines (each report counts as a
// synthesis failure, a cancelled line keeps its record until its engine's last event, a line
// moves at most twice after engine errors, a fail-over moves lines to the on-device engine and
// the return waits until none is in flight, every line ends exactly once); and the Flux engine
// against the fake service (the rest of a line re-synthesised after a lost socket, late audio of
// a cancelled line dropped, a rejected key said as such and a new key in both configurations).
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "mrm/voice/speech/failover/tts.hpp"
#include "mrm/voice/testing/fake_speech_service.hpp"
#include "speech/tts/tts_harness.hpp"

namespace dg = mrm::voice::speech;
namespace ft = mrm::voice::testing;
namespace dt = mrm::voice::speech::failover::testing;
namespace tt = mrm::voice::speech::tts::testing;
namespace te = dg::tts::tts_event;
namespace rt = mrm::rt;
using dg::FailureKind;
using namespace std::chrono_literals;

TEST(EstimateSpoken, BudgetOfFourteenCharactersASecond) {
    const std::vector<std::string> two{"abcdefghijkl", "mnopqrstuvwx"};
    using V = std::vector<std::string>;
    EXPECT_EQ(dg::failover::estimate_spoken(two, 0, 1.0f), two);
    EXPECT_EQ(dg::failover::estimate_spoken(two, 500, 1.0f), two);
    EXPECT_EQ(dg::failover::estimate_spoken(two, 1000, 1.0f), V{"mnopqrstuvwx"});
    EXPECT_EQ(dg::failover::estimate_spoken(two, 2000, 1.0f), V{});
    EXPECT_EQ(dg::failover::estimate_spoken(two, 1000, 3.0f), V{"mnopqrstuvwx"}) << "1.5 at most: budget 21";
    EXPECT_EQ(dg::failover::estimate_spoken(two, 2000, 0.1f), V{"mnopqrstuvwx"}) << "0.5 at least: budget 14";
    const std::vector<std::string> wide{"éééé", "next"};  // 4 code points of 2 bytes each
    EXPECT_EQ(dg::failover::estimate_spoken(wide, 358, 1.0f), V{"next"}) << "budget 5.01 covers 4 + 1";
}

namespace {

struct TtsLines {
    rt::Receiver<dg::tts::TtsEvent> rx;
    tt::EventLog log;
    bool until(const std::string& line) {
        while (!log.has(line)) {
            auto e = dt::poll_next(rx);
            if (!e) return false;
            log.add(std::move(*e));
        }
        return true;
    }
    bool until_prefix(const std::string& prefix) {
        while (!log.has_prefix(prefix)) {
            auto e = dt::poll_next(rx);
            if (!e) return false;
            log.add(std::move(*e));
        }
        return true;
    }
};

// Moves the failover's clock on a second at a time until an event starting with `prefix` has come
// (30 s at most); answers how many seconds that took.
// Steps the clock a second at a time until `line` has been told `times` times (at most 30 steps).
bool advance_until_told(rt::ManualClock& clock, dt::NoticeLog& notices, const std::string& line, long times) {
    auto told = [&] {
        notices.drain();
        return std::count(notices.lines.begin(), notices.lines.end(), line) >= times;
    };
    for (int steps = 0; steps < 30 && !told(); ++steps) {
        clock.advance(1s);
        dt::within(told, 50ms);
    }
    return told();
}

int advance_until(rt::ManualClock& clock, TtsLines& events, const std::string& prefix) {
    int steps = 0;
    while (!events.log.has_prefix(prefix) && steps < 30) {
        clock.advance(1s);
        ++steps;
        dt::within(
            [&] {
                while (auto e = events.rx.try_recv()) events.log.add(std::move(*e));
                return events.log.has_prefix(prefix);
            },
            50ms);
    }
    return steps;
}

struct TtsHandDriven : ::testing::Test {
    rt::ManualClock clock;  // outlives the runtime, whose tasks read it
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::shared_ptr<dt::FakeTtsProvider::Shared> engines;
    std::unique_ptr<dg::failover::TtsHandle> h;
    TtsLines events;
    dt::NoticeLog notices;

    void start(dg::EngineMode pref = dg::EngineMode::Auto, bool offer_local = false,
               std::chrono::milliseconds line_grace = 8s) {
        auto p = std::make_unique<dt::FakeTtsProvider>();
        engines = p->shared;
        engines->offer_local = offer_local;
        dg::TtsFailoverConfig cfg;
        cfg.preference = pref;
        cfg.line_grace = line_grace;
        h = dg::failover::TtsFailover::spawn(std::move(p), cfg, {runtime.executor(), &clock});
        events.rx = h->take_events();
        notices.rx = h->take_notices();
    }
    dt::FakeTtsProvider::View engine(std::size_t i, bool local = false) {
        EXPECT_TRUE(dt::within([&] {
            std::lock_guard lk(engines->mu);
            return (local ? engines->locals : engines->engines).size() > i;
        }));
        std::lock_guard lk(engines->mu);
        return (local ? engines->locals : engines->engines).at(i);
    }
    void say(dg::tts::Utt utt, std::vector<std::string> pieces) {
        ASSERT_TRUE(h->begin_utterance(utt, "voice-a", 1.0f));
        for (const auto& p : pieces) ASSERT_TRUE(h->push_text(utt, p));
        ASSERT_TRUE(h->end_utterance(utt));
    }
    static te::Audio audio(dg::tts::Utt utt, std::size_t samples, std::uint32_t rate = 48000) {
        return te::Audio{utt, rate, std::vector<std::int16_t>(samples, 7)};
    }
    // How often line `utt` was begun on the engine.
    static long begins(const dt::FakeTtsProvider::View& v, dg::tts::Utt utt) {
        auto c = v.calls->get();
        return std::count(c.begin(), c.end(), fmt::format("begin {} voice-a", utt));
    }
    bool calls_have(const dt::FakeTtsProvider::View& v, const std::string& line) {
        return dt::within([&] {
            auto c = v.calls->get();
            return std::find(c.begin(), c.end(), line) != c.end();
        });
    }
    // Steps the clock a second at a time until cloud engine `n` was started (30 steps at most);
    // answers how many steps that took.
    int advance_until_engine(std::size_t n) {
        auto replaced = [&] {
            std::lock_guard lk(engines->mu);
            return engines->engines.size() > n;
        };
        int steps = 0;
        while (!replaced() && steps < 30) {
            clock.advance(1s);
            ++steps;
            dt::within(replaced, 50ms);
        }
        return steps;
    }
    void TearDown() override { h.reset(); }
};

}  // namespace

TEST_F(TtsHandDriven, ConnectFailuresCountAsSynthesisFailures) {
    start();
    auto e0 = engine(0);
    say(1, {"Hello."});
    ASSERT_TRUE(calls_have(e0, "end 1"));
    ASSERT_TRUE(e0.status.try_send(dg::notice::ConnectFailed{FailureKind::Network, "refused"}));
    ASSERT_TRUE(e0.events.try_send(te::Started{1}));
    ASSERT_TRUE(events.until("Started 1"));
    notices.drain();
    EXPECT_FALSE(notices.has_text("switched"));
    // The second within 120 s trips (a speech-to-text count would need a third).
    ASSERT_TRUE(e0.status.try_send(dg::notice::ConnectFailed{FailureKind::Network, "refused"}));
    const std::string off =
        "Deepgram isn't answering — replies are shown, not spoken, for now; voice comes back by itself once "
        "Deepgram answers";
    ASSERT_TRUE(events.until("Error 1 retry: " + off)) << "the line ends with the switch's words";
    notices.drain();
    EXPECT_TRUE(notices.has_text("tts switched none: " + off))
        << "the switch is posted before the lines it ends, so their reader knows why";
    ASSERT_TRUE(notices.until("tts state onDevice"));
    EXPECT_TRUE(e0.closed->load());
    // Nothing can speak now: a new line ends at once.
    say(2, {"Anyone?"});
    ASSERT_TRUE(events.until("Error 2 fatal: no voice engine available"));
    EXPECT_EQ(events.log.lines.size(), 3u);
}

// On-device mode without an on-device voice: replies are shown, not spoken, said in words that read
// (no comma left before the colon).
TEST_F(TtsHandDriven, OnDeviceModeWithoutALocalVoiceSaysRepliesAreNotSpoken) {
    start();
    engine(0);
    ASSERT_TRUE(h->set_preference(dg::EngineMode::OnDevice));
    ASSERT_TRUE(
        notices.until("tts switched none: On-device mode — replies are shown, not spoken: this build has "
                      "no on-device voice (choose Auto in Settings)"))
        << testing::PrintToString(notices.lines);
}

TEST_F(TtsHandDriven, ACancelledLineKeepsItsRecordUntilItsEngineIsDone) {
    start();
    auto e0 = engine(0);
    say(1, {"One long line."});
    ASSERT_TRUE(calls_have(e0, "end 1"));
    ASSERT_TRUE(e0.events.try_send(te::Started{1}));
    ASSERT_TRUE(e0.events.try_send(audio(1, 480)));
    ASSERT_TRUE(events.until("Started 1"));
    ASSERT_TRUE(dt::within([&] {
        while (auto e = events.rx.try_recv()) events.log.add(std::move(*e));
        return events.log.audio.contains(1);
    }));
    ASSERT_TRUE(h->cancel(1));
    ASSERT_TRUE(events.until("Interrupted 1 0 -"));
    ASSERT_TRUE(calls_have(e0, "cancel 1"));
    // The engine's late audio and its own Interrupted belong to the cancelled line: dropped.
    ASSERT_TRUE(e0.events.try_send(audio(1, 480)));
    ASSERT_TRUE(e0.events.try_send(te::Interrupted{1, 20, "One"}));
    // The same id again while the engine's answer to the cancel is still on its way.
    ASSERT_TRUE(h->cancel(4));  // unknown: nothing
    say(3, {"Short."});
    ASSERT_TRUE(h->cancel(3));
    ASSERT_TRUE(events.until("Interrupted 3 0 -"));
    say(3, {"Again."});
    ASSERT_TRUE(calls_have(e0, "text 3 Again."));
    ASSERT_TRUE(e0.events.try_send(te::Interrupted{3, 0, std::nullopt}));  // for the cancelled one
    ASSERT_TRUE(e0.events.try_send(te::Started{3}));
    ASSERT_TRUE(e0.events.try_send(te::Finished{3, 6}));
    ASSERT_TRUE(events.until("Finished 3 6"));
    EXPECT_EQ(events.log.lines, (std::vector<std::string>{"Started 1", "Interrupted 1 0 -",
                                                          "Interrupted 3 0 -", "Started 3", "Finished 3 6"}));
    EXPECT_EQ(events.log.audio[1].size(), 480u) << "no audio after the cancel";
    EXPECT_TRUE(events.log.faults.empty());
}

TEST_F(TtsHandDriven, EngineErrorsMoveALineAtMostTwice) {
    start(dg::EngineMode::Deepgram);  // transient failures never give the cloud up here
    auto e0 = engine(0);
    say(1, {"First sentence here.", "Second one."});
    ASSERT_TRUE(calls_have(e0, "end 1"));  // an engine speaks only lines it was given
    ASSERT_TRUE(e0.events.try_send(te::Started{1}));
    ASSERT_TRUE(e0.events.try_send(audio(1, 72000)));  // 1.5 s: the first piece was heard
    ASSERT_TRUE(e0.events.try_send(te::Error{"socket lost", 1, false}));
    ASSERT_TRUE(dt::within([&] { return e0.calls->get().size() == 7; }));
    auto calls = e0.calls->get();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 3, calls.end()),
              (std::vector<std::string>{"begin 1 voice-a", "text 1 Second one.", "end 1"}))
        << "only the piece not yet heard";
    ASSERT_TRUE(e0.events.try_send(te::Started{1}));  // the new attempt's start: not a second Started
    ASSERT_TRUE(e0.events.try_send(te::Error{"socket lost", 1, false}));
    ASSERT_TRUE(dt::within([&] { return e0.calls->get().size() == calls.size() + 3; }));
    ASSERT_TRUE(e0.events.try_send(te::Error{"socket lost", 1, false}));
    ASSERT_TRUE(events.until("Error 1 retry: socket lost"));
    EXPECT_EQ(events.log.lines, (std::vector<std::string>{"Started 1", "Error 1 retry: socket lost"}));
    EXPECT_EQ(e0.calls->get().size(), calls.size() + 3) << "no third move";
}

// A line given up has ended for the supervisor: its engine's late start, audio and end are not
// relayed, so it neither sounds after its end nor ends twice.
TEST_F(TtsHandDriven, ALineGivenUpStaysEndedWhenItsEngineAnswersLate) {
    start(dg::EngineMode::OnDevice, true);
    say(1, {"Hello there."});
    auto local = engine(0, true);
    ASSERT_TRUE(calls_have(local, "end 1"));
    advance_until(clock, events, "Error 1 retry");
    ASSERT_TRUE(events.log.has_prefix("Error 1 retry"));
    ASSERT_TRUE(local.events.try_send(te::Started{1}));
    ASSERT_TRUE(local.events.try_send(audio(1, 480)));
    ASSERT_TRUE(local.events.try_send(te::Finished{1, 12}));
    say(2, {"Next."});
    ASSERT_TRUE(calls_have(local, "end 2"));
    ASSERT_TRUE(local.events.try_send(te::Started{2}));
    ASSERT_TRUE(local.events.try_send(te::Finished{2, 5}));
    ASSERT_TRUE(events.until("Finished 2 5"));
    ASSERT_EQ(events.log.lines.size(), 3u) << ::testing::PrintToString(events.log.lines);
    EXPECT_EQ(events.log.lines[0].rfind("Error 1 retry", 0), 0u);
    EXPECT_EQ(std::vector<std::string>(events.log.lines.begin() + 1, events.log.lines.end()),
              (std::vector<std::string>{"Started 2", "Finished 2 5"}));
    EXPECT_FALSE(events.log.audio.contains(1));
}

TEST_F(TtsHandDriven, AFailOverMovesLinesOnceAndTheReturnWaitsForThem) {
    start(dg::EngineMode::Auto, true, 24h);  // the line stays on the device while the clock runs on
    auto e0 = engine(0);
    say(1, {"Hello there."});
    ASSERT_TRUE(calls_have(e0, "end 1"));  // an engine speaks only lines it was given
    ASSERT_TRUE(e0.events.try_send(te::Started{1}));
    ASSERT_TRUE(e0.events.try_send(audio(1, 480)));
    // Its audio relayed before the socket goes (what the engine still holds then goes with it).
    ASSERT_TRUE(dt::within([&] {
        while (auto e = events.rx.try_recv()) events.log.add(std::move(*e));
        return events.log.audio.contains(1);
    }));
    ASSERT_TRUE(e0.status.try_send(dg::notice::Dropped{FailureKind::Server, true, "gone"}));
    ASSERT_TRUE(e0.status.try_send(dg::notice::ConnectFailed{FailureKind::Server, "HTTP 503"}));
    ASSERT_TRUE(notices.until("tts switched kokoro: Deepgram unreachable"));
    auto local = engine(0, true);
    ASSERT_TRUE(calls_have(local, "end 1"));
    EXPECT_EQ(local.calls->get(),
              (std::vector<std::string>{"begin 1 local-voice", "text 1 Hello there.", "end 1"}));
    ASSERT_TRUE(local.events.try_send(te::Started{1}));
    ASSERT_TRUE(local.events.try_send(audio(1, 960)));

    // Probes until the cloud is ready again; the line on the device holds the return back.
    for (int i = 0; i < 16 && !notices.has_text("cloudReady"); ++i) {
        const int before = engines->probes.load();
        clock.advance(30s);
        dt::within([&] { return engines->probes.load() > before; }, 2s);
        dt::within(
            [&] {
                notices.drain();
                return notices.has_text("cloudReady");
            },
            100ms);
    }
    ASSERT_TRUE(notices.has_text("tts state cloudReady"));
    notices.drain();
    EXPECT_FALSE(notices.has_text("Deepgram is back"));
    ASSERT_TRUE(local.events.try_send(te::Finished{1, 12}));
    ASSERT_TRUE(events.until("Finished 1 12"));
    ASSERT_TRUE(notices.until("tts switched fluxTts: Deepgram is back"));
    ASSERT_TRUE(notices.until("tts announce Deepgram is back"));
    EXPECT_TRUE(dt::within([&] { return local.closed->load(); }));
    engine(1);
    // One start, all the audio of both engines, one end: nothing lost, nothing doubled.
    EXPECT_EQ(events.log.lines, (std::vector<std::string>{"Started 1", "Finished 1 12"}));
    EXPECT_EQ(events.log.audio[1].size(), 480u + 960u);
}

// An engine that never starts a line, or starts it and never ends it, cannot hold the voice: once
// the line's turn has come and its grace has passed (counted from the audio that came, once
// sounding), the engine is replaced and the new one says that line and the one waiting behind it.
TEST_F(TtsHandDriven, ALineItsEngineNeverFinishesIsSaidByAFreshEngine) {
    for (const bool sounding : {false, true}) {
        SCOPED_TRACE(sounding ? "started, never ended" : "never started");
        start();
        auto e0 = engine(0);
        say(1, {"Hello there."});  // 12 characters: under a second of speech
        say(2, {"Next line."});
        ASSERT_TRUE(calls_have(e0, "end 2"));
        if (sounding) {
            ASSERT_TRUE(e0.events.try_send(te::Started{1}));
            ASSERT_TRUE(e0.events.try_send(audio(1, 480)));
            ASSERT_TRUE(events.until("Started 1"));
        }
        EXPECT_GE(advance_until_engine(1), 8) << "not before its grace";
        EXPECT_TRUE(dt::within([&] { return e0.closed->load(); }))
            << "the engine whose pairing is in doubt is replaced";
        auto e1 = engine(1);
        ASSERT_TRUE(calls_have(e1, "end 2"));
        EXPECT_EQ(e1.calls->get(),
                  (std::vector<std::string>{"begin 1 voice-a", "text 1 Hello there.", "end 1",
                                            "begin 2 voice-a", "text 2 Next line.", "end 2"}));
        ASSERT_TRUE(e1.status.try_send(dg::notice::Connected{12, "req"}));
        for (dg::tts::Utt utt : {1u, 2u}) {
            ASSERT_TRUE(e1.events.try_send(te::Started{utt}));
            ASSERT_TRUE(e1.events.try_send(audio(utt, 480)));
            ASSERT_TRUE(e1.events.try_send(te::Finished{utt, 10}));
        }
        ASSERT_TRUE(events.until("Finished 2 10"));
        EXPECT_TRUE(events.log.has("Finished 1 10"));
        EXPECT_FALSE(events.log.has_prefix("Error"));
        EXPECT_EQ(std::count(events.log.lines.begin(), events.log.lines.end(), "Started 1"), 1);
        EXPECT_EQ(events.log.audio[1].size(), sounding ? 960u : 480u);
        EXPECT_EQ(events.log.audio[2].size(), 480u);
        notices.drain();
        EXPECT_FALSE(notices.has_text("switched")) << "one unanswered line is not a fail-over";
        h.reset();
        events = TtsLines{};
        notices = dt::NoticeLog{};
    }
}

// A line that no fresh engine says either ends once its moves are spent, once, with the
// watchdog's words.
TEST_F(TtsHandDriven, ALineNoFreshEngineSaysEndsAfterItsMoves) {
    start(dg::EngineMode::Deepgram);  // stalls never give the cloud up here
    say(1, {"Hello there."});
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_TRUE(calls_have(engine(i), "end 1"));
        EXPECT_GE(advance_until_engine(i + 1), 8);
        EXPECT_FALSE(events.log.has_prefix("Error 1"));
    }
    ASSERT_TRUE(calls_have(engine(2), "end 1"));
    advance_until(clock, events, "Error 1");
    EXPECT_TRUE(events.log.has("Error 1 retry: the voice did not answer in time"));
    say(2, {"Next line."});
    ASSERT_TRUE(calls_have(engine(3), "end 2"));
    EXPECT_EQ(engine(3).calls->get(),
              (std::vector<std::string>{"begin 2 voice-a", "text 2 Next line.", "end 2"}));
}

// A line is waited for from the audio that came, not from its text's expected length: one whose
// audio stops after its first second is given up a grace after that second, not after the 48 s its
// text would take; one the service started but sent no audio for is given up a grace after its
// start, not "speaking" in silence for the length of its text; and one whose audio goes on coming
// for longer than its text should take is not cut while it comes.
TEST_F(TtsHandDriven, ALineIsWaitedForFromItsAudioNotFromItsTextsLength) {
    const auto relayed = [&](dg::tts::Utt utt, std::size_t samples) {
        return dt::within([&] {
            while (auto e = events.rx.try_recv()) events.log.add(std::move(*e));
            return events.log.audio[utt].size() == samples;
        });
    };
    start();
    auto e0 = engine(0);
    say(1, std::vector<std::string>(20, "A sentence of some fourteen words."));  // 680 characters
    ASSERT_TRUE(calls_have(e0, "end 1"));
    ASSERT_TRUE(e0.events.try_send(te::Started{1}));
    ASSERT_TRUE(e0.events.try_send(audio(1, 48000)));  // one second, then the service goes quiet
    ASSERT_TRUE(relayed(1, 48000));
    const int steps = advance_until_engine(1);
    EXPECT_TRUE(calls_have(engine(1), "end 1")) << "the rest goes to a fresh engine";
    EXPECT_GE(steps, 8) << "not before its grace";
    EXPECT_LE(steps, 10) << "a grace after the audio that came";
    h.reset();
    events = TtsLines{};
    notices = dt::NoticeLog{};

    start();
    auto silent = engine(0);
    say(3, std::vector<std::string>(20, "A sentence of some fourteen words."));
    ASSERT_TRUE(calls_have(silent, "end 3"));
    ASSERT_TRUE(silent.events.try_send(te::Started{3}));  // and then no audio at all
    ASSERT_TRUE(events.until("Started 3"));
    const int waited = advance_until_engine(1);
    EXPECT_TRUE(calls_have(engine(1), "end 3"));
    EXPECT_GE(waited, 8) << "not before its grace";
    EXPECT_LE(waited, 10) << "a grace after its start, not its text's length";
    h.reset();
    events = TtsLines{};
    notices = dt::NoticeLog{};

    start();
    auto e1 = engine(0);
    say(2, {"Hi."});
    ASSERT_TRUE(calls_have(e1, "end 2"));
    ASSERT_TRUE(e1.events.try_send(te::Started{2}));
    for (std::size_t second = 1; second <= 15; ++second) {
        ASSERT_TRUE(e1.events.try_send(audio(2, 48000)));
        ASSERT_TRUE(relayed(2, second * 48000));
        clock.advance(1s);
    }
    EXPECT_FALSE(events.log.has_prefix("Error 2")) << "cut while its audio still came";
    ASSERT_TRUE(e1.events.try_send(te::Finished{2, 3}));
    ASSERT_TRUE(events.until("Finished 2 3"));
}

// Nothing reopens a synthesis socket by itself: one lost at a stop, the service otherwise fine, is
// connected again at once, so the side is not left in trouble and, under Auto, given up 10 s later.
// A service that drops every socket is called again once per line, not in a loop.
TEST_F(TtsHandDriven, ALostSocketIsConnectedAgainOncePerLine) {
    start();
    auto e0 = engine(0);
    auto prewarms = [&](int n, std::chrono::milliseconds guard = 10s) {
        return dt::within([&] { return e0.prewarms->load() == n; }, guard);
    };
    // The notices so far that read `line`.
    auto told = [&](const std::string& line) {
        notices.drain();
        return std::count(notices.lines.begin(), notices.lines.end(), line);
    };
    ASSERT_TRUE(notices.until("tts state healthy"));
    say(1, {"Hello there."});
    ASSERT_TRUE(e0.status.try_send(dg::notice::Connected{5, "req"}));
    ASSERT_TRUE(e0.events.try_send(te::Interrupted{1, 300, std::nullopt}));
    ASSERT_TRUE(events.until_prefix("Interrupted 1"));
    ASSERT_TRUE(e0.status.try_send(dg::notice::Dropped{FailureKind::Network, true, "eof"}));
    ASSERT_TRUE(prewarms(1));
    ASSERT_TRUE(e0.status.try_send(dg::notice::Connected{5, "req"}));
    ASSERT_TRUE(dt::within([&] { return told("tts state healthy") == 2; }));
    advance_until(clock, events, "never");
    notices.drain();
    EXPECT_FALSE(notices.has_text("switched")) << "the voice stays on a service that answers";
    EXPECT_FALSE(notices.has_text("tts degraded true"));
    EXPECT_FALSE(e0.closed->load());

    // Under the Deepgram preference (no fail-over), a socket lost again with no line since is not
    // called again at once (only after a growing delay); the next line allows another call.
    h.reset();
    events = TtsLines{};
    notices = dt::NoticeLog{};
    start(dg::EngineMode::Deepgram);
    e0 = engine(0);
    ASSERT_TRUE(notices.until("tts state healthy"));
    for (int line = 1; line <= 2; ++line) {
        say(line, {"Hello there."});
        ASSERT_TRUE(calls_have(e0, fmt::format("end {}", line)));
        ASSERT_TRUE(e0.status.try_send(dg::notice::Dropped{FailureKind::Network, true, "eof"}));
        ASSERT_TRUE(prewarms(line));
        ASSERT_TRUE(e0.status.try_send(dg::notice::Dropped{FailureKind::Network, false, "eof"}));
        ASSERT_TRUE(dt::within([&] { return told("tts state degraded") == 1; }));
        EXPECT_FALSE(prewarms(line + 1, 300ms)) << "line " << line;
    }
}

// Under the Deepgram preference a line the cloud refuses before it sounds (a rate limit above all)
// is asked again only after a second, then two, never back to back; and while the side is in
// trouble the cloud is connected again on a growing delay until it answers, as the banner's
// "Still trying" says.
TEST_F(TtsHandDriven, ARefusedLineIsAskedAgainSpacedAndTheCloudIsRetriedUntilItAnswers) {
    start(dg::EngineMode::Deepgram);
    auto e0 = engine(0);
    ASSERT_TRUE(notices.until("tts state healthy"));
    auto begun = [&] { return begins(e0, 1); };
    // A short line spoken whole after what the engine sent before: that has been taken in by then.
    dg::tts::Utt other = 100;
    auto settled = [&] {
        ++other;
        say(other, {"x"});
        ASSERT_TRUE(calls_have(e0, fmt::format("end {}", other)));
        ASSERT_TRUE(e0.events.try_send(te::Started{other}));
        ASSERT_TRUE(e0.events.try_send(te::Finished{other, 1}));
        ASSERT_TRUE(events.until(fmt::format("Finished {} 1", other)));
    };
    auto refused = [&](bool connect_failed) {
        if (connect_failed) {
            ASSERT_TRUE(e0.status.try_send(dg::notice::ConnectFailed{FailureKind::RateLimited, "429"}));
        }
        ASSERT_TRUE(e0.events.try_send(te::Error{"HTTP 429", 1, true}));
        settled();
    };
    say(1, {"Hello."});
    ASSERT_TRUE(calls_have(e0, "end 1"));
    refused(true);
    ASSERT_TRUE(notices.until("tts state degraded"));
    EXPECT_EQ(begun(), 1) << "not asked again at once";
    clock.advance(1s);
    ASSERT_TRUE(dt::within([&] { return begun() == 2; }));
    refused(false);
    EXPECT_EQ(e0.prewarms->load(), 0);
    clock.advance(1s);  // 2 s after the refusal: the cloud is called again, the line waits on
    ASSERT_TRUE(dt::within([&] { return e0.prewarms->load() == 1; }));
    EXPECT_EQ(begun(), 2);
    clock.advance(1s);
    ASSERT_TRUE(dt::within([&] { return begun() == 3; }));
    refused(true);
    ASSERT_TRUE(events.until("Error 1 fatal: HTTP 429"));
    // The next call waits twice as long; one that connects ends the calls.
    clock.advance(3s);
    EXPECT_FALSE(dt::within([&] { return e0.prewarms->load() > 1; }, 300ms));
    clock.advance(1s);
    ASSERT_TRUE(dt::within([&] { return e0.prewarms->load() == 2; }));
    ASSERT_TRUE(e0.status.try_send(dg::notice::Connected{5, "req"}));
    // The banner was up: healthy once the connection has lasted.
    ASSERT_TRUE(advance_until_told(clock, notices, "tts state healthy", 2));
    clock.advance(60s);
    EXPECT_FALSE(dt::within([&] { return e0.prewarms->load() > 2; }, 300ms));
    EXPECT_EQ(std::count_if(events.log.lines.begin(), events.log.lines.end(),
                            [](const std::string& l) { return l.starts_with("Error"); }),
              1);

    // Under Auto one refusal with no line since is called again too: a service that answers then
    // keeps the voice, rather than seeing it given up when the trouble has lasted 10 s.
    h.reset();
    events = TtsLines{};
    notices = dt::NoticeLog{};
    start(dg::EngineMode::Auto);
    e0 = engine(0);
    ASSERT_TRUE(notices.until("tts state healthy"));
    ASSERT_TRUE(e0.status.try_send(dg::notice::ConnectFailed{FailureKind::Server, "503"}));
    ASSERT_TRUE(notices.until("tts state degraded"));
    clock.advance(2s);
    ASSERT_TRUE(dt::within([&] { return e0.prewarms->load() == 1; }));
    ASSERT_TRUE(e0.status.try_send(dg::notice::Connected{5, "req"}));
    ASSERT_TRUE(advance_until_told(clock, notices, "tts state healthy", 2));
    advance_until(clock, events, "never");
    notices.drain();
    EXPECT_FALSE(notices.has_text("switched")) << "the voice stays on a service that answers";
}

// A line that had not sounded when its socket was lost (say one waiting behind a line whose
// Interrupt went unanswered) was not refused: it goes to the socket connected again at once, so the
// answer the user barged in for is not held back a second; a refusal after it is still spaced.
TEST_F(TtsHandDriven, ALineLostWithItsSocketBeforeItSoundedGoesAgainAtOnce) {
    start(dg::EngineMode::Deepgram);
    auto e0 = engine(0);
    ASSERT_TRUE(notices.until("tts state healthy"));
    auto begun = [&] { return begins(e0, 1); };
    say(1, {"Okay, stopping."});
    ASSERT_TRUE(calls_have(e0, "end 1"));
    ASSERT_TRUE(
        e0.status.try_send(dg::notice::Dropped{FailureKind::Server, true, "Interrupt not acknowledged"}));
    ASSERT_TRUE(e0.events.try_send(te::Error{"Interrupt not acknowledged", 1, false, true}));
    ASSERT_TRUE(dt::within([&] { return begun() == 2; })) << "asked again with the clock standing still";
    ASSERT_TRUE(e0.events.try_send(te::Error{"HTTP 429", 1, false}));
    EXPECT_FALSE(dt::within([&] { return begun() == 3; }, 300ms)) << "a refusal waits";
    clock.advance(2s);
    ASSERT_TRUE(dt::within([&] { return begun() == 3; }));
    ASSERT_TRUE(e0.events.try_send(te::Started{1}));
    ASSERT_TRUE(e0.events.try_send(te::Finished{1, 15}));
    ASSERT_TRUE(events.until("Finished 1 15"));
    EXPECT_FALSE(events.log.has_prefix("Error")) << testing::PrintToString(events.log.lines);
}

// Another engine chosen while a line is being spoken: that line ends on the engine speaking it,
// and the next line is spoken by the chosen one; with nothing in flight it takes over at once.
TEST_F(TtsHandDriven, AnotherEngineChosenSpeaksTheNextLineAndTheLineInFlightEndsWhereItIs) {
    start();
    auto flux = engine(0);
    EXPECT_EQ(flux.kind, dg::tts::EngineId::FluxTts);
    say(1, {"Still speaking."});
    ASSERT_TRUE(calls_have(flux, "end 1"));
    ASSERT_TRUE(h->set_engine(dg::TtsEngineChoice::Aura2));
    ASSERT_TRUE(flux.events.try_send(te::Started{1}));
    ASSERT_TRUE(flux.events.try_send(audio(1, 480)));
    ASSERT_TRUE(events.until("Started 1"));
    {
        std::lock_guard lk(engines->mu);
        EXPECT_EQ(engines->engines.size(), 1u) << "the line in flight keeps its engine";
    }
    EXPECT_FALSE(flux.closed->load());
    ASSERT_TRUE(flux.events.try_send(te::Finished{1, 15}));
    ASSERT_TRUE(events.until("Finished 1 15"));
    auto aura = engine(1);
    EXPECT_EQ(aura.kind, dg::tts::EngineId::Aura2Ws);
    EXPECT_TRUE(dt::within([&] { return flux.closed->load(); }));
    say(2, {"Next."});
    EXPECT_TRUE(calls_have(aura, "begin 2 voice-a"));
    const auto old_calls = flux.calls->get();
    EXPECT_EQ(std::count(old_calls.begin(), old_calls.end(), "begin 2 voice-a"), 0);

    // The same choice again changes nothing; another one with no line in flight takes over at once.
    ASSERT_TRUE(aura.events.try_send(te::Finished{2, 5}));
    ASSERT_TRUE(events.until("Finished 2 5"));
    ASSERT_TRUE(h->set_engine(dg::TtsEngineChoice::Aura2));
    ASSERT_TRUE(h->set_engine(dg::TtsEngineChoice::Flux));
    auto back = engine(2);
    EXPECT_EQ(back.kind, dg::tts::EngineId::FluxTts);
    {
        std::lock_guard lk(engines->mu);
        EXPECT_EQ(engines->engines.size(), 3u);
    }
    say(3, {"Again."});
    EXPECT_TRUE(calls_have(back, "begin 3 voice-a"));
    EXPECT_TRUE(events.log.faults.empty());
}

TEST(CloudTtsProvider, TheChosenEngineIsTheOneStartedAndProbed) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
    dg::TtsEngineConfigs c;
    dg::failover::CloudTtsProvider p(c, dg::tts::EngineSite::of(runtime));
    EXPECT_FALSE(p.set_engine(dg::TtsEngineChoice::Flux)) << "already the one selected";
    EXPECT_TRUE(p.set_engine(dg::TtsEngineChoice::Aura2));
    EXPECT_EQ(p.configs().selected, dg::TtsEngineChoice::Aura2);
    auto e = p.start();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id(), dg::tts::EngineId::Aura2Ws);
    e->close();
}

TEST(CloudTtsProvider, ANewKeyReplacesTheOldInBothConfigurations) {
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 1}};
    dg::TtsEngineConfigs c;
    c.flux.api_key = mrm::net::SecretString("old");
    c.aura.api_key = mrm::net::SecretString("old");
    dg::failover::CloudTtsProvider p(c, dg::tts::EngineSite::of(runtime));
    p.set_api_key(mrm::net::SecretString("new"));
    EXPECT_EQ(p.configs().flux.api_key.expose(), "new");
    EXPECT_EQ(p.configs().aura.api_key.expose(), "new");
}

// ---- the Flux engine against the fake service ----

namespace {

struct TtsAgainstFake : ::testing::Test {
    rt::ManualClock clock;  // outlives the runtime, whose tasks read it
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::unique_ptr<ft::FakeSpeechService> fake;
    std::unique_ptr<dg::failover::TtsHandle> h;
    TtsLines events;
    dt::NoticeLog notices;

    void start(ft::Script s, std::string key = "test-key", dg::EngineMode pref = dg::EngineMode::Auto,
               dg::TtsEngineChoice engine = dg::TtsEngineChoice::Flux) {
        fake = std::make_unique<ft::FakeSpeechService>(std::move(s));
        dg::TtsEngineConfigs c;
        c.selected = engine;
        c.aura.timings.connect = 2s;
        c.aura.timings.close_frame = 100ms;
        c.flux.ws_base = c.aura.ws_base = fake->ws_base();
        c.flux.http_base = c.aura.http_base = fake->http_base();
        c.flux.api_key = c.aura.api_key = mrm::net::SecretString(key);
        c.flux.timings.connect = 2s;
        c.flux.timings.close_send = 300ms;
        c.flux.timings.close_frame = 100ms;
        auto p = std::make_unique<dg::failover::CloudTtsProvider>(c, dg::tts::EngineSite::of(runtime));
        dg::TtsFailoverConfig fc;
        fc.preference = pref;
        h = dg::failover::TtsFailover::spawn(std::move(p), fc, {runtime.executor(), &clock});
        events.rx = h->take_events();
        notices.rx = h->take_notices();
    }
    void say(dg::tts::Utt utt, std::vector<std::string> pieces) {
        ASSERT_TRUE(h->begin_utterance(utt, "", 1.0f));
        for (const auto& p : pieces) ASSERT_TRUE(h->push_text(utt, p));
        ASSERT_TRUE(h->end_utterance(utt));
    }
    std::vector<std::string> texts(std::size_t n) {
        std::vector<std::string> out;
        auto rec = fake->received();
        if (n < rec.size())
            for (const auto& f : rec[n].frames)
                if (!f.binary) out.push_back(f.data);
        return out;
    }
    void TearDown() override {
        h.reset();
        fake.reset();
    }
};

ft::Route synth_route(ft::Synth s = {}) {
    ft::Route r;
    r.synth = s;
    return r;
}

}  // namespace

TEST_F(TtsAgainstFake, TheRestOfALineIsSynthesisedAgainAfterALostSocket) {
    ft::Route dropping;
    dropping.steps = {ft::step::RecvUntil{"Flush"}, ft::step::Pcm{48000, 3}, ft::step::Drop{}};
    ft::Script s;
    s.speak_v2 = {dropping, synth_route()};
    start(s);
    say(1, {"First sentence here.", "Second one."});
    ASSERT_TRUE(events.until("Finished 1 11"));
    EXPECT_EQ(events.log.lines, (std::vector<std::string>{"Started 1", "Finished 1 11"}))
        << "the supervisor sees no error, only more audio of the same line";
    EXPECT_EQ(events.log.audio[1].size(), 72000u + ft::synth_samples("Second one.", {}).size());
    EXPECT_EQ(texts(1),
              (std::vector<std::string>{R"({"type":"Speak","text":"Second one. "})", R"({"type":"Flush"})"}));
    notices.drain();
    EXPECT_FALSE(notices.has_text("switched")) << "one lost socket is not a fail-over";
}

TEST_F(TtsAgainstFake, ALineMovesAtMostTwiceThenItsErrorIsReported) {
    ft::Route dropping;
    dropping.steps = {ft::step::RecvUntil{"Flush"}, ft::step::Pcm{960, 1}, ft::step::Drop{}};
    ft::Script s;
    s.speak_v2 = {dropping, dropping, dropping, synth_route()};
    start(s, "test-key", dg::EngineMode::Deepgram);  // lost sockets never give the cloud up here
    say(1, {"Hello there."});
    ASSERT_TRUE(events.until_prefix("Error 1 retry lost: "));
    say(2, {"bravo"});
    ASSERT_TRUE(events.until("Finished 2 5"));
    EXPECT_EQ(fake->received().size(), 4u) << "the first attempt and two moves, then line 2";
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_EQ(texts(i).front(), R"({"type":"Speak","text":"Hello there. "})") << "attempt " << i;
    EXPECT_EQ(std::count_if(events.log.lines.begin(), events.log.lines.end(),
                            [](const std::string& l) { return l.starts_with("Started 1"); }),
              1);
    EXPECT_EQ(std::count_if(events.log.lines.begin(), events.log.lines.end(),
                            [](const std::string& l) { return l.starts_with("Error 1"); }),
              1);
}

// A cut line ends once, and nothing of it sounds after its end; the lines behind it are heard in
// their order, also when the socket goes silent after the cut (a line it still owed behind the cut
// one keeps its place ahead of the line that comes next, whatever socket says them).
TEST_F(TtsAgainstFake, ACutLineIsOverAtOnceAndTheLinesBehindItKeepTheirOrder) {
    for (const bool stalls : {false, true}) {
        SCOPED_TRACE(stalls ? "silent after the cut" : "answering");
        ft::Synth slow;
        slow.frame_gap_ms = 10;
        slow.silent_after_interrupt = stalls;
        ft::Script s;
        s.speak_v2 = {synth_route(slow), synth_route()};
        events = TtsLines{};
        start(s);
        say(1, {"a" + std::string(2000, 'o')});
        say(2, {"bravo"});
        ASSERT_TRUE(dt::within([&] {
            while (auto e = events.rx.try_recv()) events.log.add(std::move(*e));
            return events.log.audio.contains(1);
        }));
        ASSERT_TRUE(h->cancel(1));
        say(3, {"charlie"});
        ASSERT_TRUE(events.until("Finished 3 7"));
        ASSERT_LT(events.log.index("Interrupted 1 0 -"), events.log.lines.size());
        EXPECT_EQ(std::count_if(events.log.lines.begin(), events.log.lines.end(),
                                [](const std::string& l) { return l.starts_with("Interrupted 1"); }),
                  1)
            << "the engine's own Interrupted is dropped";
        EXPECT_LT(events.log.index("Finished 2 5"), events.log.index("Started 3"));
        EXPECT_TRUE(events.log.faults.empty()) << "no audio of line 1 after its end";
        EXPECT_EQ(events.log.audio[2], ft::synth_samples("bravo", {}));
        EXPECT_EQ(events.log.audio[3], ft::synth_samples("charlie", {}));
        h.reset();
        fake.reset();
    }
}

TEST_F(TtsAgainstFake, ARejectedKeyIsSaidToBeRejectedAndANewKeyBringsTheVoiceBack) {
    ft::Script s;
    s.speak_v2 = {synth_route()};
    start(s, "wrong-key");
    say(1, {"Hello."});
    const std::string said =
        "Deepgram key invalid — replies are shown, not spoken, until a working key is "
        "saved in Settings";
    ASSERT_TRUE(notices.until("tts switched none: " + said));
    ASSERT_TRUE(events.until_prefix("Error 1"));
    EXPECT_TRUE(notices.has_text("tts fatal Auth"));
    ASSERT_TRUE(notices.until("tts announce " + said));
    EXPECT_FALSE(notices.has_text("unreachable"));

    ASSERT_TRUE(h->set_api_key(mrm::net::SecretString("test-key")));
    // One probe with the new key, held open for a while of the failover's clock.
    ASSERT_TRUE(advance_until_told(clock, notices, "tts switched fluxTts: Deepgram is back", 1));
    say(2, {"Back."});
    ASSERT_TRUE(events.until("Finished 2 5"));
    EXPECT_EQ(std::count_if(events.log.lines.begin(), events.log.lines.end(),
                            [](const std::string& l) { return l.starts_with("Error 1"); }),
              1)
        << "the first line ended exactly once";
    EXPECT_EQ(fake->received().back().request.header("authorization"), "Token test-key");
}

// A service that takes a line's text and then says nothing: once the watchdog's grace has passed
// the socket counts as lost, and a fresh one says the line whole (nothing of it was heard).
TEST_F(TtsAgainstFake, ALineTheServiceNeverAnswersIsSaidOnAFreshSocket) {
    ft::Synth swallowing;
    swallowing.ignore_flushes = 1;
    ft::Script s;
    s.speak_v2 = {synth_route(swallowing), synth_route()};
    start(s);
    say(1, {"Hello."});
    ASSERT_TRUE(dt::within([&] { return texts(0).size() >= 2; }));  // its text and its Flush
    advance_until(clock, events, "Finished 1");
    ASSERT_TRUE(events.until("Finished 1 6"));
    EXPECT_EQ(events.log.audio[1], ft::synth_samples("Hello.", {}));
    EXPECT_FALSE(events.log.has_prefix("Error 1"));
    say(2, {"bravo"});
    ASSERT_TRUE(events.until("Finished 2 5"));
    EXPECT_EQ(events.log.audio[2], ft::synth_samples("bravo", {}));
    EXPECT_EQ(fake->received().size(), 2u) << "the second socket speaks both lines";
}

// Aura refused, on its socket or by request (a line past the socket's character budget): the
// fail-over says what the service said, once, for this side only; a line is asked for at most
// twice before the voice goes off, a refused key or credit once.
TEST_F(TtsAgainstFake, AuraRefusedBySocketOrRequestIsToldAndNotAskedAgainAndAgain) {
    struct Case {
        std::uint16_t status;
        const char* body;
        const char* fatal;  // the fatal notice's kind, none when retryable
        const char* said;
        std::size_t asked;
    } cases[] = {
        {429, R"({"err_code":"TOO_MANY_REQUESTS","err_msg":"Too many requests."})", nullptr,
         "Deepgram is limiting this key — replies are shown, not spoken, for now; voice comes back by itself "
         "once Deepgram takes it again",
         2},
        {503, R"({"err_code":"SERVICE_UNAVAILABLE","err_msg":"busy"})", nullptr,
         "Deepgram isn't answering — replies are shown, not spoken, for now; voice comes back by itself once "
         "Deepgram answers",
         2},
        {403, R"({"err_code":"INSUFFICIENT_PERMISSIONS","err_msg":"not for this key"})", "Auth",
         "Deepgram key invalid — replies are shown, not spoken, until a working key "
         "is "
         "saved in Settings",
         1},
        {402, R"({"err_code":"INSUFFICIENT_CREDITS","err_msg":"no credit"})", "Payment",
         "Deepgram credit exhausted — replies are shown, not spoken, until the account has credit and its "
         "key "
         "is saved again",
         1},
    };
    for (const bool by_request : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.status << (by_request ? " by request" : " on the socket"));
            ft::Route refused;
            refused.mode = ft::Mode::Refuse;
            refused.status = c.status;
            refused.body = c.body;
            ft::Script s;
            s.speak_v1 = {by_request ? synth_route() : refused};
            s.speak_rest = {refused};
            events = TtsLines{};
            notices = dt::NoticeLog{};
            start(s, "test-key", dg::EngineMode::Auto, dg::TtsEngineChoice::Aura2);
            say(1, {by_request ? std::string(2450, 'z') : std::string("Hello.")});
            const std::string switched = std::string("tts switched none: ") + c.said;
            auto told = [&] {
                return dt::within(
                    [&] {
                        notices.drain();
                        return notices.has_text(switched);
                    },
                    300ms);
            };
            for (int i = 0; i < 5 && !told(); ++i) clock.advance(1s);  // a refused line is asked again later
            ASSERT_TRUE(notices.has_text(switched)) << testing::PrintToString(notices.lines);
            ASSERT_TRUE(events.until_prefix("Error 1"));
            EXPECT_TRUE(events.log.has(std::string("Error 1 retry: ") + c.said))
                << "a preview shows the line's words: " << testing::PrintToString(events.log.lines);
            EXPECT_EQ(notices.has_text("tts fatal"), c.fatal != nullptr);
            if (c.fatal) {
                EXPECT_TRUE(notices.has_text(std::string("tts fatal ") + c.fatal));
            }
            std::size_t asked = 0;
            for (const auto& r : fake->received())
                if (by_request ? r.request.method == "POST" : true) ++asked;
            EXPECT_EQ(asked, c.asked);
            EXPECT_EQ(std::count_if(events.log.lines.begin(), events.log.lines.end(),
                                    [](const std::string& l) { return l.starts_with("Error 1"); }),
                      1);
            h.reset();
            fake.reset();
        }
    }
}
