// The recognizer client against the fake speech service on loopback: turns out of audio, back-off,
// the offline queue, replay or the lost-turn line after a drop, the watchdogs, the idle close, the
// ForceEndTurn fallback and Configure mid-stream. Durations are shortened through the
// configuration; the tests wait for what the client does, never for a fixed time.
#include <gtest/gtest.h>

#include <thread>

#include "mrm/voice/speech/flux_stt.hpp"
#include "mrm/voice/speech/messages.hpp"
#include "mrm/voice/testing/fake_speech_service.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace flux_stt_client_test {

namespace dg = mrm::voice::speech;
namespace ft = mrm::voice::testing;
namespace stt = mrm::conv::engine::stt;
namespace rt = mrm::rt;
using dg::FailureKind;
using namespace std::chrono_literals;

namespace {

// Leaves the mode at its default, so the fake accepts the connection and plays the steps in order.
ft::Route accept(std::vector<ft::Step> steps) {
    ft::Route r;
    r.steps = std::move(steps);
    return r;
}
// The service's error code goes both into `dg_error` and into the JSON body.
ft::Route refuse(std::uint16_t status, std::string code) {
    ft::Route r;
    r.mode = ft::Mode::Refuse;
    r.status = status;
    r.dg_error = std::move(code);
    // Reads the code back from the route because `code` has been moved from by this point.
    r.body = R"({"err_code":")" + *r.dg_error + R"(","err_msg":"refused"})";
    return r;
}
ft::Step send(std::string text) {
    return ft::step::Send{std::move(text)};
}
ft::Step connected() {
    return send(R"({"type":"Connected","request_id":"r-1","sequence_id":0})");
}
// Builds a TurnInfo by plain substitution, with no JSON escaping of the arguments. `extra` lands
// just before the closing brace, so it has to bring its own leading comma, as in
// `,"trigger":"manual"`. The word list is empty, so an EndOfTurn made here yields a confidence of
// 0.0; a test that needs words or another audio window writes its message out through send().
ft::Step turn(std::string_view event, std::string_view transcript, std::string_view extra = "") {
    return send(fmt::format(R"({{"type":"TurnInfo","sequence_id":1,"event":"{}","turn_index":0,)"
                            R"("audio_window_start":0.0,"audio_window_end":0.24,"transcript":"{}",)"
                            R"("words":[],"end_of_turn_confidence":0.1{}}})",
                            event, transcript, extra));
}
ft::Step recv(std::uint32_t n) {
    return ft::step::Recv{n};
}
ft::Step recv_until(std::string type) {
    return ft::step::RecvUntil{std::move(type)};
}

// Fills one whole chunk with a single sample value, so its first byte is enough to recognise it
// later in frames(). Only the low byte survives there: tags 0 to 255 read back as they are, while
// 4000 (0x0FA0) reads back as 160.
std::vector<std::int16_t> chunk_of(std::int16_t tag) {
    return std::vector<std::int16_t>(dg::flux_stt::kChunkSamples, tag);
}

// Polls instead of blocking, so a client that never answers costs the guard time and not a hung
// test run. Both a closed channel and a timeout give nullopt, but only the timeout records a test
// failure; that is why a bare EXPECT_FALSE(wait_for(...)) proves the channel has ended.
template <class T>
std::optional<T> wait_for(rt::Receiver<T>& rx, std::chrono::seconds guard = 10s) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < until) {
        auto v = rx.try_recv();
        if (v) return std::move(*v);
        // An empty channel is worth another try, a closed one is not: whatever it still held has
        // been read by now.
        if (v.error() == rt::RecvError::closed) return std::nullopt;
        std::this_thread::sleep_for(1ms);
    }
    ADD_FAILURE() << "nothing arrived in time";
    return std::nullopt;
}

// Unlike wait_for, running out of time records no failure here, so callers have to check the
// result.
template <class Pred>
bool eventually(Pred p, std::chrono::seconds guard = 10s) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < until) {
        if (p()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

// The tag of each binary frame (its first sample) and "<type>" for each text frame.
std::vector<std::string> frames(const ft::Received& r) {
    std::vector<std::string> out;
    for (const auto& f : r.frames) {
        // Only a full chunk of 2560 bytes (1280 samples of two bytes) is reduced to its tag. Any
        // other size shows as "bytes:N", so a wrongly cut chunk cannot pass for a tag. The cast to
        // unsigned char keeps tags above 127 from printing as negative numbers.
        if (f.binary)
            out.push_back(f.data.size() == 2560 ? std::to_string(static_cast<unsigned char>(f.data[0]))
                                                : "bytes:" + std::to_string(f.data.size()));
        else
            out.push_back(f.data);
    }
    return out;
}

// Each test calls serve() and then start(), and changes `config` before start(), since that is
// when the client is given it. Events and notices arrive on separate channels, so a test can check
// the order within each but not between the two.
struct Client : ::testing::Test {
    std::unique_ptr<ft::FakeSpeechService> fake;
    std::unique_ptr<rt::Runtime> runtime = std::make_unique<rt::Runtime>(rt::RuntimeOptions{.workers = 2});
    rt::Receiver<dg::SttEvent> events;
    rt::Receiver<dg::ServiceNotice> notices;
    std::unique_ptr<dg::FluxStt> stt;
    dg::FluxSttConfig config;

    // The client runs on the runtime's executor and was given a pointer to its clock, so it has to
    // go before the runtime. The fake is still alive during both steps; it goes with the fixture
    // afterwards.
    void TearDown() override {
        stt.reset();
        runtime.reset();
    }
    // The fake has to exist first because the client's address comes from it. This also sets
    // io_timeout and close_drain, replacing earlier values, so a test that needs its own sets them
    // after this call; quiet_limit, replay_gap_max and idle_close_after are left as the test set
    // them.
    void serve(std::vector<ft::Route> listen) {
        ft::Script s;
        s.listen = std::move(listen);
        fake = std::make_unique<ft::FakeSpeechService>(s);
        config.ws_base = fake->ws_base();
        config.api_key = mrm::net::SecretString("test-key");
        config.eager_eot_threshold = 0.5f;
        config.built_at = runtime->clock().now();
        config.timings.io_timeout = 1s;
        config.timings.close_drain = 100ms;
    }
    // The client starts to connect by itself, without waiting for audio. The handle gives out each
    // receiver only once, so they are taken here and kept in the fixture for the whole test.
    void start() {
        stt = dg::FluxStt::spawn(config, {runtime->executor(), &runtime->clock(), {}});
        events = stt->take_events();
        notices = stt->take_notices();
    }
    // If the events end early, the test gets a recognisable fatal error in place of an event, so
    // the next type or value check fails with a readable message and nothing dereferences an empty
    // optional.
    dg::SttEvent event() {
        auto e = wait_for(events);
        return e ? *e : dg::SttEvent(stt::Error{"<end of events>", true, FailureKind::Network});
    }
    dg::ServiceNotice notice() {
        auto n = wait_for(notices);
        return n ? *n : dg::ServiceNotice(dg::notice::Closed{"<end of notices>"});
    }
    // Takes exactly the next event and skips nothing, so a run of these calls checks the full
    // order and also that nothing came in between. On a mismatch the event is used up and a
    // default V is returned, which lets the test go on and report more.
    template <class V>
    V expect_event() {
        auto e = event();
        EXPECT_TRUE(std::holds_alternative<V>(e)) << "event #" << e.index();
        return std::holds_alternative<V>(e) ? std::get<V>(e) : V{};
    }
    template <class V>
    V expect_notice() {
        auto n = notice();
        EXPECT_TRUE(std::holds_alternative<V>(n)) << "notice #" << n.index();
        return std::holds_alternative<V>(n) ? std::get<V>(n) : V{};
    }
    // The ASSERT leaves only this helper, not the test that called it. A full queue counts as a
    // failure here, so tests that flood the client call send_audio themselves.
    void audio(std::int16_t tag) { ASSERT_TRUE(stt->send_audio(chunk_of(tag))); }
    // Sends quiet at the pace of a microphone until the client tells a notice (at most 16 s).
    std::optional<dg::ServiceNotice> quiet_until_notice() {
        for (int i = 0; i < 200; ++i) {
            audio(1);
            std::this_thread::sleep_for(80ms);
            if (auto got = notices.try_recv()) return std::move(*got);
        }
        return std::nullopt;
    }
    // Returns a copy taken at this moment: frames that arrive later are not in it. If the request
    // never comes, at() throws and the test ends there.
    ft::Received request(std::size_t i) {
        EXPECT_TRUE(eventually([&] { return fake->received().size() > i; }));
        return fake->received().at(i);
    }
    // Waits until request `i` has at least `n` frames.
    std::vector<std::string> frames_of(std::size_t i, std::size_t n) {
        // Returns all the frames there are by then, which may be more than `n`. Tests that compare
        // the whole list therefore also check that nothing extra had been sent, and those that
        // expect trailing audio compare only the first few.
        EXPECT_TRUE(eventually([&] {
            return fake->received().size() > i && fake->received()[i].frames.size() >= n;
        })) << "request "
            << i << " has " << (fake->received().size() > i ? fake->received()[i].frames.size() : 0)
            << " frames";
        return fake->received().size() > i ? frames(fake->received()[i]) : std::vector<std::string>{};
    }
};

}  // namespace

TEST_F(Client, AudioInTurnsOut) {
    // recv(2) holds the turn messages back until both chunks are in, so the events cannot overtake
    // the audio. One confidence is written as the string "0.6" and must still be read as a number.
    serve({accept(
        {connected(), recv(2), turn("StartOfTurn", ""), turn("Update", " hello "),
         send(R"({"type":"TurnInfo","event":"Update","transcript":"hello world","audio_window_end":0.4,)"
              R"("words":[{"word":"hello","confidence":0.9},{"word":"world","confidence":"0.6"}]})"),
         turn("EagerEndOfTurn", "hello world"), turn("TurnResumed", "hello world"),
         send(R"({"type":"TurnInfo","event":"EndOfTurn","transcript":"hello world there",)"
              R"("words":[{"word":"hello","confidence":0.9},{"word":"world","confidence":0.6},)"
              R"({"word":"there","confidence":0.8}],"trigger":"model"})")})});
    start();
    auto c = expect_event<stt::Connected>();
    EXPECT_EQ(c.engine, dg::EngineId::FluxStt);
    // The id is not the "r-1" of the Connected message; it is the same one that appears as
    // dg-request-id in the text of a refused connect.
    EXPECT_EQ(c.request_id, "fake-request-id");
    EXPECT_EQ(std::get<dg::notice::Connected>(notice()).request_id, "fake-request-id");
    audio(7);
    audio(8);
    // The start carries an empty transcript, so no Interim follows it; the next one comes from the
    // Update, with its spaces trimmed.
    expect_event<stt::StartOfTurn>();
    EXPECT_EQ(expect_event<stt::Interim>(), (stt::Interim{"hello", {}}));
    EXPECT_EQ(expect_event<stt::Interim>(),
              (stt::Interim{"hello world", {{"hello", 0.9f}, {"world", 0.6f}}}));
    EXPECT_EQ(expect_event<stt::EagerEndOfTurn>().transcript, "hello world");
    expect_event<stt::TurnResumed>();
    const auto eot = expect_event<stt::EndOfTurn>();
    // The confidence is the lowest of the words' values: 0.9, 0.6 and 0.8 give 0.6. The trigger
    // "model" maps to code 0, as a missing one does.
    EXPECT_EQ(eot, (stt::EndOfTurn{"hello world there", 0.6f, 0}));

    const auto req = request(0);
    EXPECT_TRUE(req.request.target.starts_with("/v2/listen?model=flux-general-en")) << req.request.target;
    EXPECT_NE(req.request.target.find("eager_eot_threshold=0.5"), std::string::npos) << req.request.target;
    EXPECT_EQ(frames_of(0, 2), (std::vector<std::string>{"7", "8"}));
}

// Each attempt takes the next route, so the two refusals are requests 0 and 1 and the audio has to
// show up on request 2. Failed attempts appear only as notices: the first event is Connected.
TEST_F(Client, BacksOffAndSendsWhatWasSpokenMeanwhile) {
    serve({refuse(503, "SERVICE_UNAVAILABLE"), refuse(500, "INTERNAL"), accept({connected()})});
    start();
    for (std::int16_t i = 1; i <= 3; ++i) audio(i);
    auto f1 = expect_notice<dg::notice::ConnectFailed>();
    EXPECT_EQ(f1.kind, FailureKind::Server);
    EXPECT_EQ(f1.message, "HTTP 503: SERVICE_UNAVAILABLE (dg-request-id fake-request-id)");
    EXPECT_EQ(expect_notice<dg::notice::ConnectFailed>().kind, FailureKind::Server);
    expect_notice<dg::notice::Connected>();
    expect_event<stt::Connected>();
    EXPECT_EQ(frames_of(2, 3), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(Client, ReplaysTheOpenTurnAfterADrop) {
    // The drop comes only after chunks 4 and 5 have arrived, so the turn is open and all five
    // chunks are known to be sent when the socket goes.
    serve({accept({connected(), recv(3), turn("StartOfTurn", "one"), recv(2), ft::step::Drop{}}),
           accept({connected()})});
    start();
    expect_event<stt::Connected>();
    for (std::int16_t i = 1; i <= 3; ++i) audio(i);
    expect_event<stt::StartOfTurn>();
    expect_event<stt::Interim>();
    audio(4);
    audio(5);
    // Takes the notice of the first connection off the channel, so that the next one read is the
    // drop.
    auto d = expect_notice<dg::notice::Connected>();
    (void)d;
    auto drop = expect_notice<dg::notice::Dropped>();
    EXPECT_EQ(drop.kind, FailureKind::Network);
    EXPECT_TRUE(drop.mid_turn);
    expect_notice<dg::notice::Connected>();
    expect_event<stt::Connected>();  // no lost-turn line before it
    audio(6);
    // Chunks 1 to 5 are the replay and 6 is live audio. Chunks 1 to 3 go again although the
    // service had already answered them, because an open turn is repeated from its beginning.
    EXPECT_EQ(frames_of(1, 6), (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
}

TEST_F(Client, AnOpenTurnIsReleasedWhileTheServiceStaysAway) {
    // An open turn waits only this long for a new socket. With the service refusing every attempt
    // the 50 ms run out, and the turn is given up while the client is still trying to connect.
    config.timings.replay_gap_max = 50ms;
    serve({accept({connected(), recv(1), turn("StartOfTurn", ""), recv(1), ft::step::Drop{}}),
           refuse(503, "SERVICE_UNAVAILABLE")});
    start();
    expect_event<stt::Connected>();
    audio(1);
    expect_event<stt::StartOfTurn>();
    audio(2);
    const auto lost = expect_event<stt::Error>();
    // The error is not fatal: the turn is lost, but the client goes on.
    EXPECT_EQ(lost, (stt::Error{std::string(dg::flux_stt::kLostTurnText), false, FailureKind::Network}));
}

TEST_F(Client, AQuietServiceIsStalled) {
    config.timings.quiet_limit = 300ms;
    serve({accept({connected()}), accept({connected()})});
    start();
    expect_notice<dg::notice::Connected>();
    std::optional<dg::ServiceNotice> n;
    // The audio has to keep flowing, because this watchdog measures silence from the service while
    // chunks are being sent. A chunk every 10 ms for up to 500 rounds leaves about 5 s for a limit
    // of 300 ms.
    for (std::int16_t i = 0; i < 500 && !n; ++i) {
        audio(1);
        std::this_thread::sleep_for(10ms);
        if (auto got = notices.try_recv()) n = std::move(*got);
    }
    ASSERT_TRUE(n);
    // The `false` says that no turn was in flight: none was announced, and samples of value 1 are
    // too quiet to count as unanswered speech.
    EXPECT_EQ(*n, dg::ServiceNotice(dg::notice::Dropped{FailureKind::Stalled, false,
                                                        "no TurnInfo for 300 ms while audio flows"}));
    expect_notice<dg::notice::Connected>();
}

// The service goes quiet before it has announced a turn, while the user speaks: the audio it never
// answered goes first to the next socket, which hears the words, and no lost-turn line is said.
TEST_F(Client, SpeechIntoAStalledServiceIsHeardOnTheNextSocket) {
    config.timings.quiet_limit = 300ms;
    // The second route can only reach its turn messages if the replay arrives. Five chunks of 4000
    // lie above the threshold of 1500 and make 400 ms, more than the 240 ms asked for, while the
    // quiet chunks of value 1 sent around them stay below it.
    serve({accept({connected(), ft::step::Stall{10'000}}),
           accept({connected(),
                   ft::step::Hear{.threshold = 1500,
                                  .speech_ms = 240,
                                  .silence_ms = 400,
                                  .update_ms = 0,
                                  .after_file = std::nullopt,
                                  .max_ms = 0},
                   turn("StartOfTurn", ""), turn("EndOfTurn", "said into the stall")})});
    start();
    expect_event<stt::Connected>();
    expect_notice<dg::notice::Connected>();
    for (int i = 0; i < 5; ++i) audio(4000);  // 400 ms of speech
    std::optional<dg::ServiceNotice> dropped = quiet_until_notice();
    ASSERT_TRUE(dropped);
    // Unanswered speech counts as a turn in flight.
    EXPECT_EQ(*dropped, dg::ServiceNotice(dg::notice::Dropped{FailureKind::Stalled, true,
                                                              "no TurnInfo for 300 ms while audio flows"}));
    expect_event<stt::Connected>();  // no lost-turn line before it
    std::optional<dg::SttEvent> heard;
    for (int i = 0; i < 200 && !heard; ++i) {
        audio(1);
        std::this_thread::sleep_for(80ms);
        // Empties the channel on every round, so that a lost-turn error anywhere before the end of
        // the turn is caught; the StartOfTurn is passed over.
        while (auto e = events.try_recv()) {
            EXPECT_FALSE(std::holds_alternative<stt::Error>(*e));
            if (std::holds_alternative<stt::EndOfTurn>(*e)) heard = std::move(*e);
        }
    }
    ASSERT_TRUE(heard);
    EXPECT_EQ(std::get<stt::EndOfTurn>(*heard).transcript, "said into the stall");
    // The new socket got the speech first ("160": the low byte of 4000).
    const auto replayed = frames_of(1, 5);
    EXPECT_EQ(std::vector<std::string>(replayed.begin(), replayed.begin() + 5),
              std::vector<std::string>(5, "160"));
}

// The service's last message before it stalls had heard only part of the audio sent (its window
// ends 3 chunks short): the next socket gets those chunks first, not only what came after it.
TEST_F(Client, AStallAfterALaggingMessageSendsWhatItHadNotHeard) {
    config.timings.quiet_limit = 300ms;
    // The window ends at 0.56 s, which is 7 chunks of 80 ms. Of the ten chunks tagged 11 to 20 the
    // service has thus heard 11 to 17, and 18, 19 and 20 are still unanswered. recv(10) makes sure
    // all ten were sent before the message goes out.
    serve({accept({connected(), recv(10),
                   send(R"({"type":"TurnInfo","sequence_id":1,"event":"Update","turn_index":0,)"
                        R"("audio_window_start":0.0,"audio_window_end":0.56,"transcript":"",)"
                        R"("words":[],"end_of_turn_confidence":0.1})"),
                   ft::step::Stall{10'000}}),
           accept({connected()})});
    start();
    expect_event<stt::Connected>();
    expect_notice<dg::notice::Connected>();
    for (std::int16_t i = 11; i <= 20; ++i) audio(i);
    std::optional<dg::ServiceNotice> dropped = quiet_until_notice();
    ASSERT_TRUE(dropped);
    expect_event<stt::Connected>();
    const auto replayed = frames_of(1, 3);
    ASSERT_GE(replayed.size(), 3u);
    // Only the first three are compared, since the quiet chunks sent while waiting for the drop
    // follow them.
    EXPECT_EQ(std::vector<std::string>(replayed.begin(), replayed.begin() + 3),
              (std::vector<std::string>{"18", "19", "20"}));
}

// The service goes quiet mid-turn while the user keeps talking: the stall is only noticed after
// the quiet limit, by when the turn holds more than the last 3.04 s of audio. The new socket gets
// the whole turn from its first chunk, and no lost-turn line.
TEST_F(Client, AStallMidTurnReplaysTheWholeTurn) {
    config.timings.quiet_limit = 300ms;
    serve({accept({connected(), recv(1), turn("StartOfTurn", "one")}), accept({connected()})});
    start();
    expect_event<stt::Connected>();
    audio(1);
    expect_event<stt::StartOfTurn>();
    expect_event<stt::Interim>();
    // Sixty chunks make 4.8 s, more than the 3.04 s kept when no turn is open, so a replay from
    // that shorter store would lack the first ones. They are sent as fast as the queue takes them,
    // hence the retry when it is full.
    for (std::int16_t i = 2; i <= 60; ++i) {
        while (!stt->send_audio(chunk_of(i))) std::this_thread::sleep_for(1ms);  // room in the queue
    }
    expect_notice<dg::notice::Connected>();
    std::optional<dg::ServiceNotice> dropped;
    for (int i = 0; i < 1000 && !dropped; ++i) {
        // The tag 99 lies outside 1 to 60, so this later audio cannot be mistaken for the part of
        // the turn that is checked.
        audio(99);  // still talking
        std::this_thread::sleep_for(10ms);
        if (auto got = notices.try_recv()) dropped = std::move(*got);
    }
    ASSERT_TRUE(dropped);
    EXPECT_EQ(*dropped, dg::ServiceNotice(dg::notice::Dropped{FailureKind::Stalled, true,
                                                              "no TurnInfo for 300 ms while audio flows"}));
    expect_event<stt::Connected>();  // no lost-turn line before it
    const auto replayed = frames_of(1, 60);
    ASSERT_GE(replayed.size(), 60u);
    std::vector<std::string> want;
    for (int i = 1; i <= 60; ++i) want.push_back(std::to_string(i));
    EXPECT_EQ(std::vector<std::string>(replayed.begin(), replayed.begin() + 60), want);
}

// No audio flows after the ForceEndTurn, so it is the unanswered command itself that starts this
// watchdog, and the drop's text says so.
TEST_F(Client, AnUnansweredForceEndTurnIsStalledAndTheTurnReplayed) {
    config.timings.quiet_limit = 300ms;
    serve({accept({connected(), recv(1), turn("StartOfTurn", "hi"), recv_until("ForceEndTurn")}),
           accept({connected(), recv_until("ForceEndTurn"),
                   turn("EndOfTurn", "hi there", R"(,"trigger":"manual")")})});
    start();
    expect_event<stt::Connected>();
    audio(3);
    expect_event<stt::StartOfTurn>();
    expect_event<stt::Interim>();
    ASSERT_TRUE(stt->force_end_turn());
    expect_notice<dg::notice::Connected>();
    EXPECT_EQ(expect_notice<dg::notice::Dropped>(),
              (dg::notice::Dropped{FailureKind::Stalled, true, "no TurnInfo for 300 ms after ForceEndTurn"}));
    expect_event<stt::Connected>();
    // The trigger "manual" gives code 1, and the empty word list gives confidence 0.0.
    EXPECT_EQ(expect_event<stt::EndOfTurn>(), (stt::EndOfTurn{"hi there", 0.0f, 1}));
    // The command is repeated after the replayed audio. The other way round, the new socket would
    // be told to end a turn it had not heard yet.
    EXPECT_EQ(frames_of(1, 2), (std::vector<std::string>{"3", R"({"type":"ForceEndTurn"})"}));
}

TEST_F(Client, IdleCloseThenAudioReconnectsWithTheNewTuning) {
    config.timings.idle_close_after = 150ms;
    // This one route has to serve both connections of the test.
    serve({accept({connected()})});
    start();
    expect_notice<dg::notice::Connected>();
    EXPECT_EQ(expect_notice<dg::notice::Closed>().reason, "idle");
    EXPECT_EQ(frames_of(0, 1), (std::vector<std::string>{R"({"type":"CloseStream"})"}));
    dg::TurnTuning t = config.tuning();
    t.eot_threshold = 0.8f;
    // No socket is open now, so the tuning is only kept; it takes effect in the address of the
    // next connection.
    ASSERT_TRUE(stt->configure(t));
    // That something does not happen can only be checked after a short wait.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(fake->received().size(), 1u);  // a new tuning alone does not reconnect
    audio(9);
    const auto again = request(1);
    // The address also contains "eager_eot_threshold=", which includes the searched name, but its
    // value is 0.5, so only the new threshold can match.
    EXPECT_NE(again.request.target.find("eot_threshold=0.8"), std::string::npos) << again.request.target;
    // The chunk that caused the reconnect is itself delivered.
    EXPECT_EQ(frames_of(1, 1), (std::vector<std::string>{"9"}));
}

// A forced end with no turn open: the service says it found none, the end is an empty one, and
// the next turn is not ended by it.
TEST_F(Client, ForceEndTurnWithoutATurnEndsEmptyAndLeavesTheNextTurnWhole) {
    serve({accept({connected(), recv_until("ForceEndTurn"),
                   send(R"({"type":"Warning","code":"FORCE_END_TURN_NO_ACTIVE_TURN","description":"none"})"),
                   recv(1), turn("StartOfTurn", "hi"), turn("EndOfTurn", "hi there")})});
    start();
    expect_event<stt::Connected>();
    ASSERT_TRUE(stt->force_end_turn());
    expect_event<stt::EndOfTurnEmpty>();
    audio(3);
    expect_event<stt::StartOfTurn>();
    expect_event<stt::Interim>();
    // This end carries no trigger, hence code 0; a forced one would read 1.
    EXPECT_EQ(expect_event<stt::EndOfTurn>(), (stt::EndOfTurn{"hi there", 0.0f, 0}));
}

TEST_F(Client, ForceEndTurnRefusedFallsBackToSilence) {
    // An "unparsable" answer to a ForceEndTurn is taken to mean that this service does not know
    // the command. The client reconnects and from then on ends turns by sending silence.
    serve({accept({connected(), recv_until("ForceEndTurn"),
                   send(R"({"type":"Error","code":"UNPARSABLE_CLIENT_MESSAGE","description":"bad"})")}),
           accept({connected()})});
    start();
    expect_event<stt::Connected>();
    ASSERT_TRUE(stt->force_end_turn());
    expect_event<stt::Connected>();  // reconnected at once, without a failure
    ASSERT_TRUE(stt->force_end_turn());
    expect_event<stt::EndOfTurnEmpty>();
    // Thirteen chunks of zero samples are 1.04 s of silence. The list is compared whole, so a
    // ForceEndTurn text on the new socket would fail the test.
    const auto f = frames_of(1, 13);
    EXPECT_EQ(f, std::vector<std::string>(13, "0"));
    // Two Connected notices in a row show that neither a Dropped nor a ConnectFailed was told
    // between them.
    expect_notice<dg::notice::Connected>();
    expect_notice<dg::notice::Connected>();
}

TEST_F(Client, ConfigureMidStream) {
    serve({accept({connected(), recv_until("Configure")})});
    start();
    expect_event<stt::Connected>();
    ASSERT_TRUE(stt->configure(config.tuning()));  // nothing changes: nothing is sent
    dg::TurnTuning t = config.tuning();
    t.eot_threshold = 0.8f;
    t.keyterms = {"Murmel"};
    ASSERT_TRUE(stt->configure(t));
    // Exactly one frame may be there, which also proves that the unchanged tuning sent nothing.
    // The expected text comes from the client's own builder, so this checks when a Configure goes
    // out and with which tuning, not its JSON.
    EXPECT_EQ(frames_of(0, 1), (std::vector<std::string>{dg::flux_stt::configure_message(t, true)}));
}

// Key terms switched off while the stream runs: the Configure carries an empty list, which clears
// those in use, and the next connection asks for none. A tuning without a list (the session's own)
// leaves them as they are. An empty list had kept the old terms for as long as the recognizer ran.
TEST_F(Client, KeytermsSwitchedOffAreClearedMidStreamAndOnTheNextConnection) {
    // The service closes the socket once it has the Configure, which forces the second connection
    // whose address is checked at the end.
    serve({accept({connected(), recv_until("Configure"), ft::step::Close{1011, "NET-0001"}}),
           accept({connected()})});
    config.keyterms = {"Kiro", "OpenCode"};
    start();
    expect_event<stt::Connected>();
    EXPECT_NE(request(0).request.target.find("keyterm=Kiro"), std::string::npos);
    dg::TurnTuning keep = config.tuning();
    keep.keyterms.clear();
    ASSERT_TRUE(stt->configure(keep));  // nothing changes: nothing is sent
    dg::TurnTuning off = keep;
    // The flag is what tells "clear the list" apart from "no list given"; the two tunings are
    // otherwise equal.
    off.clear_keyterms = true;
    ASSERT_TRUE(stt->configure(off));
    const auto f = frames_of(0, 1);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_NE(f[0].find(R"("keyterms":[])"), std::string::npos) << f[0];
    expect_event<stt::Connected>();
    EXPECT_EQ(request(1).request.target.find("keyterm="), std::string::npos) << request(1).request.target;
}

TEST_F(Client, AFailureNotRetriedEndsTheWorkAndAnswersSends) {
    serve({refuse(401, "INVALID_AUTH")});
    start();
    EXPECT_EQ(expect_notice<dg::notice::ConnectFailed>().kind, FailureKind::Auth);
    const auto e = expect_event<stt::Error>();
    EXPECT_TRUE(e.fatal);
    EXPECT_EQ(e.kind, FailureKind::Auth);
    // Sent straight after the fatal event with no wait, so the failure has to be on the handle
    // before that event can be read; otherwise this send might still be accepted.
    const auto r = stt->send_audio(chunk_of(1));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Auth: " + e.message);
    EXPECT_FALSE(stt->force_end_turn());
    EXPECT_EQ(fake->received().size(), 1u);
}

TEST_F(Client, ServiceErrorsClassifyAndAnUnsolicitedUnparsableIsFatal) {
    // The same code as in the fallback test, but here no ForceEndTurn was sent that it could be
    // the answer to, so it counts as a bad request and ends the client.
    serve({accept(
        {connected(), send(R"({"type":"Error","code":"UNPARSABLE_CLIENT_MESSAGE","description":"x"})")})});
    start();
    expect_notice<dg::notice::Connected>();
    EXPECT_EQ(expect_notice<dg::notice::Dropped>(),
              (dg::notice::Dropped{FailureKind::BadRequest, false, "UNPARSABLE_CLIENT_MESSAGE: x"}));
    expect_event<stt::Connected>();
    EXPECT_TRUE(expect_event<stt::Error>().fatal);
}

TEST_F(Client, ASendToAStalledServiceIsBounded) {
    config.timings.io_timeout = 200ms;
    serve({accept({connected(), ft::step::Stall{10'000}}), accept({connected()})});
    start();
    expect_notice<dg::notice::Connected>();
    std::optional<dg::ServiceNotice> n;
    for (int i = 0; i < 100'000 && !n; ++i) {
        // A refused send means the command queue is full, which is expected once the service stops
        // reading; the loop waits a moment and goes on until the notice comes.
        if (!stt->send_audio(chunk_of(1))) std::this_thread::sleep_for(1ms);
        if (auto got = notices.try_recv()) n = std::move(*got);
    }
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, dg::ServiceNotice(dg::notice::Dropped{FailureKind::Network, false, "send timeout"}));
}

TEST_F(Client, ReconnectAndCloseOnCommand) {
    serve({accept({connected()}), accept({connected()})});
    start();
    expect_event<stt::Connected>();
    ASSERT_TRUE(stt->reconnect());
    expect_event<stt::Connected>();
    stt.reset();  // the handle's drop closes the client: CloseStream, then the end of the events
    // Passes only if the channel has closed: an event would be a value, and a timeout records its
    // own failure.
    EXPECT_FALSE(wait_for(events));
    EXPECT_EQ(frames_of(1, 1), (std::vector<std::string>{R"({"type":"CloseStream"})"}));
}

TEST_F(Client, ClosingWhileAConnectHangsEndsTheClientAtOnce) {
    ft::Route hang;
    hang.mode = ft::Mode::Hang;
    serve({hang});
    config.timings.io_timeout = 30s;  // the attempt itself would run on; the client does not wait for it
    start();
    // Waits until the request has reached the fake, so that close() really meets a connect in
    // progress.
    ASSERT_TRUE(eventually([&] { return fake->received().size() == 1; }));
    stt->close();
    // The 5 s guard is far below the 30 s the attempt may take, so this holds only if closing
    // abandons the attempt.
    EXPECT_FALSE(wait_for(events, 5s));  // the task has finished: its events end
    EXPECT_FALSE(wait_for(notices, 5s));
}

}  // namespace flux_stt_client_test
}  // namespace
