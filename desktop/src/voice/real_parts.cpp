// The supervisor's parts on this machine: the audio engine on the libpulse backend, the speech
// clients driven directly (until the failover tasks take their place behind the same two
// interfaces), and the X11 push-to-talk hook.
#include <mrm/desktop/voice/parts.hpp>
#include <mrm/log/log.hpp>
#include <mrm/voice/audio/dsp.hpp>
#include <mrm/voice/audio/pulse.hpp>
#include <mrm/voice/audio/system.hpp>
#include <mrm/voice/speech/error.hpp>
#include <mrm/voice/speech/flux_stt.hpp>
#include <mrm/voice/speech/notice.hpp>
#include <mrm/voice/speech/tts/aura.hpp>
#include <mrm/voice/speech/tts/flux_tts.hpp>

#include <utility>

namespace mrm::desktop::voice {
namespace {

namespace dg = mrm::voice::deepgram;
namespace au = mrm::voice::audio;

log::Logger const& lg() {
    static log::Logger const l("murmel_lib::voice");
    return l;
}

class PulseEngine final : public AudioEngine {
  public:
    explicit PulseEngine(au::AudioSystem sys) : sys_(std::move(sys)) {}
    EngineResult send(AudioCommand command) override { return sys_.send(std::move(command)); }
    std::optional<AudioEvent> try_next_event() override { return sys_.try_next_event(); }
    [[nodiscard]] std::uint32_t output_rate() const override { return sys_.status().output_rate; }
    [[nodiscard]] AudioLevels levels() const override {
        auto const& h = sys_.handle();
        return {h.dsp()->level.load(std::memory_order_relaxed),
                h.playback()->level.load(std::memory_order_relaxed), h.playback()->utterance_played_ms()};
    }
    [[nodiscard]] dg::PlaybackClock playback_clock() const override {
        return dg::PlaybackClock{[h = sys_.handle()] { return h.playback()->clock_ms(); }};
    }

  private:
    au::AudioSystem sys_;
};

// Connection reports become the notices the windows show: a failure the service will keep
// giving (a refused key, no credit, a bad request) is told once until a connection succeeds.
rt::Task<void> relay_notices(rt::Receiver<dg::ServiceNotice> in, rt::Sender<EngineNotice> out,
                             EngineSide side) {
    bool told = false;
    for (;;) {
        auto n = co_await in.async_recv();
        if (!n) co_return;
        std::optional<conv::engine::FailureKind> failed;
        if (auto* c = std::get_if<dg::notice::ConnectFailed>(&*n)) failed = c->kind;
        if (auto* d = std::get_if<dg::notice::Dropped>(&*n)) failed = d->kind;
        if (std::holds_alternative<dg::notice::Connected>(*n)) told = false;
        if (failed && !dg::is_retryable(*failed) && !told) {
            told = true;
            (void)out.try_send(EngineNotice{notice::EngineFailed{*failed, side}});
        }
    }
}

std::pair<rt::Sender<EngineNotice>, std::optional<rt::Receiver<EngineNotice>>> notice_channel() {
    auto [tx, rx] = rt::channel<EngineNotice>(dg::kNoticeCapacity);
    return {std::move(tx), std::optional<rt::Receiver<EngineNotice>>(std::move(rx))};
}

class DirectRecognition final : public Recognition {
  public:
    DirectRecognition(std::unique_ptr<dg::FluxStt> stt, rt::Executor ex) : stt_(std::move(stt)) {
        auto [tx, rx] = notice_channel();
        notices_ = std::move(rx);
        rt::spawn(std::move(ex), relay_notices(stt_->take_notices(), std::move(tx), EngineSide::Stt));
    }
    ~DirectRecognition() override { stt_->close(); }
    EngineResult send_audio(std::span<const std::int16_t> samples) override {
        return stt_->send_audio(samples);
    }
    EngineResult force_end_turn() override { return stt_->force_end_turn(); }
    EngineResult configure(TurnTuning tuning) override { return stt_->configure(std::move(tuning)); }
    rt::Receiver<conv::engine::SttEvent> take_events() override { return stt_->take_events(); }
    rt::Receiver<EngineNotice> take_notices() override { return dg::take_once(notices_); }
    void stop() override { stt_->close(); }

  private:
    std::unique_ptr<dg::FluxStt> stt_;
    std::optional<rt::Receiver<EngineNotice>> notices_;
};

class DirectSynthesis final : public Synthesis {
  public:
    DirectSynthesis(std::unique_ptr<dg::TtsEngine> engine, rt::Executor ex) : engine_(std::move(engine)) {
        auto [tx, rx] = notice_channel();
        notices_ = std::move(rx);
        rt::spawn(std::move(ex), relay_notices(engine_->take_notices(), std::move(tx), EngineSide::Tts));
    }
    ~DirectSynthesis() override { engine_->close(); }
    EngineResult begin_utterance(std::uint32_t utt, std::string_view voice, float speed) override {
        return engine_->begin(utt, voice, speed);
    }
    EngineResult push_text(std::uint32_t utt, std::string_view text) override {
        return engine_->push_text(utt, text);
    }
    EngineResult end_utterance(std::uint32_t utt) override { return engine_->end(utt); }
    EngineResult cancel(std::uint32_t utt) override { return engine_->cancel(utt); }
    rt::Receiver<SynthEvent> take_events() override { return engine_->take_events(); }
    rt::Receiver<EngineNotice> take_notices() override { return dg::take_once(notices_); }
    void stop() override { engine_->close(); }

  private:
    std::unique_ptr<dg::TtsEngine> engine_;
    std::optional<rt::Receiver<EngineNotice>> notices_;
};

class X11Ptt final : public PttSource {
  public:
    explicit X11Ptt(input::ptt::PttHook hook) : hook_(std::move(hook)) {}
    rt::Receiver<types::PttEvent>& events() override { return hook_.events(); }
    rt::Receiver<input::ptt::KeyRecordOutcome> record_key() override { return hook_.record_key(); }

  private:
    input::ptt::PttHook hook_;
};

}  // namespace

std::string_view side_name(EngineSide s) noexcept {
    return s == EngineSide::Stt ? "Stt" : "Tts";
}

SpeechFactory direct_speech(rt::Runtime& runtime, rt::Clock& clock, dg::ConnectOptions connect) {
    SpeechFactory f;
    f.recognition = [&runtime, &clock, connect](SpeechSetup const& s) -> std::unique_ptr<Recognition> {
        auto cfg = dg::FluxSttConfig::from_settings(s.endpoint, s.settings, s.keyterms, clock.now());
        auto stt = dg::FluxStt::spawn(std::move(cfg), dg::FluxSttDeps{runtime.executor(), &clock, connect});
        return std::make_unique<DirectRecognition>(std::move(stt), runtime.make_strand());
    };
    f.synthesis = [&runtime, &clock, connect](SpeechSetup const& s) -> std::unique_ptr<Synthesis> {
        auto cfgs = dg::TtsEngineConfigs::from_settings(s.endpoint, s.settings, s.output_rate, s.clock);
        dg::EngineSite site{runtime.make_strand(), &clock, connect};
        std::unique_ptr<dg::TtsEngine> engine = cfgs.selected == types::settings::TtsEngineChoice::Aura2
                                                    ? dg::AuraTts::spawn(site, std::move(cfgs.aura))
                                                    : dg::FluxTts::spawn(site, std::move(cfgs.flux));
        return std::make_unique<DirectSynthesis>(std::move(engine), runtime.make_strand());
    };
    return f;
}

VoiceParts real_parts(RealPartsOptions options) {
    rt::Runtime& runtime = *options.runtime;
    rt::Clock& clock = options.clock ? *options.clock : runtime.clock();
    VoiceParts p;
    p.audio = [&clock, server = options.pulse_server](
                  AudioConfig cfg) -> std::expected<std::unique_ptr<AudioEngine>, EngineError> {
        au::PulseOptions po;
        po.server = server;
        auto sys = au::AudioSystem::start(
            std::move(cfg), au::EngineParts{au::make_pulse_backend(po), &clock, au::dsp::runner(), {}});
        if (!sys) return std::unexpected(sys.error());
        return std::make_unique<PulseEngine>(std::move(*sys));
    };
    p.speech = direct_speech(runtime, clock);
    p.hook = [display = options.display](input::ptt::HookConfig cfg) -> std::unique_ptr<PttSource> {
        if (display) cfg.display = display;
        auto hook = input::ptt::start(std::move(cfg));
        auto st = hook.status();
        if (st.kind == input::ptt::HookStatus::Kind::Failed)
            lg().warn("push-to-talk hook unavailable", log::kv("reason", st.reason));
        return std::make_unique<X11Ptt>(std::move(hook));
    };
    return p;
}

}  // namespace mrm::desktop::voice
