// The voice supervisor with its real parts: the audio engine on a private PulseAudio server
// (scripts/services with pulse: a FIFO-fed pipe source as the microphone, a null sink as the
// speaker) and the failover tasks with their Deepgram clients against the fake speech service on
// loopback. The supervisor's tests skip without the sound server. Also the supervisor with a faked
// audio engine and the real speech side on the fake service, for what no sound server can stage.
#include <gtest/gtest.h>

#include <mrm/desktop/voice/supervisor.hpp>
#include <mrm/voice/speech/failover/stt.hpp>
#include <mrm/voice/speech/health.hpp>
#include <mrm/voice/testing/fake_speech_service.hpp>

#include "voice/voice_fakes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <numbers>
#include <thread>
#include <tuple>

namespace mrm::desktop::voice {
namespace {

using namespace std::chrono_literals;
namespace ft = mrm::voice::testing;
namespace dg = mrm::voice::speech;
namespace eng = conv::engine;
namespace act = conv::engine::act;

const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

ft::Step send(std::string text) {
    return ft::step::Send{std::move(text)};
}
ft::Step turn(std::string_view event, std::string_view transcript) {
    return send(fmt::format(R"({{"type":"TurnInfo","sequence_id":1,"event":"{}","turn_index":0,)"
                            R"("audio_window_start":0.0,"audio_window_end":0.5,"transcript":"{}",)"
                            R"("words":[],"end_of_turn_confidence":0.9}})",
                            event, transcript));
}

// Writes a tone into the microphone's FIFO until stopped.
class MicFeeder {
  public:
    explicit MicFeeder(const char* fifo) {
        fd_ = ::open(fifo, O_WRONLY | O_NONBLOCK);
        if (fd_ < 0) return;
        thread_ = std::thread([this] {
            std::vector<std::int16_t> block(4800);  // 100 ms at 48 kHz
            std::size_t n = 0;
            while (!stop_) {
                for (auto& s : block)
                    s = static_cast<std::int16_t>(8000 *
                                                  std::sin(2 * std::numbers::pi * 300 * double(n++) / 48000));
                (void)!::write(fd_, block.data(), block.size() * 2);
                std::this_thread::sleep_for(100ms);
            }
        });
    }
    ~MicFeeder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] bool ok() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the speaker's monitor hears for a few seconds: the loudest sample.
std::future<int> listen_to_speaker(int seconds) {
    return std::async(std::launch::async, [seconds] {
        const std::string cmd = fmt::format(
            "timeout {} parec -d mrm_test_speaker.monitor --raw --format=s16le --rate=48000 --channels=1 "
            "--latency-msec=20 2>/dev/null",
            seconds);
        FILE* p = ::popen(cmd.c_str(), "r");
        if (p == nullptr) return -1;
        int peak = 0;
        std::int16_t buf[2048];
        while (std::size_t n = std::fread(buf, 2, 2048, p))
            for (std::size_t i = 0; i < n; ++i) peak = std::max(peak, std::abs(int(buf[i])));
        ::pclose(p);
        return peak;
    });
}

// The supervisor with the real parts, its speech side pointed at a fake service, and the stored key
// the test's to change.
struct RealVoice {
    explicit RealVoice(ft::Script script, std::string key = "test-key")
        : fake(std::move(script)), stored(std::make_shared<Stored>()) {
        stored->key = std::move(key);
    }
    ~RealVoice() {
        if (!sup) return;
        (void)sup->handle.try_send(msg::Shutdown{});
        for (int i = 0; i < 500 && !sup->stats->ended; ++i) std::this_thread::sleep_for(10ms);
    }
    struct Stored {
        std::mutex mu;
        std::string key;
    };

    void start(const char* server) {
        VoiceConfig cfg;
        cfg.runtime = &runtime;
        cfg.settings = settings.second;
        cfg.key = [stored = stored]() -> rt::Task<KeyRead> {
            std::lock_guard l(stored->mu);
            co_return platform::secrets::SecretText(stored->key);
        };
        cfg.hub = hub;
        cfg.ui = ui.first;
        cfg.parts = real_parts({.runtime = &runtime, .pulse_server = std::string(server)});
        cfg.parts.hook = [this](input::ptt::HookConfig) -> std::unique_ptr<PttSource> {
            if (!with_key) return nullptr;
            auto [tx, rx] = rt::channel<types::PttEvent>(16);
            std::lock_guard l(key_mu);
            key = std::move(tx);
            return std::make_unique<testing::FakePtt>(key_log, std::move(rx));
        };
        cfg.parts.endpoint = [base = fake.ws_base()](
                                 Settings const&,
                                 net::SecretString key) -> std::expected<dg::DeepgramEndpoint, std::string> {
            auto ep = dg::DeepgramEndpoint::for_loopback(base, std::move(key));
            if (!ep) return std::unexpected(ep.error().message);
            return std::move(*ep);
        };
        sup.emplace(voice::start(std::move(cfg)));
        events.emplace(sup->port->take_events());
    }
    // Started, with the microphone taken and listening.
    void start_listening(const char* server) {
        start(server);
        send_cmd(act::SetMicActive{true});
        send_cmd(act::SetListening{true});
    }
    void send_cmd(VoiceCmd c) {
        std::promise<void> done;
        auto f = done.get_future();
        rt::spawn(runtime.executor(),
                  [port = sup->port, c = std::move(c), &done]() mutable -> rt::Task<void> {
                      co_await port->send(std::move(c));
                      done.set_value();
                  });
        f.wait();
    }
    // Takes voice events until `pred` holds for one (the others are kept in `seen`).
    template <class P>
    bool until_event(P pred, std::chrono::seconds guard) {
        const auto until = std::chrono::steady_clock::now() + guard;
        while (std::chrono::steady_clock::now() < until) {
            auto e = events->try_recv();
            if (!e) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            seen.push_back(*e);
            if (pred(*e)) return true;
        }
        return false;
    }
    // Takes what reached the windows until `pred` holds for one (all are kept in `shown`).
    template <class P>
    bool until_shown(P pred, std::chrono::seconds guard) {
        const auto until = std::chrono::steady_clock::now() + guard;
        while (std::chrono::steady_clock::now() < until) {
            auto e = ui.second.try_recv();
            if (!e) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            shown.push_back(*e);
            if (pred(*e)) return true;
        }
        return false;
    }

    // The push-to-talk key, when the test holds one (`with_key` before `start`).
    bool with_key = false;
    std::mutex key_mu;
    std::optional<rt::Sender<types::PttEvent>> key;
    std::shared_ptr<testing::HookLog> key_log = std::make_shared<testing::HookLog>();
    bool press(types::PttEvent e) {
        std::lock_guard l(key_mu);
        return key && key->try_send(e).has_value();
    }

    ft::FakeSpeechService fake;
    std::shared_ptr<Stored> stored;
    rt::Runtime runtime{rt::RuntimeOptions{.workers = 2}};
    std::pair<rt::WatchSender<Settings>, rt::WatchReceiver<Settings>> settings =
        rt::watch<Settings>(Settings{});
    std::shared_ptr<Hub> hub = std::make_shared<Hub>(Settings{});
    std::pair<projector::UiSender, rt::Receiver<UiEvent>> ui = projector::channel();
    std::optional<Started> sup;
    std::optional<rt::Receiver<VoiceEvent>> events;
    std::vector<VoiceEvent> seen;
    std::vector<UiEvent> shown;
};

bool is_end_of_turn(VoiceEvent const& e, std::string_view transcript) {
    auto* s = std::get_if<eng::SttEvent>(&e);
    auto* end = s ? std::get_if<eng::stt::EndOfTurn>(s) : nullptr;
    return end && end->transcript == transcript;
}
bool is_finished(VoiceEvent const& e, std::uint32_t utt) {
    auto* t = std::get_if<eng::TtsEvent>(&e);
    auto* f = t ? std::get_if<eng::tts::Finished>(t) : nullptr;
    return f && f->utterance == types::ids::UttId{utt};
}
bool is_toast(UiEvent const& e, std::string_view text) {
    auto* t = std::get_if<types::ui::ev::Toast>(&e);
    return t && t->toast.text == text;
}
bool is_engine_reason(UiEvent const& e, std::string_view reason) {
    auto* x = std::get_if<types::ui::ev::Engine>(&e);
    return x && x->reason == reason;
}

// The supervisor with every part faked but those a test makes real.
struct VoiceFakeAudio : testing::VoiceFixture {};

ft::Route listen_route(std::string transcript) {
    ft::Route listen;
    listen.steps = {send(R"({"type":"Connected","request_id":"r-1","sequence_id":0})"), ft::step::Recv{4},
                    turn("StartOfTurn", "hello"), turn("EndOfTurn", transcript)};
    return listen;
}
ft::Route synth_route() {
    ft::Route speak;
    speak.synth = ft::Synth{};
    return speak;
}

// Names the private sound server and its microphone's FIFO, or skips the test without them.
#define NEED_SOUND_SERVER(server, fifo)                \
    const char* server = env("MRM_TEST_PULSE_SERVER"); \
    const char* fifo = env("MRM_TEST_PULSE_MIC_FIFO"); \
    if (server == nullptr || fifo == nullptr)          \
    GTEST_SKIP() << "no private sound server (scripts/services with pulse)"

TEST(VoiceWithRealParts, MicrophoneToTheServiceAndItsReplyToTheSpeaker) {
    NEED_SOUND_SERVER(server, fifo);

    ft::Script script;
    script.listen = {listen_route("hello murmel")};
    script.speak_v2 = {synth_route()};
    const auto before = session::steady_ms(rt::SteadyClock::now());
    RealVoice v(script);
    v.start_listening(server);

    MicFeeder mic(fifo);
    ASSERT_TRUE(mic.ok());

    // The scripted transcript comes back as speech events, after the service heard audio.
    ASSERT_TRUE(v.until_event([](VoiceEvent const& e) { return is_end_of_turn(e, "hello murmel"); }, 30s))
        << "no end of turn from the service";
    const auto after = session::steady_ms(rt::SteadyClock::now());
    EXPECT_TRUE(std::ranges::any_of(v.seen, [](VoiceEvent const& e) {
        auto* s = std::get_if<eng::SttEvent>(&e);
        return s && std::holds_alternative<eng::stt::Connected>(*s);
    }));
    // The turn's start (and any voice onset) reaches the session as an instant of the steady clock.
    std::size_t starts = 0;
    for (auto const& e : v.seen) {
        std::optional<eng::TimeMs> at;
        if (auto* s = std::get_if<eng::SttEvent>(&e);
            s && std::holds_alternative<eng::stt::StartOfTurn>(*s)) {
            at = std::get<eng::stt::StartOfTurn>(*s).at_ms;
            ++starts;
        } else if (auto* m = std::get_if<eng::MicEvent>(&e);
                   m && std::holds_alternative<eng::mic::VoiceActivity>(*m)) {
            at = std::get<eng::mic::VoiceActivity>(*m).at_ms;
        }
        if (!at) continue;
        EXPECT_GE(*at, before);
        EXPECT_LE(*at, after);
    }
    EXPECT_EQ(starts, 1u);

    std::size_t binary = 0;
    for (auto const& r : v.fake.received())
        if (r.request.target.starts_with("/v2/listen"))
            for (auto const& f : r.frames) binary += f.binary && !f.data.empty() ? 1 : 0;
    EXPECT_GE(binary, 4u) << "the microphone's audio reached the service as binary frames";

    // A reply is synthesised by the fake and played into the null sink.
    auto heard = listen_to_speaker(6);
    std::this_thread::sleep_for(300ms);  // the monitor recording runs
    v.send_cmd(act::Speak{"Hello back from the speaker", types::ids::UttId{5}, true});
    EXPECT_TRUE(v.until_event([](VoiceEvent const& e) { return is_finished(e, 5); }, 20s))
        << "the player reports the reply played";
    const int peak = heard.get();
    EXPECT_GT(peak, 4000) << "the synthesised audio landed in the speaker's monitor";

    bool synthesised = false;
    for (auto const& r : v.fake.received())
        if (r.request.target.starts_with("/v2/speak")) synthesised = true;
    EXPECT_TRUE(synthesised);
}

// This process's record streams on the sound server (other tests may record beside it); with
// `running`, only those that are not corked.
int own_record_streams(const char* server, bool running = false) {
    const std::string cmd = fmt::format("pactl -s '{}' list source-outputs 2>/dev/null", server);
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return -1;
    std::string out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    const std::string ours = fmt::format("application.process.id = \"{}\"", ::getpid());
    int n = 0;
    // One block a stream, each opened by "Source Output #".
    for (std::size_t at = out.find("Source Output #"); at != std::string::npos;) {
        const std::size_t next = out.find("Source Output #", at + 1);
        const std::string block = out.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (block.find(ours) != std::string::npos &&
            (!running || block.find("Corked: no") != std::string::npos))
            ++n;
        at = next;
    }
    return n;
}
bool capturing(const char* server) {
    return own_record_streams(server, true) > 0;
}

// "Release the mic between presses" on a real sound server: no record stream of ours while the key
// rests, one from the press to the end of its turn, none again after it.
TEST(VoiceWithRealParts, PushToTalkRecordsOnlyWhileTheKeyIsHeld) {
    NEED_SOUND_SERVER(server, fifo);
    ASSERT_EQ(own_record_streams(server), 0);

    ft::Script script;
    script.listen = {listen_route("hello murmel")};
    RealVoice v(script);
    v.with_key = true;
    Settings s;
    s.input.mode = types::settings::InputMode::Ptt;
    s.input.ptt_release_mic = true;
    v.settings.first.send(s);
    v.start(server);
    v.send_cmd(act::SetMicActive{true});
    MicFeeder mic(fifo);
    ASSERT_TRUE(mic.ok());
    auto streams_become = [&](int n, std::chrono::seconds guard) {
        return testing::eventually([&] { return own_record_streams(server) == n; }, guard);
    };
    ASSERT_TRUE(testing::eventually(
        [&] {
            std::lock_guard l(v.key_mu);
            return v.sup->stats->running.load() && v.key.has_value();
        },
        10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(own_record_streams(server), 0) << "nothing records before the first press";

    ASSERT_TRUE(v.press(types::PttEvent::Down));
    v.send_cmd(act::SetListening{true});
    EXPECT_TRUE(streams_become(1, 10s)) << "the press opens the microphone";
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(v.press(types::PttEvent::Up));
    EXPECT_TRUE(streams_become(0, 10s)) << "the end of the turn lets it go";
    v.send_cmd(act::SetListening{false});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(own_record_streams(server), 0);

    ASSERT_TRUE(v.press(types::PttEvent::Down));
    EXPECT_TRUE(streams_become(1, 10s)) << "and the next press takes it again";
}

// Muting lets go of the microphone for real (no capture stream of ours runs on the sound server)
// while a reply is still synthesised and played; unmuting captures again on the same runtime.
TEST(VoiceWithRealParts, MutedTheMicrophoneIsLetGoAndARepliesStillPlays) {
    NEED_SOUND_SERVER(server, fifo);

    ft::Script script;
    script.listen = {listen_route("hello murmel")};
    script.speak_v2 = {synth_route()};
    RealVoice v(script);
    v.start_listening(server);
    MicFeeder mic(fifo);
    ASSERT_TRUE(mic.ok());
    ASSERT_TRUE(v.until_event([](VoiceEvent const& e) { return is_end_of_turn(e, "hello murmel"); }, 30s));
    ASSERT_TRUE(testing::eventually([&] { return capturing(server); })) << "the microphone is recorded";

    v.send_cmd(act::SetListening{false});
    v.send_cmd(act::SetMicActive{false});
    EXPECT_TRUE(testing::eventually([&] { return !capturing(server); })) << "muted, nothing records it";

    auto heard = listen_to_speaker(6);
    std::this_thread::sleep_for(300ms);  // the monitor recording runs
    v.send_cmd(act::Speak{"Replies are still spoken", types::ids::UttId{7}, true});
    EXPECT_TRUE(v.until_event([](VoiceEvent const& e) { return is_finished(e, 7); }, 20s))
        << "the reply is played, not ended unsaid";
    EXPECT_GT(heard.get(), 4000) << "the synthesised audio landed in the speaker's monitor";
    EXPECT_FALSE(capturing(server));

    v.send_cmd(act::SetMicActive{true});
    EXPECT_TRUE(testing::eventually([&] { return capturing(server); })) << "unmuted, it records again";
    EXPECT_EQ(v.sup->stats->runtime_builds.load(), 1u) << "on the same runtime";
}

// A key the service refuses: the windows say so and the recognizer gives way to typing; a new
// key set while voice runs reaches the failover tasks, and voice comes back without a restart.
TEST(VoiceWithRealParts, ARefusedKeyIsSaidAndANewKeyBringsVoiceBack) {
    NEED_SOUND_SERVER(server, fifo);

    ft::Script script;
    script.api_key = "right-key";
    script.listen = {listen_route("hello again")};
    script.speak_v2 = {synth_route()};
    RealVoice v(script, "wrong-key");
    v.start_listening(server);
    MicFeeder mic(fifo);
    ASSERT_TRUE(mic.ok());

    const std::string said = "Deepgram key invalid — typing only until a working key is saved in Settings";
    ASSERT_TRUE(v.until_shown(
        [&](UiEvent const& e) { return is_engine_reason(e, "Speech recognition: " + said); }, 20s));
    auto failed = std::ranges::find_if(v.shown, [](UiEvent const& e) {
        return is_toast(e, "Speech recognition stopped: the key was refused.");
    });
    ASSERT_NE(failed, v.shown.end()) << "the key problem's own toast";
    EXPECT_EQ(std::get<types::ui::ev::Toast>(*failed).toast.title, "Voice engine unavailable");
    EXPECT_TRUE(v.until_event(
        [](VoiceEvent const& e) {
            auto* s = std::get_if<eng::SttEvent>(&e);
            auto* err = s ? std::get_if<eng::stt::Error>(s) : nullptr;
            return err && err->fatal && err->kind == eng::FailureKind::Auth;
        },
        10s))
        << "the session hears it is typing only, for the key";
    EXPECT_EQ(std::ranges::count_if(v.shown, [&](UiEvent const& e) { return is_toast(e, said); }), 0)
        << "the standing banner says it: no toast repeats it";

    // The key commands store the right key and tell the supervisor.
    {
        std::lock_guard l(v.stored->mu);
        v.stored->key = "right-key\n";
    }
    ASSERT_TRUE(v.sup->handle.try_send(msg::KeyChanged{}));
    ASSERT_TRUE(v.until_shown(
        [](UiEvent const& e) { return is_engine_reason(e, "Speech recognition: Deepgram is back"); }, 20s));
    ASSERT_TRUE(v.until_event([](VoiceEvent const& e) { return is_end_of_turn(e, "hello again"); }, 30s))
        << "speech is heard again with the new key";
    v.send_cmd(act::Speak{"Welcome back", types::ids::UttId{9}, true});
    EXPECT_TRUE(v.until_event([](VoiceEvent const& e) { return is_finished(e, 9); }, 20s))
        << "and spoken: synthesis restarted with the new key";

    const auto rec = v.fake.received();
    ASSERT_FALSE(rec.empty());
    EXPECT_EQ(rec.back().request.header("authorization"), "Token right-key");
    EXPECT_EQ(v.sup->stats->runtime_builds.load(), 1u) << "the running voice took the key; nothing restarted";
}

// Trouble in the middle of a session, each told as it is and the session left able to go on: the
// synthesis socket dropped as the user barges in (the cut line ends, the next line is spoken on a new
// socket, and no "cut short" toast blames a failure for the user's own cut), then the recognizer's
// socket lost, a rate limit (429) on its way back, and a refused key (401) after it.
TEST(VoiceWithRealParts, MidSessionADroppedSynthesisARateLimitAndARefusedKeyAreToldAsTheyAre) {
    NEED_SOUND_SERVER(server, fifo);

    ft::Script script;
    ft::Route heard_then_lost = listen_route("first words");
    heard_then_lost.steps.push_back(ft::step::Recv{8});
    heard_then_lost.steps.push_back(ft::step::Drop{});
    auto refused = [](std::uint16_t status, const char* code) {
        ft::Route r;
        r.mode = ft::Mode::Refuse;
        r.status = status;
        r.dg_error = code;
        r.body = R"({"err_code":"REFUSED","err_msg":"refused"})";
        return r;
    };
    script.listen = {heard_then_lost, refused(429, "TOO_MANY_REQUESTS"), refused(401, "INVALID_AUTH")};
    ft::Route dropping = synth_route();
    dropping.synth->frame_gap_ms = 20;  // still speaking when the cut comes
    dropping.synth->drop_on_interrupt = true;
    script.speak_v2 = {dropping, synth_route()};
    RealVoice v(script);
    v.start_listening(server);
    MicFeeder mic(fifo);
    ASSERT_TRUE(mic.ok());
    ASSERT_TRUE(v.until_event([](VoiceEvent const& e) { return is_end_of_turn(e, "first words"); }, 30s));

    // The barge-in: the line being spoken is cut, and the service drops the socket at the cut.
    v.send_cmd(act::Speak{"A long reply that is still being spoken when the user talks over it, on and on.",
                          types::ids::UttId{5}, true});
    ASSERT_TRUE(v.until_event(
        [](VoiceEvent const& e) {
            auto* t = std::get_if<eng::TtsEvent>(&e);
            return t && std::holds_alternative<eng::tts::Started>(*t);
        },
        20s));
    v.send_cmd(act::CutSpeech{types::ids::UttId{5}});
    auto ends = [](std::uint32_t utt) {
        return [utt](VoiceEvent const& e) {
            auto* t = std::get_if<eng::TtsEvent>(&e);
            if (!t) return false;
            if (auto* i = std::get_if<eng::tts::Interrupted>(t))
                return i->utterance == types::ids::UttId{utt};
            if (auto* x = std::get_if<eng::tts::Error>(t)) return x->utterance == types::ids::UttId{utt};
            if (auto* f = std::get_if<eng::tts::Finished>(t)) return f->utterance == types::ids::UttId{utt};
            return false;
        };
    };
    EXPECT_TRUE(v.until_event(ends(5), 20s)) << "the cut line ends: the session does not wait for it";
    v.send_cmd(act::Speak{"After the drop.", types::ids::UttId{6}, true});
    EXPECT_TRUE(v.until_event([](VoiceEvent const& e) { return is_finished(e, 6); }, 30s))
        << "the next line is spoken on a new socket";

    // The recognizer's way back meets a rate limit, then a refused key: the last is what stands.
    const std::string said = "Deepgram key invalid — typing only until a working key is saved in Settings";
    ASSERT_TRUE(v.until_shown(
        [&](UiEvent const& e) { return is_engine_reason(e, "Speech recognition: " + said); }, 60s));
    EXPECT_TRUE(std::ranges::any_of(v.shown, [](UiEvent const& e) {
        return is_toast(e, "Speech recognition stopped: the key was refused.");
    }));
    EXPECT_TRUE(v.until_event(
        [](VoiceEvent const& e) {
            auto* s = std::get_if<eng::SttEvent>(&e);
            auto* err = s ? std::get_if<eng::stt::Error>(s) : nullptr;
            return err && err->fatal && err->kind == eng::FailureKind::Auth;
        },
        10s))
        << "the session hears it is typing only, for the key";
    for (auto const& e : v.shown) {
        if (auto* x = std::get_if<types::ui::ev::Engine>(&e); x && x->reason) {
            EXPECT_EQ(x->reason->find("isn't answering"), std::string::npos)
                << "a service that answers is not said to be away: " << *x->reason;
        }
        if (auto* t = std::get_if<types::ui::ev::Toast>(&e)) {
            EXPECT_NE(t->toast.id, line_cut_toast().id) << "the user cut that line: " << t->toast.text;
        }
    }
    std::size_t listens = 0, speaks = 0;
    for (auto const& r : v.fake.received()) {
        listens += r.request.target.starts_with("/v2/listen") ? 1 : 0;
        speaks += r.request.target.starts_with("/v2/speak") ? 1 : 0;
    }
    EXPECT_GE(listens, 3u) << "lost, limited, refused";
    EXPECT_GE(speaks, 2u) << "the socket dropped at the cut was replaced";
}

// Audio that stops mid-sentence (the gate closed for typing or another app's hold, the microphone
// muted or gone): the recognizer's open turn is ended on the service (ForceEndTurn), once, so its
// last words still arrive and the service keeps no turn open without audio.
TEST_F(VoiceFakeAudio, AudioStoppedMidTurnEndsTheTurnOnTheService) {
    struct Case {
        const char* what;
        std::function<void()> stop;
        std::function<void()> after;
    };
    const std::vector<Case> cases = {
        {"the gate closed", [&] { command(act::SetListening{false}); }, [] {}},
        {"muted",
         [&] {
             command(act::SetListening{false});
             command(act::SetMicActive{false});
         },
         [&] { command(act::SetMicActive{true}); }},
        {"the microphone gone",
         [&] {
             engine()->push(mrm::voice::audio::event::Notice{"capture: device lost", false,
                                                             mrm::voice::audio::AudioDirection::Input});
         },
         [] {}},
    };
    ft::Route listen;
    listen.steps = {send(R"({"type":"Connected","request_id":"r-1","sequence_id":0})")};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        listen.steps.push_back(turn("StartOfTurn", ""));
        listen.steps.push_back(turn("Update", fmt::format("please run the {}", i)));
        listen.steps.push_back(ft::step::RecvUntil{"ForceEndTurn"});
        listen.steps.push_back(turn("EndOfTurn", fmt::format("please run the tests {}", i)));
    }
    ft::Script script;
    script.listen = {listen};
    ft::FakeSpeechService fake(script);
    real = [&](VoiceParts& p) {
        p.speech = failover_speech(runtime, runtime.clock());
        p.endpoint = [base = fake.ws_base()](
                         Settings const&,
                         net::SecretString key) -> std::expected<dg::DeepgramEndpoint, std::string> {
            auto ep = dg::DeepgramEndpoint::for_loopback(base, std::move(key));
            if (!ep) return std::unexpected(ep.error().message);
            return std::move(*ep);
        };
    };
    start();
    run_voice();
    std::vector<VoiceEvent> got;
    auto until = [&](auto pred) {
        return testing::eventually([&] {
            while (auto e = events->try_recv()) {
                got.push_back(*e);
                if (pred(got.back())) return true;
            }
            return false;
        });
    };
    auto force_ends = [&] {
        std::vector<std::string> texts;
        for (auto const& r : fake.received())
            if (r.request.target.starts_with("/v2/listen"))
                for (auto const& f : r.frames)
                    if (!f.binary) texts.push_back(f.data);
        return std::ranges::count(texts, R"({"type":"ForceEndTurn"})");
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        command(act::SetListening{true});
        const std::string heard = fmt::format("please run the {}", i);
        ASSERT_TRUE(until([&](VoiceEvent const& e) {
            auto* s = std::get_if<eng::SttEvent>(&e);
            auto* in = s ? std::get_if<eng::stt::Interim>(s) : nullptr;
            return in && in->transcript == heard;
        }));
        cases[i].stop();
        const std::string last = fmt::format("please run the tests {}", i);
        ASSERT_TRUE(until([&](VoiceEvent const& e) { return is_end_of_turn(e, last); }))
            << "the service's last words arrive";
        cases[i].after();
        EXPECT_TRUE(testing::eventually([&] { return force_ends() == static_cast<long>(i) + 1; }))
            << "the turn is ended once";
    }
    EXPECT_EQ(force_ends(), 3);
}

// The speech side alone: a key the service refuses (401), a rate limit (429) or a server error
// (500) on every connect becomes, on each side, what the windows show: the failed-engine notice
// for a key ("Voice engine unavailable"), the banner's degraded flag, the switch to no engine and
// the failover's announcement (not toasted: no engine took over, and the banner says it). No
// on-device engine exists here, so each says what really happens (typing only, replies not
// spoken) and how the voice comes back.
TEST(VoiceFailoverSpeech, ARefusedServiceIsTypingOnlySaidAsItIs) {
    struct Case {
        std::uint16_t status;
        const char* dg_error;
        bool key;  // the key is the problem: a failed engine, and the way back is a new key
    } cases[] = {{401, "INVALID_AUTH", true}, {429, "TOO_MANY_REQUESTS", false}, {500, "INTERNAL", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        ft::Route refused;
        refused.mode = ft::Mode::Refuse;
        refused.status = c.status;
        refused.dg_error = c.dg_error;
        refused.body = R"({"err_code":"REFUSED","err_msg":"refused"})";
        ft::Script script;
        script.listen = {refused};
        script.speak_v2 = {refused};
        ft::FakeSpeechService fake(script);

        rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
        auto speech = failover_speech(runtime, runtime.clock());
        auto ep = dg::DeepgramEndpoint::for_loopback(fake.ws_base(), net::SecretString("test-key"));
        ASSERT_TRUE(ep);
        SpeechSetup setup{*ep, Settings{}, {"murmel"}, 48000, {}};
        auto stt = speech.recognition(setup);
        auto tts = speech.synthesis(setup);
        auto stt_notices = stt->take_notices();
        auto tts_notices = tts->take_notices();
        EXPECT_TRUE(stt->take_notices().try_recv().error() == rt::RecvError::closed) << "handed out once";
        ASSERT_TRUE(tts->begin_utterance(1, "flux-kit-en", 1.0f));
        ASSERT_TRUE(tts->push_text(1, "hello"));
        ASSERT_TRUE(tts->end_utterance(1));

        // Notices up to the announcement (a hang guard, not a timing).
        auto until_announced = [](rt::Receiver<EngineNotice>& rx) {
            std::vector<EngineNotice> got;
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < until &&
                   (got.empty() || !std::holds_alternative<notice::FailoverMessage>(got.back()))) {
                if (auto n = rx.try_recv())
                    got.push_back(*n);
                else
                    std::this_thread::sleep_for(2ms);
            }
            return got;
        };
        // A service that refuses for too many requests answers: it is not said to be away.
        const std::string stt_text =
            c.key ? "Deepgram key invalid — typing only until a working key is saved in Settings"
            : c.status == 429
                ? "Deepgram is limiting this key — typing only for now; voice comes back by itself once "
                  "Deepgram takes it again"
                : "Deepgram isn't answering — typing only for now; voice comes back by itself once "
                  "Deepgram answers";
        const std::string tts_text = c.key ? "Deepgram key invalid — replies are shown, "
                                             "not spoken, until a working key is saved in Settings"
                                     : c.status == 429
                                         ? "Deepgram is limiting this key — replies are shown, not spoken, "
                                           "for now; voice comes back by itself once Deepgram takes it again"
                                         : "Deepgram isn't answering — replies are shown, not spoken, for "
                                           "now; voice comes back by itself "
                                           "once Deepgram answers";
        for (auto [side, rx, text] : {std::tuple{EngineSide::Stt, &stt_notices, stt_text},
                                      std::tuple{EngineSide::Tts, &tts_notices, tts_text}}) {
            SCOPED_TRACE(side_name(side));
            const auto got = until_announced(*rx);
            ASSERT_FALSE(got.empty());
            EXPECT_EQ(got.back(), (EngineNotice{notice::FailoverMessage{text, side}}));
            auto has = [&](EngineNotice const& n) { return std::ranges::find(got, n) != got.end(); };
            EXPECT_TRUE(has(notice::EngineSwitched{255, side, text}));
            // A rate limit's banner says the service answers and limits the key.
            EXPECT_TRUE(has(notice::Degraded{side, true, c.status == 429}))
                << "the banner stands while voice is off";
            EXPECT_EQ(has(notice::EngineFailed{eng::FailureKind::Auth, side}), c.key);
            // The banner the windows get says it, straight away for a key, and no engine changed:
            // the announcement is not toasted beside it.
            SpeechTrouble trouble;
            std::vector<std::string> banners;
            for (auto const& n : got) {
                trouble.apply(n);
                auto b = trouble_banner(trouble);
                banners.push_back(b ? b->title + ": " + b->text : "none");
            }
            // Only the side given up is named: spoken replies off still hear the user.
            EXPECT_EQ(banners.back(), (side == EngineSide::Stt ? "Voice is off for now: "
                                                               : "Spoken replies are off for now: ") +
                                          text);
            EXPECT_EQ(text.find("on-device"), std::string::npos);
            if (c.key) {
                EXPECT_TRUE(std::ranges::all_of(banners, [&](auto const& b) {
                    return b == "none" || b == banners.back();
                })) << "never \"still trying\" on the way";
            }
            if (c.status == 429) {
                EXPECT_TRUE(std::ranges::none_of(banners, [](auto const& b) {
                    return b.starts_with("Deepgram isn't answering");
                })) << "a service that limits the key is not said to be away";
            }
            EXPECT_FALSE(notice_update(got.back(), trouble));
        }
        stt->stop();
        tts->stop();
        stt.reset();
        tts.reset();
    }
}

}  // namespace
}  // namespace mrm::desktop::voice
