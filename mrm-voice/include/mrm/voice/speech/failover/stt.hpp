#pragma once
// The speech-to-text failover: one task per voice pipeline that owns the choice of recognizer.
// It starts the cloud recognizer (or, by preference or after a failure, the on-device one; there
// is none in this system, so that is typing-only mode), feeds it audio and turn commands, relays
// its events in order, turns its connection reports into health events, re-probes the cloud
// while it is given up, and returns to it with "Deepgram is back" once no turn is open.
//
//   namespace fo = mrm::voice::speech::failover;
//   auto stt = fo::SttFailover::spawn(std::make_unique<fo::FluxSttProvider>(cfg, deps), fcfg,
//                                     fo::FailoverSite::of(rt));
//   auto events = stt->take_events();    // SttEvent, 256 slots, sent with waiting
//   auto notices = stt->take_notices();  // EngineNotice, 64 slots, never waited on
//   stt->send_audio(frame);              // never waits; Full while 8 or fewer of 72 slots are free
//   stt->set_api_key(key);  stt.reset(); // destroying the handle stops the task
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include <mrm/net/secret.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/watch.hpp>
#include <mrm/voice/speech/config.hpp>
#include <mrm/voice/speech/endpoint.hpp>
#include <mrm/voice/speech/engine_handle.hpp>
#include <mrm/voice/speech/failover/notice.hpp>
#include <mrm/voice/speech/flux_stt.hpp>
#include <mrm/voice/speech/probe.hpp>
#include <mrm/voice/speech/stt_engine.hpp>

namespace mrm::voice::speech::failover {

inline constexpr std::size_t kSttCommandSlots = 72;
inline constexpr std::size_t kSttAudioReserve = 8;  // audio refused while this many or fewer are free
inline constexpr std::size_t kSttFailoverEventSlots = 256;
inline constexpr std::chrono::milliseconds kSttReturnTicker{200};

inline constexpr std::string_view kLostTurnLine = "I lost you for a second — say that again?";
// The same loss when no engine takes over: nothing can hear it said again.
inline constexpr std::string_view kLostTurnTypeLine =
    "I lost that, and voice is off for now — please type it instead.";
// A frame this loud, sent while the recognizer had no socket, is taken for speech not yet heard.
inline constexpr std::int16_t kUnheardVoicePeak = 1000;

namespace stt_cmd {
struct Audio {
    std::vector<std::int16_t> samples;
};
struct ForceEndTurn {};
struct Configure {
    TurnTuning tuning;
};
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
}  // namespace stt_cmd

struct SttCommand
    : std::variant<stt_cmd::Audio, stt_cmd::ForceEndTurn, stt_cmd::Configure, stt_cmd::SetPreference,
                   stt_cmd::SetApiKey, stt_cmd::SetEndpoint, stt_cmd::RetryNow> {
    using variant::variant;
};

// The factory of recognizers the task owns.
class SttProvider {
  public:
    virtual ~SttProvider() = default;
    // A new cloud recognizer for the current configuration, or none.
    virtual std::unique_ptr<SttEngine> start() = 0;
    // An on-device recognizer, or none (always none in this system: typing-only mode).
    virtual std::unique_ptr<SttEngine> make_local() { return nullptr; }
    virtual void warm_local() {}
    // One probe of the current endpoint with the current key, good once it has lasted `hold`.
    virtual ProbeTask probe(ProbeHold hold) = 0;
    // The old key is zeroed as it is released.
    virtual void set_api_key(net::SecretString key) = 0;
    virtual void set_endpoint(const DeepgramEndpoint& endpoint) = 0;
};

// The provider of this system: Flux clients from a copy of its configuration.
class FluxSttProvider final : public SttProvider {
  public:
    FluxSttProvider(FluxSttConfig config, FluxSttDeps deps)
        : config_(std::move(config)), deps_(std::move(deps)) {}
    std::unique_ptr<SttEngine> start() override;
    ProbeTask probe(ProbeHold hold) override;
    void set_api_key(net::SecretString key) override;
    void set_endpoint(const DeepgramEndpoint& endpoint) override;
    [[nodiscard]] const FluxSttConfig& config() const noexcept { return config_; }

  private:
    FluxSttConfig config_;
    FluxSttDeps deps_;
};

// What the voice supervisor holds. Every operation returns at once: Ok, or Closed when the task is
// gone (or the handle closed), or QueueFull.
class SttHandle {
  public:
    SttHandle(const SttHandle&) = delete;
    SttHandle& operator=(const SttHandle&) = delete;
    // Raises the shutdown signal (the task ends at its next pass; queued commands are discarded).
    ~SttHandle();

    // One frame of 16 kHz mono samples, copied; refused (QueueFull) before copying while 8 or
    // fewer command slots are free, so control commands always find room.
    EngineResult send_audio(std::span<const std::int16_t> samples);
    EngineResult force_end_turn();
    EngineResult configure(TurnTuning tuning);
    EngineResult set_preference(EngineMode mode);
    EngineResult set_api_key(net::SecretString key);
    EngineResult set_endpoint(DeepgramEndpoint endpoint);
    EngineResult retry_now();
    // Once each; a second call gets a receiver whose stream has already ended.
    rt::Receiver<SttEvent> take_events();
    rt::Receiver<EngineNotice> take_notices();
    // Stops the task now (the destructor does the same).
    void close();

  private:
    friend struct SttFailover;
    SttHandle() = default;
    EngineResult queue(SttCommand c);
    rt::Sender<SttCommand> commands_;
    rt::WatchSender<bool> shutdown_;
    std::optional<rt::Receiver<SttEvent>> events_;
    std::optional<rt::Receiver<EngineNotice>> notices_;
    bool closed_ = false;
};

struct SttFailover {
    // Creates the channels and starts the task; performs no I/O itself.
    static std::unique_ptr<SttHandle> spawn(std::unique_ptr<SttProvider> provider, SttFailoverConfig config,
                                            FailoverSite site);
};

}  // namespace mrm::voice::speech::failover
