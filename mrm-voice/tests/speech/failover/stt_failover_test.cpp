// The speech-to-text failover: its recognizer slots and handle, hand-driven engines (each report
// counts as a speech-to-text failure, events relayed in order, a turn open at a fail-over is said
// to be lost, the return waits until nothing is heard), and the Flux client against the fake
// service (typing-only mode and back, a rejected key said as such and a new key that brings the
// cloud back). The failover's own clock is a manual one: probes come when the test moves it.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "fakes.hpp"
#include "mrm/voice/speech/failover/stt.hpp"
#include "mrm/voice/testing/fake_speech_service.hpp"
#include "speech/failover/stt_slots.hpp"

namespace dg = mrm::voice::speech;
namespace ft = mrm::voice::testing;
namespace dt = mrm::voice::speech::failover::testing;
namespace stt = mrm::conv::engine::stt;
namespace rt = mrm::rt;
using dg::FailureKind;
using namespace std::chrono_literals;

namespace {

// A turn lost when the recognizer is given up and no engine takes over: typed, not said again.
const std::string kLostToTyping =
    "Error retry Network: I lost that, and voice is off for now \u2014 please type it instead.";

std::string event_line(const dg::SttEvent& e) {
    if (std::holds_alternative<stt::StartOfTurn>(e)) return "StartOfTurn";
    if (auto* i = std::get_if<stt::Interim>(&e)) return "Interim " + i->transcript;
    if (auto* t = std::get_if<stt::EndOfTurn>(&e)) return "EndOfTurn " + t->transcript;
    if (std::holds_alternative<stt::EndOfTurnEmpty>(e)) return "EndOfTurnEmpty";
    if (std::holds_alternative<stt::Connected>(e)) return "Connected";
    if (auto* s = std::get_if<stt::EngineSwitched>(&e))
        return fmt::format("Switched {}: {}", mrm::conv::engine::engine_id_name(s->engine), s->reason);
    if (auto* x = std::get_if<stt::Error>(&e))
        return fmt::format("Error {} {}: {}", x->fatal ? "fatal" : "retry",
                           mrm::conv::engine::failure_kind_name(x->kind), x->message);
    return "event #" + std::to_string(e.index());
}

struct SttEvents {
    rt::Receiver<dg::SttEvent> rx;
    std::vector<std::string> lines;
    bool until(const std::string& line) {
        while (std::find(lines.begin(), lines.end(), line) == lines.end()) {
            auto e = dt::poll_next(rx);
            if (!e) return false;
            lines.push_back(event_line(*e));
        }
        return true;
    }
};

// No on-device engine exists: a given-up cloud is typing only, said as such with the way back.
const std::string kUnreachableTyping =
    "Deepgram isn't answering — typing only for now; voice comes back by itself once Deepgram answers";

}  // namespace

TEST(SttSlots, StartStopReuseAndNotices) {
    dt::FakeSttProvider* fp = nullptr;
    dg::failover::SttSlots s;
    {
        auto p = std::make_unique<dt::FakeSttProvider>();
        fp = p.get();
        s.provider = std::move(p);
    }
    auto [ntx, nrx] = rt::channel<dg::failover::EngineNotice>(dg::failover::kEngineNoticeSlots);
    s.to_supervisor = ntx;

    s.stop_cloud();  // nothing running: nothing happens
    ASSERT_TRUE(s.start_cloud());
    ASSERT_TRUE(s.start_cloud());  // the second replaces the first, which is closed
    auto first = fp->shared->engines[0];
    EXPECT_EQ(first.calls->get(), (std::vector<std::string>{"configure", "close"}));
    EXPECT_TRUE(first.events.is_closed()) << "events of the first never reach the failover";
    s.mode = dg::EngineMode::OnDevice;
    EXPECT_FALSE(s.start_cloud());
    EXPECT_TRUE(s.cloud) << "a running cloud engine is left alone";
    EXPECT_FALSE(s.start_local()) << "no on-device engine in this system";
    EXPECT_FALSE(s.local);

    for (int i = 0; i < 65; ++i)
        s.notify(dg::failover::engine_notice::Announce{dg::failover::SpeechSide::Stt, std::to_string(i)});
    std::vector<std::string> got;
    while (auto n = nrx.try_recv()) got.push_back(std::get<dg::failover::engine_notice::Announce>(*n).text);
    ASSERT_EQ(got.size(), 64u);
    EXPECT_EQ(got.front(), "0");
    EXPECT_EQ(got.back(), "63");
}

struct SttHandDriven : ::testing::Test {
    rt::ManualClock clock;  // outlives the runtime, whose tasks read it
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::shared_ptr<dt::FakeSttProvider::Shared> engines;
    std::unique_ptr<dg::failover::SttHandle> h;
    SttEvents events;
    dt::NoticeLog notices;
    dg::BusyFlag busy = std::make_shared<std::atomic<bool>>(false);

    void start(dg::EngineMode pref = dg::EngineMode::Auto) {
        auto p = std::make_unique<dt::FakeSttProvider>();
        engines = p->shared;
        dg::SttFailoverConfig cfg;
        cfg.preference = pref;
        cfg.busy_flag = busy;
        h = dg::failover::SttFailover::spawn(std::move(p), cfg, {runtime.executor(), &clock});
        events.rx = h->take_events();
        notices.rx = h->take_notices();
    }
    dt::FakeSttProvider::View engine(std::size_t i) {
        EXPECT_TRUE(dt::within([&] {
            std::lock_guard lk(engines->mu);
            return engines->engines.size() > i;
        }));
        std::lock_guard lk(engines->mu);
        return engines->engines.at(i);
    }
    void TearDown() override { h.reset(); }
};

TEST_F(SttHandDriven, DroppedSessionsCountAsSpeechToTextFailuresAndEventsKeepTheirOrder) {
    start();
    auto e0 = engine(0);
    ASSERT_TRUE(notices.until("stt state healthy"));
    // Two dropped sessions: one short of the speech-to-text rule (a synthesis count would trip).
    ASSERT_TRUE(e0.status.try_send(dg::notice::Dropped{FailureKind::Network, false, "eof"}));
    ASSERT_TRUE(e0.status.try_send(dg::notice::ConnectFailed{FailureKind::Server, "HTTP 503"}));
    ASSERT_TRUE(e0.events.try_send(stt::StartOfTurn{5}));
    ASSERT_TRUE(e0.events.try_send(stt::Interim{"hello", {}}));
    ASSERT_TRUE(e0.events.try_send(stt::EndOfTurn{"hello there", 0.9f, 0}));
    ASSERT_TRUE(e0.events.try_send(stt::StartOfTurn{9}));
    ASSERT_TRUE(e0.events.try_send(stt::Interim{"marker", {}}));
    ASSERT_TRUE(events.until("Interim marker"));
    EXPECT_EQ(events.lines, (std::vector<std::string>{"StartOfTurn", "Interim hello", "EndOfTurn hello there",
                                                      "StartOfTurn", "Interim marker"}))
        << "relayed in order, nothing added";
    notices.drain();
    EXPECT_FALSE(notices.has_text("switched"));

    // The third, with a turn open: the turn is said to be lost (to be typed: nothing hears it said
    // again), then typing-only mode.
    ASSERT_TRUE(e0.status.try_send(dg::notice::Dropped{FailureKind::Network, true, "eof"}));
    ASSERT_TRUE(events.until("Error fatal Network: " + kUnreachableTyping));
    EXPECT_EQ(events.lines[5], kLostToTyping);
    EXPECT_EQ(events.lines.size(), 7u);
    ASSERT_TRUE(notices.until("stt switched none: " + kUnreachableTyping));
    ASSERT_TRUE(notices.until("stt state onDevice"));
    EXPECT_TRUE(notices.has_text("stt announce " + kUnreachableTyping));
    EXPECT_FALSE(notices.has_text("on-device voice"));
    EXPECT_EQ(e0.calls->get().back(), "close");

    // Typing only: audio goes nowhere, a forced end of turn is answered at once.
    const std::vector<std::int16_t> frame(160, 1);
    ASSERT_TRUE(h->send_audio(frame));
    ASSERT_TRUE(h->force_end_turn());
    ASSERT_TRUE(events.until("EndOfTurnEmpty"));
    EXPECT_EQ(e0.calls->get().back(), "close");
}

// Typing only says why in its error's kind as in its words: a limit or a refused request is no
// network fault.
TEST_F(SttHandDriven, TypingOnlyKeepsTheKindOfItsReason) {
    const struct {
        FailureKind refused;
        int times;
        const char* line;
    } cases[] = {
        {FailureKind::RateLimited, 3,
         "Error fatal RateLimited: Deepgram is limiting this key — typing only for now; voice comes back by "
         "itself once Deepgram takes it again"},
        {FailureKind::BadRequest, 1,
         "Error fatal BadRequest: Deepgram rejected the request — typing only for now; voice comes back by "
         "itself once Deepgram answers"},
        {FailureKind::Server, 3,
         "Error fatal Network: Deepgram isn't answering — typing only for now; voice comes "
         "back by itself once Deepgram answers"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        start();
        auto e0 = engine(0);
        ASSERT_TRUE(notices.until("stt state healthy"));
        for (int i = 0; i < c.times; ++i)
            ASSERT_TRUE(e0.status.try_send(dg::notice::ConnectFailed{c.refused, "refused"}));
        ASSERT_TRUE(events.until(c.line)) << testing::PrintToString(events.lines);
        h.reset();
        events = SttEvents{};
        notices = dt::NoticeLog{};
    }
}

// Speech sent while the recognizer had no socket waits in its queue; when the recognizer is given
// up before any socket came, that speech was never heard and the user is told so, before the
// typing-only error. Quiet audio, or a socket that came and took the queue, says nothing.
TEST_F(SttHandDriven, SpeechNeverHeardBeforeTheRecognizerIsGivenUpIsSaidToBeLost) {
    struct Case {
        const char* name;
        std::int16_t level;
        bool connected_before;
        bool said;
        bool unanswered = false;  // the socket went holding speech the service had not answered
    } cases[] = {{"speech, no socket", 4000, false, true},
                 {"only quiet audio", 200, false, false},
                 {"a socket took the queued speech", 4000, true, false},
                 {"speech into a socket that went quiet, given up before the next", 200, true, true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        auto e0 = engine(0);
        const std::vector<std::int16_t> frame(160, c.level);
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(h->send_audio(frame));
        ASSERT_TRUE(dt::within([&] { return e0.calls->get().size() >= 6; }));  // configure and the audio
        if (c.connected_before) {
            ASSERT_TRUE(e0.status.try_send(dg::notice::Connected{10, "r"}));
            ASSERT_TRUE(e0.status.try_send(dg::notice::Dropped{FailureKind::Stalled, c.unanswered, "quiet"}));
        }
        // The recognizer may be given up before the last failures arrive: its channel is closed then.
        ASSERT_TRUE(e0.status.try_send(dg::notice::ConnectFailed{FailureKind::Network, "timeout"}));
        for (int i = 0; i < 2; ++i)
            if (!e0.status.try_send(dg::notice::ConnectFailed{FailureKind::Network, "timeout"})) break;
        ASSERT_TRUE(events.until("Error fatal Network: " + kUnreachableTyping));
        const bool said = std::count(events.lines.begin(), events.lines.end(), kLostToTyping) == 1;
        EXPECT_EQ(said, c.said);
        if (said) {
            EXPECT_EQ(events.lines.front(), kLostToTyping);
        }
        h.reset();
        events = SttEvents{};
        notices = dt::NoticeLog{};
    }
}

TEST_F(SttHandDriven, TheReturnWaitsUntilNothingIsHeard) {
    busy->store(true);  // speech in progress elsewhere holds the return back
    start();
    auto e0 = engine(0);
    ASSERT_TRUE(e0.status.try_send(dg::notice::ConnectFailed{FailureKind::BadRequest, "HTTP 400"}));
    ASSERT_TRUE(notices.until("stt state onDevice"));
    for (int i = 0; i < 16 && !notices.has_text("cloudReady"); ++i) {
        const int before = engines->probes.load();
        clock.advance(30s);
        dt::within([&] { return engines->probes.load() > before; }, 2s);
        dt::within(
            [&] {
                notices.drain();
                return notices.has_text("cloudReady");
            },
            200ms);
    }
    ASSERT_TRUE(notices.until("stt state cloudReady"));
    clock.advance(1s);  // the ticker looks again: still busy
    EXPECT_FALSE(dt::within(
        [&] {
            notices.drain();
            return notices.has_text("Deepgram is back");
        },
        300ms));
    {
        std::lock_guard lk(engines->mu);
        EXPECT_EQ(engines->engines.size(), 1u);
    }
    busy->store(false);
    clock.advance(200ms);
    ASSERT_TRUE(events.until("Switched fluxStt: Deepgram is back"));
    ASSERT_TRUE(notices.until("stt switched fluxStt: Deepgram is back"));
    ASSERT_TRUE(notices.until("stt announce Deepgram is back"));
    ASSERT_TRUE(notices.until("stt state healthy"));
    auto e1 = engine(1);
    EXPECT_EQ(e1.calls->get().front(), "configure");
}

TEST_F(SttHandDriven, OnDeviceModeIsTypingOnlyUntilThePreferenceChanges) {
    start(dg::EngineMode::OnDevice);
    const std::string typing =
        "On-device mode — typing only: this build has no on-device voice (choose Auto in Settings)";
    ASSERT_TRUE(events.until("Error fatal Network: " + typing));
    ASSERT_TRUE(notices.until("stt switched none: " + typing));
    ASSERT_TRUE(notices.until("stt state onDevice"));
    {
        std::lock_guard lk(engines->mu);
        EXPECT_TRUE(engines->engines.empty()) << "no cloud engine under onDevice";
    }
    ASSERT_TRUE(h->retry_now());  // nothing under onDevice
    ASSERT_TRUE(h->set_preference(dg::EngineMode::Auto));
    ASSERT_TRUE(events.until("Switched fluxStt: Deepgram is back"));
    ASSERT_TRUE(notices.until("stt state healthy"));
    engine(0);
    EXPECT_EQ(std::count_if(events.lines.begin(), events.lines.end(),
                            [](const std::string& l) { return l.starts_with("Error"); }),
              1);
}

TEST(SttHandle, AudioKeepsRoomForControlAndReceiversAreTakenOnce) {
    rt::ManualClock clock;
    // A task that never runs its loop: an executor nobody serves.
    boost::asio::io_context idle;
    auto h = dg::failover::SttFailover::spawn(std::make_unique<dt::FakeSttProvider>(), {},
                                              {idle.get_executor(), &clock});
    const std::vector<std::int16_t> frame(160, 0);
    for (std::size_t i = 0; i < dg::failover::kSttCommandSlots - 9; ++i) ASSERT_TRUE(h->send_audio(frame));
    ASSERT_TRUE(h->send_audio(frame)) << "9 free: accepted";
    auto full = h->send_audio(frame);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, mrm::voice::audio::EngineError::Kind::QueueFull);
    EXPECT_TRUE(h->force_end_turn()) << "control commands still fit";
    auto first = h->take_events();
    auto second = h->take_events();
    EXPECT_TRUE(second.is_closed());
    h->close();
    EXPECT_FALSE(h->retry_now());
}

// ---- the Flux client against the fake service ----

struct SttAgainstFake : ::testing::Test {
    rt::ManualClock clock;  // outlives the runtime, whose tasks read it
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::unique_ptr<ft::FakeSpeechService> fake;
    std::unique_ptr<dg::failover::SttHandle> h;
    SttEvents events;
    dt::NoticeLog notices;

    void start(ft::Script s, std::string key = "test-key", std::chrono::milliseconds io_timeout = 2s) {
        fake = std::make_unique<ft::FakeSpeechService>(std::move(s));
        dg::FluxSttConfig c;
        c.ws_base = fake->ws_base();
        c.http_base = fake->http_base();
        c.api_key = mrm::net::SecretString(key);
        c.eager_eot_threshold = 0.5f;
        c.built_at = runtime.clock().now();
        c.timings.io_timeout = io_timeout;
        c.timings.close_drain = 100ms;
        auto p = std::make_unique<dg::failover::FluxSttProvider>(
            std::move(c), dg::FluxSttDeps{runtime.executor(), &runtime.clock(), {}});
        h = dg::failover::SttFailover::spawn(std::move(p), {}, {runtime.executor(), &clock});
        events.rx = h->take_events();
        notices.rx = h->take_notices();
    }
    // Moves the failover's clock on a second at a time until it is back on the cloud: each probe
    // holds its socket for a while of that clock before it counts.
    bool drive_until_back() {
        for (int i = 0; i < 400; ++i) {
            clock.advance(1s);
            if (dt::within(
                    [&] {
                        notices.drain();
                        return notices.has_text("Deepgram is back");
                    },
                    20ms))
                return true;
        }
        return false;
    }
    void TearDown() override {
        h.reset();
        fake.reset();
    }
};

ft::Route refuse(std::uint16_t status) {
    ft::Route r;
    r.mode = ft::Mode::Refuse;
    r.status = status;
    return r;
}
ft::Route connected() {
    ft::Route r;
    r.steps = {ft::step::Send{R"({"type":"Connected","request_id":"r-1","sequence_id":0})"}};
    return r;
}

TEST_F(SttAgainstFake, TypingOnlyWhileTheServiceIsAwayAndBackWhenItAnswers) {
    ft::Script s;
    s.listen = {refuse(503), refuse(503), refuse(503), connected()};
    start(s);
    ASSERT_TRUE(events.until("Error fatal Network: " + kUnreachableTyping));
    ASSERT_TRUE(notices.until("stt switched none: " + kUnreachableTyping));
    const std::size_t failed = fake->received().size();
    EXPECT_EQ(failed, 3u);

    ASSERT_TRUE(drive_until_back());
    ASSERT_TRUE(events.until("Switched fluxStt: Deepgram is back"));
    ASSERT_TRUE(events.until("Connected")) << "the new cloud client's own report follows";
    ASSERT_TRUE(notices.until("stt state healthy"));
    EXPECT_TRUE(notices.has_text("stt state probing"));
    EXPECT_TRUE(notices.has_text("stt state cloudReady"));
    const auto rec = fake->received();
    ASSERT_GE(rec.size(), failed + 3) << "at least two probes, then the client";
    for (std::size_t i = failed; i + 1 < rec.size(); ++i) {
        SCOPED_TRACE("probe " + std::to_string(i));
        EXPECT_TRUE(rec[i].frames.empty()) << "a probe sends no audio and no message";
        EXPECT_EQ(rec[i].request.header("authorization"), "Token test-key");
    }
    // Each line once: one typing-only error, one switch back.
    EXPECT_EQ(std::count(events.lines.begin(), events.lines.end(), "Switched fluxStt: Deepgram is back"), 1);
    EXPECT_EQ(std::count_if(events.lines.begin(), events.lines.end(),
                            [](const std::string& l) { return l.starts_with("Error fatal"); }),
              1);
}

// A service that takes the connection and never answers the upgrade: each connect runs into its
// time limit. The trouble is flagged for the banner 2 s after the first failure (the failover's
// clock), and what the user said meanwhile, which never reached a socket, is said to be lost
// before the typing-only error, never dropped without a word.
TEST_F(SttAgainstFake, AHangingConnectIsFlaggedAndTheSpeechSaidMeanwhileIsReported) {
    ft::Route hang;
    hang.mode = ft::Mode::Hang;
    ft::Script s;
    s.listen = {hang};
    start(s);  // each connect's limit: 2 s
    const std::vector<std::int16_t> speech(160, 5000);
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(h->send_audio(speech));
    ASSERT_TRUE(notices.until("stt state degraded")) << "the first connect ran into its limit";
    clock.advance(2s);
    ASSERT_TRUE(notices.until("stt degraded true"));
    clock.advance(8s);
    ASSERT_TRUE(events.until("Error fatal Network: " + kUnreachableTyping));
    EXPECT_EQ(events.lines,
              (std::vector<std::string>{kLostToTyping, "Error fatal Network: " + kUnreachableTyping}));
    ASSERT_TRUE(notices.until("stt announce " + kUnreachableTyping));
}

TEST_F(SttAgainstFake, ARejectedKeyIsSaidToBeRejectedAndANewKeyBringsTheCloudBack) {
    start(ft::Script{}, "wrong-key");
    const std::string typing = "Deepgram key invalid — typing only until a working key is saved in Settings";
    ASSERT_TRUE(events.until("Error fatal Auth: " + typing));
    ASSERT_TRUE(notices.until("stt switched none: " + typing));
    ASSERT_TRUE(notices.until("stt state onDevice"));
    EXPECT_TRUE(notices.has_text("stt fatal Auth"));
    EXPECT_TRUE(notices.has_text("stt announce " + typing));
    EXPECT_FALSE(notices.has_text("unreachable"));
    EXPECT_FALSE(notices.has_text("isn't reachable"));

    ASSERT_TRUE(h->set_api_key(mrm::net::SecretString("test-key")));
    ASSERT_TRUE(notices.until("stt fatal cleared"));
    ASSERT_TRUE(drive_until_back());
    ASSERT_TRUE(events.until("Switched fluxStt: Deepgram is back"))
        << "one good probe with the new key suffices";
    ASSERT_TRUE(events.until("Connected"));
    const auto rec = fake->received();
    EXPECT_EQ(rec.back().request.header("authorization"), "Token test-key");
}
