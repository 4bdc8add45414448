#pragma once
// Fakes of what the voice supervisor drives (the audio engine, recognition, synthesis, the
// push-to-talk hook) and a fixture that runs the supervisor on a manual clock.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <mrm/desktop/voice/supervisor.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/rt/doorbell.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/rt/watch.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace mrm::desktop::voice::testing {

using namespace std::chrono_literals;
namespace au = mrm::voice::audio;
namespace dg = mrm::voice::speech;

template <class P>
bool eventually(P pred, std::chrono::seconds guard = 20s) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return pred();
}

// One audio engine's record, kept by the test after the engine is gone.
struct AudioLog {
    mutable std::mutex mu;
    AudioConfig config;
    std::vector<AudioCommand> commands;
    std::deque<AudioEvent> pending;
    AudioLevels levels;
    std::uint32_t output_rate = 44100;
    bool closed = false;  // refuses every command (a control thread that is gone)
    bool destroyed = false;
    bool finish_on_end = false;  // the player reports each ended utterance played at once
    bool no_speaker = false;     // ... as finished unheard, as a player without an output does
    // Runs when the engine is told to let go of the microphone, as the supervisor stops it.
    std::function<void()> on_release;

    std::optional<rt::Doorbell> bell;  // the supervisor's, once attached

    // Queues an event and rings the supervisor's doorbell, as the engine's queues do.
    void push(AudioEvent e) {
        std::optional<rt::Doorbell> b;
        {
            std::lock_guard l(mu);
            pending.push_back(std::move(e));
            b = bell;
        }
        if (b) b->ring();
    }
    template <class C>
    std::vector<C> sent() const {
        std::lock_guard l(mu);
        std::vector<C> out;
        for (auto const& c : commands)
            if (auto* x = std::get_if<C>(&c)) out.push_back(*x);
        return out;
    }
    std::vector<std::size_t> kinds() const {
        std::lock_guard l(mu);
        std::vector<std::size_t> out;
        for (auto const& c : commands) out.push_back(c.index());
        return out;
    }
    bool empty() const {
        std::lock_guard l(mu);
        return pending.empty();
    }
};

class FakeAudio final : public AudioEngine {
  public:
    explicit FakeAudio(std::shared_ptr<AudioLog> log) : log_(std::move(log)) {}
    ~FakeAudio() override {
        std::lock_guard l(log_->mu);
        log_->destroyed = true;
    }
    EngineResult send(AudioCommand command) override {
        std::function<void()> released;
        std::optional<rt::Doorbell> rung;
        {
            std::lock_guard l(log_->mu);
            if (log_->closed) return std::unexpected(EngineError::closed());
            if (auto* e = std::get_if<au::cmd::EndUtterance>(&command); e && log_->finish_on_end) {
                log_->pending.push_back(au::event::UtteranceFinished{e->utt, log_->no_speaker});
                rung = log_->bell;
            }
            if (auto* r = std::get_if<au::cmd::SetMicReleased>(&command); r && r->released)
                released = log_->on_release;
            log_->commands.push_back(std::move(command));
        }
        if (rung) rung->ring();
        if (released) released();
        return {};
    }
    std::optional<AudioEvent> try_next_event() override {
        std::lock_guard l(log_->mu);
        if (log_->pending.empty()) return std::nullopt;
        auto e = std::move(log_->pending.front());
        log_->pending.pop_front();
        return e;
    }
    void attach(rt::Doorbell const& bell) override {
        bool now = false;
        {
            std::lock_guard l(log_->mu);
            log_->bell = bell;
            now = !log_->pending.empty();
        }
        if (now) bell.ring();
    }
    [[nodiscard]] std::uint32_t output_rate() const override {
        std::lock_guard l(log_->mu);
        return log_->output_rate;
    }
    [[nodiscard]] AudioLevels levels() const override {
        std::lock_guard l(log_->mu);
        return log_->levels;
    }
    [[nodiscard]] dg::PlaybackClock playback_clock() const override { return {}; }

  private:
    std::shared_ptr<AudioLog> log_;
};

struct SpeechLog {
    mutable std::mutex mu;
    std::vector<std::string> calls;  // "begin 7 voice 1.0", "text 7 hello", "end 7", "cancel 7", ...
    std::size_t frames = 0;
    std::size_t samples = 0;
    std::size_t force_ends = 0;
    std::vector<TurnTuning> tunings;
    std::vector<std::string> keys;  // "stt <key>", "tts <key>", in the order they were handed over
    bool refuse_audio = false;
    bool closed = false;  // synthesis calls fail as a task that is gone
    bool stt_stopped = false;
    bool tts_stopped = false;
    std::optional<SpeechSetup> setup;
    // Called after a synthesis end, with the event sender (e.g. to script the service's answer).
    std::function<void(std::uint32_t, rt::Sender<SynthEvent>&)> on_end;
    std::vector<std::string> calls_copy() const {
        std::lock_guard l(mu);
        return calls;
    }
};

class FakeRecognition final : public Recognition {
  public:
    FakeRecognition(std::shared_ptr<SpeechLog> log, rt::Receiver<conv::engine::SttEvent> ev,
                    rt::Receiver<EngineNotice> no)
        : log_(std::move(log)), events_(std::move(ev)), notices_(std::move(no)) {}
    EngineResult send_audio(std::span<const std::int16_t> s) override {
        std::lock_guard l(log_->mu);
        if (log_->refuse_audio) return std::unexpected(EngineError::queue_full());
        ++log_->frames;
        log_->samples += s.size();
        return {};
    }
    EngineResult force_end_turn() override {
        std::lock_guard l(log_->mu);
        ++log_->force_ends;
        return {};
    }
    EngineResult configure(TurnTuning t) override {
        std::lock_guard l(log_->mu);
        log_->tunings.push_back(std::move(t));
        return {};
    }
    EngineResult set_api_key(net::SecretString key) override {
        std::lock_guard l(log_->mu);
        log_->keys.push_back(fmt::format("stt {}", key.expose()));
        return {};
    }
    rt::Receiver<conv::engine::SttEvent> take_events() override { return std::move(events_); }
    rt::Receiver<EngineNotice> take_notices() override { return std::move(notices_); }
    void stop() override {
        std::lock_guard l(log_->mu);
        log_->stt_stopped = true;
    }

  private:
    std::shared_ptr<SpeechLog> log_;
    rt::Receiver<conv::engine::SttEvent> events_;
    rt::Receiver<EngineNotice> notices_;
};

class FakeSynthesis final : public Synthesis {
  public:
    FakeSynthesis(std::shared_ptr<SpeechLog> log, rt::Sender<SynthEvent> tx, rt::Receiver<SynthEvent> ev,
                  rt::Receiver<EngineNotice> no)
        : log_(std::move(log)), tx_(std::move(tx)), events_(std::move(ev)), notices_(std::move(no)) {}
    EngineResult begin_utterance(std::uint32_t utt, std::string_view voice, float speed) override {
        return call(fmt::format("begin {} {} {}", utt, voice, speed));
    }
    EngineResult push_text(std::uint32_t utt, std::string_view text) override {
        return call(fmt::format("text {} {}", utt, text));
    }
    EngineResult end_utterance(std::uint32_t utt) override {
        auto r = call(fmt::format("end {}", utt));
        std::function<void(std::uint32_t, rt::Sender<SynthEvent>&)> f;
        {
            std::lock_guard l(log_->mu);
            f = log_->on_end;
        }
        if (r && f) f(utt, tx_);
        return r;
    }
    EngineResult cancel(std::uint32_t utt) override { return call(fmt::format("cancel {}", utt)); }
    EngineResult set_api_key(net::SecretString key) override {
        std::lock_guard l(log_->mu);
        if (log_->closed) return std::unexpected(EngineError::closed());
        log_->keys.push_back(fmt::format("tts {}", key.expose()));
        return {};
    }
    EngineResult set_engine(types::settings::TtsEngineChoice engine) override {
        return call(engine == types::settings::TtsEngineChoice::Aura2 ? "engine aura2" : "engine flux");
    }
    rt::Receiver<SynthEvent> take_events() override { return std::move(events_); }
    rt::Receiver<EngineNotice> take_notices() override { return std::move(notices_); }
    void stop() override {
        std::lock_guard l(log_->mu);
        log_->tts_stopped = true;
    }

  private:
    EngineResult call(std::string s) {
        std::lock_guard l(log_->mu);
        if (log_->closed) return std::unexpected(EngineError::closed());
        log_->calls.push_back(std::move(s));
        return {};
    }
    std::shared_ptr<SpeechLog> log_;
    rt::Sender<SynthEvent> tx_;
    rt::Receiver<SynthEvent> events_;
    rt::Receiver<EngineNotice> notices_;
};

struct HookLog {
    std::mutex mu;
    std::size_t started = 0;
    std::size_t destroyed = 0;
    std::optional<input::ptt::KeyRecordOutcome> outcome;  // none: the recording waits for the test
    std::vector<rt::Sender<input::ptt::KeyRecordOutcome>> waiting;
};

class FakePtt final : public PttSource {
  public:
    FakePtt(std::shared_ptr<HookLog> log, rt::Receiver<types::PttEvent> ev)
        : log_(std::move(log)), events_(std::move(ev)) {}
    ~FakePtt() override {
        std::lock_guard l(log_->mu);
        ++log_->destroyed;
    }
    rt::Receiver<types::PttEvent>& events() override { return events_; }
    rt::Receiver<input::ptt::KeyRecordOutcome> record_key() override {
        auto [tx, rx] = rt::channel<input::ptt::KeyRecordOutcome>(1);
        std::lock_guard l(log_->mu);
        if (log_->outcome)
            (void)tx.try_send(*log_->outcome);
        else
            log_->waiting.push_back(std::move(tx));
        return std::move(rx);
    }

  private:
    std::shared_ptr<HookLog> log_;
    rt::Receiver<types::PttEvent> events_;
};

// The supervisor on a manual clock with every part faked.
struct VoiceFixture : ::testing::Test {
    rt::Runtime runtime;
    rt::ManualClock clock;
    std::pair<rt::WatchSender<Settings>, rt::WatchReceiver<Settings>> settings =
        rt::watch<Settings>(Settings{});
    std::shared_ptr<Hub> hub = std::make_shared<Hub>(Settings{});
    std::shared_ptr<desktop::testing::Page> page = desktop::testing::open_page(*hub, "main");
    std::pair<projector::UiSender, rt::Receiver<UiEvent>> ui = projector::channel();

    std::mutex mu;
    std::vector<std::shared_ptr<AudioLog>> engines;  // every engine started, in order
    std::optional<EngineError> audio_fails;
    std::shared_ptr<SpeechLog> speech = std::make_shared<SpeechLog>();
    std::shared_ptr<HookLog> hook = std::make_shared<HookLog>();
    bool hooks_available = true;
    bool finish_on_end = false;
    bool no_speaker = false;
    std::vector<AudioEvent> first_events;  // what every engine reports as it is built
    std::optional<std::string> stored_key = "  test-key\n";
    std::optional<std::string> key_error;  // the credential store's answer when it cannot be read
    std::function<void()> on_audio;        // runs while an audio engine starts (e.g. to move the clock)
    // When set, a key read waits for a value on it (a keyring whose unlock prompt is up).
    std::optional<rt::Receiver<int>> key_gate;
    std::atomic<int> reads_at_gate{0};
    std::function<void(VoiceParts&)> real;  // puts real parts in the fakes' place (e.g. the speech side)

    // The test's ends of the current runtime's channels.
    std::optional<rt::Sender<conv::engine::SttEvent>> stt_tx;
    std::optional<rt::Sender<EngineNotice>> stt_notice_tx;
    std::optional<rt::Sender<SynthEvent>> tts_tx;
    std::optional<rt::Sender<EngineNotice>> tts_notice_tx;
    std::optional<rt::Sender<types::PttEvent>> ptt_tx;

    // A released voice ends after a tenth of a second of quiet here: one step of the clock, too
    // short for a stall.
    Timings timings = [] {
        Timings t;
        t.released_linger = 100ms;
        return t;
    }();
    std::optional<Started> sup;
    std::optional<rt::Receiver<VoiceEvent>> events;

    VoiceParts parts() {
        VoiceParts p;
        p.audio = [this](AudioConfig cfg) -> std::expected<std::unique_ptr<AudioEngine>, EngineError> {
            if (on_audio) on_audio();
            std::lock_guard l(mu);
            if (audio_fails) return std::unexpected(*audio_fails);
            auto log = std::make_shared<AudioLog>();
            log->config = std::move(cfg);
            log->finish_on_end = finish_on_end;
            log->no_speaker = no_speaker;
            for (auto const& e : first_events) log->push(e);
            engines.push_back(log);
            return std::make_unique<FakeAudio>(log);
        };
        p.speech.recognition = [this](SpeechSetup const& s) -> std::unique_ptr<Recognition> {
            auto [etx, erx] = rt::channel<conv::engine::SttEvent>(256);
            auto [ntx, nrx] = rt::channel<EngineNotice>(64);
            std::lock_guard l(mu);
            stt_tx = etx;
            stt_notice_tx = ntx;
            {
                std::lock_guard sl(speech->mu);
                speech->setup = s;
            }
            return std::make_unique<FakeRecognition>(speech, std::move(erx), std::move(nrx));
        };
        p.speech.synthesis = [this](SpeechSetup const&) -> std::unique_ptr<Synthesis> {
            auto [etx, erx] = rt::channel<SynthEvent>(4096);
            auto [ntx, nrx] = rt::channel<EngineNotice>(64);
            std::lock_guard l(mu);
            tts_tx = etx;
            tts_notice_tx = ntx;
            return std::make_unique<FakeSynthesis>(speech, etx, std::move(erx), std::move(nrx));
        };
        p.hook = [this](input::ptt::HookConfig) -> std::unique_ptr<PttSource> {
            if (!hooks_available) return nullptr;
            auto [tx, rx] = rt::channel<types::PttEvent>(64);
            std::lock_guard l(mu);
            ptt_tx = tx;
            std::lock_guard hl(hook->mu);
            ++hook->started;
            return std::make_unique<FakePtt>(hook, std::move(rx));
        };
        p.endpoint = [](Settings const&,
                        net::SecretString key) -> std::expected<dg::DeepgramEndpoint, std::string> {
            auto ep = dg::DeepgramEndpoint::for_loopback("ws://127.0.0.1:9", std::move(key));
            if (!ep) return std::unexpected(ep.error().message);
            return std::move(*ep);
        };
        return p;
    }

    void start() {
        VoiceConfig c;
        c.runtime = &runtime;
        c.clock = &clock;
        c.settings = settings.second;
        c.key = [this]() -> rt::Task<KeyRead> {
            if (key_gate) {
                ++reads_at_gate;
                (void)co_await key_gate->async_recv();
                --reads_at_gate;
            }
            if (key_error) co_return std::unexpected(*key_error);
            if (!stored_key) co_return std::nullopt;
            co_return platform::secrets::SecretText(*stored_key);
        };
        c.hub = hub;
        c.ui = ui.first;
        c.parts = parts();
        if (real) real(c.parts);
        c.timings = timings;
        sup.emplace(voice::start(std::move(c)));
        events.emplace(sup->port->take_events());
        ASSERT_TRUE(eventually([&] { return stats().ticks >= 1 && clock.pending() >= 1; }));
    }
    void TearDown() override {
        if (sup) {
            (void)sup->handle.try_send(msg::Shutdown{});
            (void)eventually([&] { return stats().ended.load(); }, 5s);
        }
    }

    VoiceStats& stats() { return *sup->stats; }
    std::shared_ptr<AudioLog> engine(std::size_t i = 0) {
        std::lock_guard l(mu);
        return i < engines.size() ? engines[i] : nullptr;
    }
    std::size_t engine_count() {
        std::lock_guard l(mu);
        return engines.size();
    }

    // Waits until the loop sleeps, then lets `d` pass and waits for the ticks that brings.
    void pass(rt::Duration d) {
        ASSERT_TRUE(eventually([&] { return clock.pending() >= 1; }));
        const auto before = stats().ticks.load();
        clock.advance(d);
        ASSERT_TRUE(eventually([&] { return stats().ticks.load() > before && clock.pending() >= 1; }));
    }
    void tick() { pass(timings.tick); }
    // Ticks for `d` of the clock (the whole ticks that fit in it).
    void run_for(rt::Duration d) {
        for (rt::Duration t = timings.tick; t <= d; t += timings.tick) tick();
    }

    // The recognizer's turns ended on the service so far.
    std::size_t force_ends() const {
        std::lock_guard l(speech->mu);
        return speech->force_ends;
    }

    void command(VoiceCmd c) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        rt::spawn(runtime.executor(), [port = sup->port, c = std::move(c), done]() mutable -> rt::Task<void> {
            co_await port->send(std::move(c));
            done->store(true);
        });
        ASSERT_TRUE(eventually([&] { return done->load(); }));
        settle();
    }
    // Waits until the inbox is empty and the loop sleeps again: every command sent was handled, and
    // a key read it started was answered (or waits at the gate).
    void settle() {
        ASSERT_TRUE(eventually([&] {
            return sup->handle.sender().len() == 0 && clock.pending() >= 1 &&
                   (!stats().key_waiting || reads_at_gate > 0);
        }));
    }
    void run_voice() {
        command(conv::engine::act::SetMicActive{true});
        ASSERT_TRUE(eventually([&] { return stats().running.load(); }));
    }
    // The session lets go of the microphone, and the released voice ends once nothing is said.
    void stop_voice() {
        command(conv::engine::act::SetMicActive{false});
        pass(timings.released_linger);
        ASSERT_TRUE(eventually([&] { return !stats().running.load(); }));
    }
    std::vector<VoiceEvent> take(std::size_t n) {
        std::vector<VoiceEvent> out;
        (void)eventually([&] {
            while (auto e = events->try_recv()) out.push_back(std::move(*e));
            return out.size() >= n;
        });
        return out;
    }
    std::vector<UiEvent> ui_events(std::size_t n) {
        std::vector<UiEvent> out;
        (void)eventually([&] {
            while (auto e = ui.second.try_recv()) out.push_back(std::move(*e));
            return out.size() >= n;
        });
        return out;
    }
};

}  // namespace mrm::desktop::voice::testing
