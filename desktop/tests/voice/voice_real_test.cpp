// The voice supervisor with its real parts: the audio engine on a private PulseAudio server
// (scripts/services with pulse: a FIFO-fed pipe source as the microphone, a null sink as the
// speaker) and the speech clients against the fake speech service on loopback. Skips without the
// sound server.
#include <gtest/gtest.h>

#include <mrm/desktop/voice/supervisor.hpp>
#include <mrm/voice/testing/fake_speech_service.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <numbers>
#include <thread>

namespace mrm::desktop::voice {
namespace {

using namespace std::chrono_literals;
namespace ft = mrm::voice::testing;
namespace dg = mrm::voice::deepgram;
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

TEST(VoiceWithRealParts, MicrophoneToTheServiceAndItsReplyToTheSpeaker) {
    const char* server = env("MRM_TEST_PULSE_SERVER");
    const char* fifo = env("MRM_TEST_PULSE_MIC_FIFO");
    if (server == nullptr || fifo == nullptr)
        GTEST_SKIP() << "no private sound server (scripts/services with pulse)";

    ft::Script script;
    ft::Route listen;
    listen.steps = {send(R"({"type":"Connected","request_id":"r-1","sequence_id":0})"), ft::step::Recv{4},
                    turn("StartOfTurn", "hello"), turn("EndOfTurn", "hello murmel")};
    script.listen = {listen};
    ft::Route speak;
    speak.synth = ft::Synth{};
    script.speak_v2 = {speak};
    ft::FakeSpeechService fake(script);

    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    auto [settings_tx, settings_rx] = rt::watch<Settings>(Settings{});
    auto hub = std::make_shared<Hub>(Settings{});
    auto [ui, ui_rx] = projector::channel();

    VoiceConfig cfg;
    cfg.runtime = &runtime;
    cfg.settings = settings_rx;
    cfg.key = []() -> rt::Task<std::optional<platform::secrets::SecretText>> {
        co_return platform::secrets::SecretText("test-key");
    };
    cfg.hub = hub;
    cfg.ui = ui;
    cfg.parts = real_parts({.runtime = &runtime, .pulse_server = std::string(server)});
    cfg.parts.hook = [](input::ptt::HookConfig) -> std::unique_ptr<PttSource> { return nullptr; };
    cfg.parts.endpoint = [base = fake.ws_base()](
                             Settings const&,
                             net::SecretString key) -> std::expected<dg::DeepgramEndpoint, std::string> {
        auto ep = dg::DeepgramEndpoint::for_loopback(base, std::move(key));
        if (!ep) return std::unexpected(ep.error().message);
        return std::move(*ep);
    };
    auto sup = voice::start(std::move(cfg));
    auto events = sup.port->take_events();
    auto send_cmd = [&](VoiceCmd c) {
        std::promise<void> done;
        auto f = done.get_future();
        rt::spawn(runtime.executor(), [port = sup.port, c = std::move(c), &done]() mutable -> rt::Task<void> {
            co_await port->send(std::move(c));
            done.set_value();
        });
        f.wait();
    };
    send_cmd(act::SetMicActive{true});
    send_cmd(act::SetListening{true});

    MicFeeder mic(fifo);
    ASSERT_TRUE(mic.ok());

    // The scripted transcript comes back as speech events, after the service heard audio.
    std::optional<eng::stt::EndOfTurn> eot;
    bool connected = false;
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!eot && std::chrono::steady_clock::now() < until) {
        auto e = events.try_recv();
        if (!e) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        if (auto* s = std::get_if<eng::SttEvent>(&*e)) {
            connected = connected || std::holds_alternative<eng::stt::Connected>(*s);
            if (auto* end = std::get_if<eng::stt::EndOfTurn>(s)) eot = *end;
        }
    }
    EXPECT_TRUE(connected);
    ASSERT_TRUE(eot) << "no end of turn from the service";
    EXPECT_EQ(eot->transcript, "hello murmel");

    std::size_t binary = 0;
    for (auto const& r : fake.received())
        if (r.request.target.starts_with("/v2/listen"))
            for (auto const& f : r.frames) binary += f.binary && !f.data.empty() ? 1 : 0;
    EXPECT_GE(binary, 4u) << "the microphone's audio reached the service as binary frames";

    // A reply is synthesised by the fake and played into the null sink.
    auto heard = listen_to_speaker(6);
    std::this_thread::sleep_for(300ms);  // the monitor recording runs
    send_cmd(act::Speak{"Hello back from the speaker", types::ids::UttId{5}, true});
    bool finished = false;
    const auto until2 = std::chrono::steady_clock::now() + 20s;
    while (!finished && std::chrono::steady_clock::now() < until2) {
        auto e = events.try_recv();
        if (!e) {
            std::this_thread::sleep_for(5ms);
            continue;
        }
        if (auto* t = std::get_if<eng::TtsEvent>(&*e))
            if (auto* f = std::get_if<eng::tts::Finished>(t); f && f->utterance == types::ids::UttId{5})
                finished = true;
    }
    EXPECT_TRUE(finished) << "the player reports the reply played";
    const int peak = heard.get();
    EXPECT_GT(peak, 4000) << "the synthesised audio landed in the speaker's monitor";

    bool synthesised = false;
    for (auto const& r : fake.received())
        if (r.request.target.starts_with("/v2/speak")) synthesised = true;
    EXPECT_TRUE(synthesised);

    (void)sup.handle.try_send(msg::Shutdown{});
    for (int i = 0; i < 500 && !sup.stats->ended; ++i) std::this_thread::sleep_for(10ms);
}

// The speech clients driven directly: a key the service refuses becomes one "engine failed" notice
// per side, which the windows show as "Voice engine unavailable".
TEST(VoiceDirectSpeech, ARefusedKeyIsAFailedEngineOnEachSide) {
    ft::Route refused;
    refused.mode = ft::Mode::Refuse;
    refused.status = 401;
    refused.dg_error = "INVALID_AUTH";
    refused.body = R"({"err_code":"INVALID_AUTH","err_msg":"refused"})";
    ft::Script script;
    script.listen = {refused};
    script.speak_v2 = {refused};
    ft::FakeSpeechService fake(script);

    rt::Runtime runtime(rt::RuntimeOptions{.workers = 2});
    auto speech = direct_speech(runtime, runtime.clock());
    auto ep = dg::DeepgramEndpoint::for_loopback(fake.ws_base(), net::SecretString("wrong-key"));
    ASSERT_TRUE(ep);
    SpeechSetup setup{*ep, Settings{}, {"murmel"}, 48000, {}};
    auto stt = speech.recognition(setup);
    auto tts = speech.synthesis(setup);
    auto stt_notices = stt->take_notices();
    auto tts_notices = tts->take_notices();
    EXPECT_TRUE(stt->take_notices().try_recv().error() == rt::RecvError::closed) << "handed out once";
    std::vector<std::int16_t> audio(1280, 1);
    (void)stt->send_audio(audio);
    ASSERT_TRUE(tts->begin_utterance(1, "flux-kit-en", 1.0f));
    ASSERT_TRUE(tts->push_text(1, "hello"));
    ASSERT_TRUE(tts->end_utterance(1));

    auto wait_for = [](rt::Receiver<EngineNotice>& rx) -> std::optional<EngineNotice> {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < until) {
            if (auto n = rx.try_recv()) return *n;
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    };
    auto s = wait_for(stt_notices);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, EngineNotice{(notice::EngineFailed{eng::FailureKind::Auth, EngineSide::Stt})});
    auto t = wait_for(tts_notices);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, EngineNotice{(notice::EngineFailed{eng::FailureKind::Auth, EngineSide::Tts})});
    stt->stop();
    tts->stop();
    stt.reset();
    tts.reset();
}

}  // namespace
}  // namespace mrm::desktop::voice
