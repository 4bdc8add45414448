#pragma once
// The synthesis failover: one task per voice pipeline that owns the choice of synthesis engine
// (the selected cloud engine, or an on-device one; there is none in this system). It routes the
// supervisor's utterances to the engine, relays audio and progress back in order, and keeps what
// each utterance in flight needs to move it: when an engine fails a line, the part not yet heard
// is estimated and synthesised again (at most twice per line), so the supervisor sees more audio
// for the same utterance rather than an error. It shares the health machine and the notices of
// the speech-to-text failover, with side Tts.
//
//   namespace fo = mrm::voice::speech::failover;
//   auto tts = fo::TtsFailover::spawn(std::make_unique<fo::CloudTtsProvider>(configs, site), fcfg,
//                                     fo::FailoverSite::of(rt));
//   auto events = tts->take_events();   // TtsEvent, 4096 slots, sent with waiting
//   tts->begin_utterance(7, voice, 1.0f); tts->push_text(7, "Hello."); tts->end_utterance(7);
//   tts->cancel(7);                      // exactly one Interrupted; late audio of the line is dropped
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <mrm/net/secret.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/watch.hpp>
#include <mrm/voice/speech/config.hpp>
#include <mrm/voice/speech/endpoint.hpp>
#include <mrm/voice/speech/failover/notice.hpp>
#include <mrm/voice/speech/probe.hpp>
#include <mrm/voice/speech/tts/engine.hpp>
#include <mrm/voice/speech/tts/flux_tts.hpp>

namespace mrm::voice::speech::failover {

inline constexpr std::size_t kTtsFailoverEventSlots = 4096;
// Moves of one line to another engine after engine errors (a fail-over moves every line once more).
inline constexpr std::uint8_t kMaxResyntheses = 2;
// A line the cloud refused before any of it sounded is asked again only after this, doubled for its
// second move, so a refusal (a rate limit above all) is not asked again back to back.
inline constexpr std::chrono::seconds kCloudRetryDelay{1};
// A refused or lost cloud still in use is connected again on its own, first after this, doubling up
// to `kRedialDelayMax`, so the trouble banner's "Still trying" is true.
inline constexpr std::chrono::seconds kRedialDelay{2};
inline constexpr std::chrono::seconds kRedialDelayMax{30};
// A cancelled line waits this long at most for its engine's last event before it is forgotten.
inline constexpr std::chrono::seconds kCancelDrainMax{15};
inline constexpr std::string_view kNoVoiceEngine = "no voice engine available";
// The end of a line its engine neither started nor finished in time (`TtsFailoverConfig::line_grace`).
inline constexpr std::string_view kLineUnanswered = "the voice did not answer in time";

namespace tts_cmd {
struct Begin {
    std::string voice;
    tts::Utt utt = 0;
    float speed = 1.0f;
};
struct Text {
    std::string text;
    tts::Utt utt = 0;
};
struct End {
    tts::Utt utt = 0;
};
struct Cancel {
    tts::Utt utt = 0;
};
struct StopAll {};
struct SetPreference {
    EngineMode mode = EngineMode::Auto;
};
struct SetApiKey {
    net::SecretString key;
};
struct SetEndpoint {  // only its two bases are used; the key changes through SetApiKey
    DeepgramEndpoint endpoint;
};
struct RetryNow {};
struct SetEngine {  // the cloud engine chosen in the settings, for the lines begun from now on
    TtsEngineChoice engine = TtsEngineChoice::Flux;
};
}  // namespace tts_cmd

struct TtsCommand : std::variant<tts_cmd::Begin, tts_cmd::Text, tts_cmd::End, tts_cmd::Cancel,
                                 tts_cmd::StopAll, tts_cmd::SetPreference, tts_cmd::SetApiKey,
                                 tts_cmd::SetEndpoint, tts_cmd::RetryNow, tts_cmd::SetEngine> {
    using variant::variant;
};

class TtsProvider {
  public:
    virtual ~TtsProvider() = default;
    // The selected cloud engine, or none.
    virtual std::unique_ptr<tts::TtsEngine> start() = 0;
    // An on-device engine, or none (always none in this system).
    virtual std::unique_ptr<tts::TtsEngine> make_local() { return nullptr; }
    virtual std::string local_voice() const { return {}; }
    virtual void warm_local() {}
    virtual ProbeTask probe(ProbeHold hold) = 0;
    // Every copy of the old key the provider holds is zeroed as it is released.
    virtual void set_api_key(net::SecretString key) = 0;
    virtual void set_endpoint(const DeepgramEndpoint& endpoint) = 0;
    // The cloud engine `start` and `probe` use from now on; false when it was that one already.
    virtual bool set_engine(TtsEngineChoice) { return false; }
};

// The provider of this system: Flux or Aura (as selected) from copies of both configurations.
class CloudTtsProvider final : public TtsProvider {
  public:
    CloudTtsProvider(TtsEngineConfigs configs, tts::EngineSite site)
        : configs_(std::move(configs)), site_(std::move(site)) {}
    std::unique_ptr<tts::TtsEngine> start() override;
    std::string local_voice() const override { return configs_.offline_voice; }
    ProbeTask probe(ProbeHold hold) override;
    void set_api_key(net::SecretString key) override;
    void set_endpoint(const DeepgramEndpoint& endpoint) override;
    bool set_engine(TtsEngineChoice engine) override;
    [[nodiscard]] const TtsEngineConfigs& configs() const noexcept { return configs_; }

  private:
    TtsEngineConfigs configs_;
    tts::EngineSite site_;
};

// What the voice supervisor holds. Every operation returns at once: Ok, or Closed when the task is
// gone (or the handle closed). Commands travel on an unbounded queue: the supervisor never waits.
class TtsHandle {
  public:
    TtsHandle(const TtsHandle&) = delete;
    TtsHandle& operator=(const TtsHandle&) = delete;
    ~TtsHandle();

    EngineResult begin_utterance(tts::Utt utt, std::string_view voice, float speed);
    EngineResult push_text(tts::Utt utt, std::string_view text);
    EngineResult end_utterance(tts::Utt utt);
    // After the audio engine has dropped the line: one Interrupted {no text, played 0} comes back.
    EngineResult cancel(tts::Utt utt);
    EngineResult stop_all();
    EngineResult set_preference(EngineMode mode);
    EngineResult set_api_key(net::SecretString key);
    EngineResult set_endpoint(DeepgramEndpoint endpoint);
    EngineResult retry_now();
    // Another cloud engine: the running one is replaced at once when it holds no line, else as
    // soon as its lines have ended, so no line being spoken is dropped.
    EngineResult set_engine(TtsEngineChoice engine);
    rt::Receiver<tts::TtsEvent> take_events();
    rt::Receiver<EngineNotice> take_notices();
    void close();

  private:
    friend struct TtsFailover;
    TtsHandle() = default;
    EngineResult queue(TtsCommand c);
    rt::Sender<TtsCommand> commands_;
    rt::WatchSender<bool> shutdown_;
    std::optional<rt::Receiver<tts::TtsEvent>> events_;
    std::optional<rt::Receiver<EngineNotice>> notices_;
    bool closed_ = false;
};

struct TtsFailover {
    static std::unique_ptr<TtsHandle> spawn(std::unique_ptr<TtsProvider> provider, TtsFailoverConfig config,
                                            FailoverSite site);
};

// The pieces still to be spoken after `audio_ms` of audio at `speed` (14 characters a second at
// 1.0; the speed clamped to 0.5..1.5): the piece being spoken and every later one.
std::vector<std::string> estimate_spoken(std::span<const std::string> pieces, std::uint64_t audio_ms,
                                         float speed);

}  // namespace mrm::voice::speech::failover
