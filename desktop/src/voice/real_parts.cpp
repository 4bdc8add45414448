// The supervisor's parts on this machine: the audio engine on the libpulse backend, the
// speech-to-text and synthesis failover tasks over the Deepgram clients, and the X11 push-to-talk
// hook.
#include <mrm/desktop/voice/parts.hpp>
#include <mrm/log/log.hpp>
#include <mrm/voice/audio/dsp.hpp>
#include <mrm/voice/audio/pulse.hpp>
#include <mrm/voice/audio/system.hpp>
#include <mrm/voice/speech/failover/stt.hpp>
#include <mrm/voice/speech/failover/tts.hpp>
#include <mrm/voice/speech/flux_stt.hpp>
#include <mrm/voice/speech/health.hpp>
#include <mrm/voice/speech/notice.hpp>
#include <mrm/voice/speech/tts/flux_tts.hpp>

#include <utility>

namespace mrm::desktop::voice {
namespace {

namespace dg = mrm::voice::speech;
namespace au = mrm::voice::audio;

// Adapts the concrete audio, speech and key-hook objects to the interfaces the supervisor drives,
// and packs their construction into factories that start nothing until they are called. A speech
// factory builds a provider, gives it to a failover task and wraps the returned handle. The
// wrapper's constructor takes the handle's notices at once and has a spawned relay translate them
// through `from_failover` on their way to the supervisor. The factories keep references to the
// runtime and the clock, so both must outlive the returned parts.
log::Logger const& lg() {
    static log::Logger const l("murmel_lib::voice");
    return l;
}

class PulseEngine final : public AudioEngine {
  public:
    explicit PulseEngine(au::AudioSystem sys) : sys_(std::move(sys)) {}
    EngineResult send(AudioCommand command) override { return sys_.send(std::move(command)); }
    std::optional<AudioEvent> try_next_event() override { return sys_.try_next_event(); }
    void attach(rt::Doorbell const& bell) override { sys_.attach(bell); }
    [[nodiscard]] std::uint32_t output_rate() const override { return sys_.status().output_rate; }
    // The two levels are separate relaxed loads, so they may belong to slightly different moments.
    // That is enough for a meter, but no other data may be ordered by them.
    [[nodiscard]] AudioLevels levels() const override {
        auto const& h = sys_.handle();
        return {h.dsp()->level.load(std::memory_order_relaxed),
                h.playback()->level.load(std::memory_order_relaxed), h.playback()->utterance_played_ms()};
    }
    // The closure holds a handle of its own instead of `this`, so synthesis can still ask for the
    // time after the supervisor has dropped this object.
    [[nodiscard]] dg::PlaybackClock playback_clock() const override {
        return dg::PlaybackClock{[h = sys_.handle()] { return h.playback()->clock_ms(); }};
    }

  private:
    au::AudioSystem sys_;
};

// A failover notice becomes one the windows take; the others are not passed on.
rt::Task<void> relay_notices(rt::Receiver<dg::failover::EngineNotice> in, rt::Sender<EngineNotice> out) {
    for (;;) {
        // An empty result means the failover side has closed its channel. Returning then ends the
        // coroutine, and `out` goes with it.
        auto n = co_await in.async_recv();
        if (!n) co_return;
        // Logged before the translation, because `from_failover` has no case for a health change:
        // it becomes `Other` and goes no further than this log line.
        if (auto* h = std::get_if<dg::failover::engine_notice::HealthStateChanged>(&*n))
            lg().info("speech service health",
                      log::kv("side", h->side == dg::failover::SpeechSide::Stt ? "Stt" : "Tts"),
                      log::kv("state", dg::health_state_name(h->state)));
        EngineNotice m = from_failover(*n);
        // Does not wait for room: when the channel is full this notice is lost, and the relay goes
        // on emptying its input.
        if (!std::holds_alternative<notice::Other>(m)) (void)out.try_send(std::move(m));
    }
}

// Returns the reading end at once. The relay takes its two channel ends by value, so they live in
// its coroutine and not in this call.
rt::Receiver<EngineNotice> relayed(rt::Receiver<dg::failover::EngineNotice> in, rt::Executor ex) {
    auto [tx, rx] = rt::channel<EngineNotice>(dg::failover::kEngineNoticeSlots);
    rt::spawn(std::move(ex), relay_notices(std::move(in), std::move(tx)));
    // `rx` is a structured binding, which a return statement does not move by itself, so the move
    // must be written out.
    return std::move(rx);
}

class FailoverRecognition final : public Recognition {
  public:
    // `notices_` is initialised through the member `stt_`, as the parameter has been moved from by
    // then. `stt_` must therefore stay declared before `notices_`.
    FailoverRecognition(std::unique_ptr<dg::failover::SttHandle> stt, rt::Executor ex)
        : stt_(std::move(stt)), notices_(relayed(stt_->take_notices(), std::move(ex))) {}
    EngineResult send_audio(std::span<const std::int16_t> samples) override {
        return stt_->send_audio(samples);
    }
    EngineResult force_end_turn() override { return stt_->force_end_turn(); }
    EngineResult configure(TurnTuning tuning) override { return stt_->configure(std::move(tuning)); }
    EngineResult set_api_key(net::SecretString key) override { return stt_->set_api_key(std::move(key)); }
    rt::Receiver<conv::engine::SttEvent> take_events() override { return stt_->take_events(); }
    // Gives out the relayed receiver; the handle's own was already taken in the constructor.
    rt::Receiver<EngineNotice> take_notices() override { return dg::take_once(notices_); }
    void stop() override { stt_->close(); }

  private:
    std::unique_ptr<dg::failover::SttHandle> stt_;  // its end stops the task
    std::optional<rt::Receiver<EngineNotice>> notices_;
};

class FailoverSynthesis final : public Synthesis {
  public:
    // The same order rule as in `FailoverRecognition`: `tts_` has to be declared before
    // `notices_`.
    FailoverSynthesis(std::unique_ptr<dg::failover::TtsHandle> tts, rt::Executor ex)
        : tts_(std::move(tts)), notices_(relayed(tts_->take_notices(), std::move(ex))) {}
    EngineResult begin_utterance(std::uint32_t utt, std::string_view voice, float speed) override {
        return tts_->begin_utterance(utt, voice, speed);
    }
    EngineResult push_text(std::uint32_t utt, std::string_view text) override {
        return tts_->push_text(utt, text);
    }
    EngineResult end_utterance(std::uint32_t utt) override { return tts_->end_utterance(utt); }
    EngineResult cancel(std::uint32_t utt) override { return tts_->cancel(utt); }
    EngineResult set_api_key(net::SecretString key) override { return tts_->set_api_key(std::move(key)); }
    // The supervisor calls this between lines, when it has no utterance under way in synthesis.
    EngineResult set_engine(types::settings::TtsEngineChoice engine) override {
        return tts_->set_engine(engine);
    }
    rt::Receiver<SynthEvent> take_events() override { return tts_->take_events(); }
    rt::Receiver<EngineNotice> take_notices() override { return dg::take_once(notices_); }
    void stop() override { tts_->close(); }

  private:
    std::unique_ptr<dg::failover::TtsHandle> tts_;
    std::optional<rt::Receiver<EngineNotice>> notices_;
};

class X11Ptt final : public PttSource {
  public:
    explicit X11Ptt(input::ptt::PttHook hook) : hook_(std::move(hook)) {}
    // Lends a reference where the speech parts hand their receivers over, so a caller that
    // replaces the hook must ask again and attach its doorbell again.
    rt::Receiver<types::PttEvent>& events() override { return hook_.events(); }
    rt::Receiver<input::ptt::KeyRecordOutcome> record_key() override { return hook_.record_key(); }

  private:
    input::ptt::PttHook hook_;
};

}  // namespace

std::string_view side_name(EngineSide s) noexcept {
    return s == EngineSide::Stt ? "Stt" : "Tts";
}

// Tries the known alternatives in turn. One added to the failover's notices without a case here
// still compiles, but ends as `Other`, which the relay drops.
EngineNotice from_failover(dg::failover::EngineNotice const& n) {
    namespace en = dg::failover::engine_notice;
    auto side = [](dg::failover::SpeechSide s) {
        return s == dg::failover::SpeechSide::Stt ? EngineSide::Stt : EngineSide::Tts;
    };
    if (auto* s = std::get_if<en::Switched>(&n)) {
        // 255 means that no engine is left on this side: an engine of value 1 passes as 1, an
        // empty one as 255. The supervisor compares with 255 before it says a new key was
        // accepted.
        const std::uint8_t engine = s->engine ? static_cast<std::uint8_t>(*s->engine) : 255;
        return notice::EngineSwitched{engine, side(s->side), s->message};
    }
    if (auto* f = std::get_if<en::FatalFailure>(&n)) return notice::EngineFailed{f->kind, side(f->side)};
    if (auto* c = std::get_if<en::FatalCleared>(&n)) return notice::FailureCleared{side(c->side)};
    if (auto* a = std::get_if<en::Announce>(&n)) return notice::FailoverMessage{a->text, side(a->side)};
    if (auto* d = std::get_if<en::Degraded>(&n)) return notice::Degraded{side(d->side), d->on, d->limited};
    return notice::Other{};
}

SpeechFactory failover_speech(rt::Runtime& runtime, rt::Clock& clock, dg::ConnectOptions connect,
                              std::optional<dg::FailoverPolicy> policy) {
    SpeechFactory f;
    // `connect` and `policy` are copied into the closure because they are parameters that end with
    // this call.
    f.recognition = [&runtime, &clock, connect,
                     policy](SpeechSetup const& s) -> std::unique_ptr<Recognition> {
        auto cfg = dg::FluxSttConfig::from_settings(s.endpoint, s.settings, s.keyterms, s.origin);
        auto provider = std::make_unique<dg::failover::FluxSttProvider>(
            std::move(cfg), dg::FluxSttDeps{runtime.executor(), &clock, connect});
        auto cfg_stt = dg::SttFailoverConfig::from_settings(s.settings, s.keyterms, {}, {});
        // Comes after `from_settings`, so a given policy replaces the one derived from the
        // settings; without one, that stays.
        if (policy) cfg_stt.policy = *policy;
        auto stt = dg::failover::SttFailover::spawn(std::move(provider), std::move(cfg_stt),
                                                    dg::failover::FailoverSite{runtime.executor(), &clock});
        return std::make_unique<FailoverRecognition>(std::move(stt), runtime.make_strand());
    };
    f.synthesis = [&runtime, &clock, connect, policy](SpeechSetup const& s) -> std::unique_ptr<Synthesis> {
        // The output rate and playback clock come from an audio engine that already runs, so the
        // caller must start audio before it asks for synthesis.
        auto cfgs = dg::TtsEngineConfigs::from_settings(s.endpoint, s.settings, s.output_rate, s.clock);
        auto provider = std::make_unique<dg::failover::CloudTtsProvider>(
            std::move(cfgs), dg::tts::EngineSite{runtime.make_strand(), &clock, connect});
        auto cfg_tts = dg::TtsFailoverConfig::from_settings(s.settings, {}, {});
        if (policy) cfg_tts.policy = *policy;
        auto tts = dg::failover::TtsFailover::spawn(std::move(provider), std::move(cfg_tts),
                                                    dg::failover::FailoverSite{runtime.executor(), &clock});
        return std::make_unique<FailoverSynthesis>(std::move(tts), runtime.make_strand());
    };
    return f;
}

// `options.runtime` must be set, as it is dereferenced unchecked. The clock may be null: the
// runtime's own is used then, and the one chosen serves audio, recognition and synthesis alike.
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
        // A failed start goes back as the error value, whose text the supervisor shows to the
        // user.
        if (!sys) return std::unexpected(sys.error());
        return std::make_unique<PulseEngine>(std::move(*sys));
    };
    p.speech = failover_speech(runtime, clock, {}, options.failover_policy);
    // A hook that failed to start is logged and still returned, so the caller gets an object, not
    // null, even when no key can be watched.
    p.hook = [display = options.display](input::ptt::HookConfig cfg) -> std::unique_ptr<PttSource> {
        if (display) cfg.display = display;
        auto hook = input::ptt::start(std::move(cfg));
        // Read before the hook is moved into its wrapper below.
        auto st = hook.status();
        if (st.kind == input::ptt::HookStatus::Kind::Failed)
            lg().warn("push-to-talk hook unavailable", log::kv("reason", st.reason));
        return std::make_unique<X11Ptt>(std::move(hook));
    };
    return p;
}

}  // namespace mrm::desktop::voice
