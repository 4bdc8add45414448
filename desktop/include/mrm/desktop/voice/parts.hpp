// What the voice supervisor drives, each behind a small interface of its own so the supervisor
// can be run against fakes: the audio engine, recognition, synthesis and the push-to-talk hook.
//
// Recognition and synthesis are the operations the supervisor needs of the speech-to-text and
// synthesis failover tasks (`failover_speech()` in the program); their notices arrive here already
// reduced to the three kinds the windows show.
#pragma once

#include <mrm/conv/engine/inputs.hpp>
#include <mrm/input/ptt/hook.hpp>
#include <mrm/input/ptt/keys.hpp>
#include <mrm/net/secret.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/rt/doorbell.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/types/settings/settings.hpp>
#include <mrm/voice/audio/error.hpp>
#include <mrm/voice/audio/types.hpp>
#include <mrm/voice/speech/config.hpp>
#include <mrm/voice/speech/endpoint.hpp>
#include <mrm/voice/speech/failover/notice.hpp>
#include <mrm/voice/speech/tts/engine.hpp>
#include <mrm/voice/speech/tuning.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mrm::desktop::voice {

using ::mrm::voice::audio::AudioCommand;
using ::mrm::voice::audio::AudioConfig;
using ::mrm::voice::audio::AudioEvent;
using ::mrm::voice::audio::EngineError;
using ::mrm::voice::speech::TurnTuning;
using types::settings::Settings;
using EngineResult = std::expected<void, EngineError>;
using SynthEvent = ::mrm::voice::speech::tts::TtsEvent;

// ---- the audio engine ----

// What a hot frame and the synthesis clock read of a running engine.
struct AudioLevels {
    float mic = 0;  // 0..1 of the last processed microphone frame
    float tts = 0;  // output RMS amplitude (full scale 1.0)
    std::uint32_t utterance_played_ms = 0;
};

class AudioEngine {
  public:
    virtual ~AudioEngine() = default;
    // Never blocks; Closed once the engine's control thread has ended.
    virtual EngineResult send(AudioCommand command) = 0;
    // One pending event without waiting, or none.
    virtual std::optional<AudioEvent> try_next_event() = 0;
    // Each event queued from now on (and any already pending) rings `bell`, so the supervisor
    // waits for its events instead of polling for them.
    virtual void attach(rt::Doorbell const& bell) = 0;
    // The output device's sample rate (0 while no output runs).
    [[nodiscard]] virtual std::uint32_t output_rate() const = 0;
    [[nodiscard]] virtual AudioLevels levels() const = 0;
    // Milliseconds the player has played; each copy keeps the engine alive.
    [[nodiscard]] virtual ::mrm::voice::speech::PlaybackClock playback_clock() const = 0;
};
using AudioStarter = std::function<std::expected<std::unique_ptr<AudioEngine>, EngineError>(AudioConfig)>;

// ---- recognition and synthesis (the failover tasks' side) ----

enum class EngineSide : std::uint8_t { Stt = 0, Tts = 1 };
// "Stt", "Tts"
std::string_view side_name(EngineSide s) noexcept;

// A report of the speech side for the user: only these reach the windows.
namespace notice {
struct EngineSwitched {  // another engine took over (255: none, typing only)
    std::uint8_t engine = 255;
    EngineSide side = EngineSide::Stt;
    std::string message;
    friend bool operator==(const EngineSwitched&, const EngineSwitched&) = default;
};
struct EngineFailed {
    conv::engine::FailureKind kind = conv::engine::FailureKind::Network;
    EngineSide side = EngineSide::Stt;
    friend bool operator==(const EngineFailed&, const EngineFailed&) = default;
};
struct FailoverMessage {
    std::string text;
    EngineSide side = EngineSide::Stt;
    friend bool operator==(const FailoverMessage&, const FailoverMessage&) = default;
};
struct FailureCleared {  // a new key was saved: the refused key's or the credit's failure is over
    EngineSide side = EngineSide::Stt;
    friend bool operator==(const FailureCleared&, const FailureCleared&) = default;
};
struct Other {
    friend bool operator==(const Other&, const Other&) = default;
};
struct Degraded {  // the side is in trouble (shown as a banner while it lasts), or no longer
    EngineSide side = EngineSide::Stt;
    bool on = false;
    bool limited = false;  // the latest failure was a rate limit: the service answers, refuses this key
    friend bool operator==(const Degraded&, const Degraded&) = default;
};
}  // namespace notice
struct EngineNotice : std::variant<notice::Other, notice::EngineSwitched, notice::EngineFailed,
                                   notice::FailoverMessage, notice::Degraded, notice::FailureCleared> {
    using variant::variant;
};
// A failover task's notice as the windows take it: a switch (no engine: 255), a fatal failure
// (a refused key, no credit) and its end, an announcement and the degraded flag; the health state
// is Other.
EngineNotice from_failover(::mrm::voice::speech::failover::EngineNotice const& n);

class Recognition {
  public:
    virtual ~Recognition() = default;
    // Queues one frame (copied); refused while the queue keeps its last slots for control.
    virtual EngineResult send_audio(std::span<const std::int16_t> samples) = 0;
    virtual EngineResult force_end_turn() = 0;
    virtual EngineResult configure(TurnTuning tuning) = 0;
    // A new Deepgram key for the running sessions (a rejected key's failure is cleared, the
    // service probed or reconnected with it); the old copies are zeroed.
    virtual EngineResult set_api_key(net::SecretString key) = 0;
    // Handed out once; later calls give an ended stream.
    virtual rt::Receiver<conv::engine::SttEvent> take_events() = 0;
    virtual rt::Receiver<EngineNotice> take_notices() = 0;
    // The stop signal: the task ends and closes its sockets.
    virtual void stop() = 0;
};

class Synthesis {
  public:
    virtual ~Synthesis() = default;
    // Each fails only when the synthesis task is gone.
    virtual EngineResult begin_utterance(std::uint32_t utt, std::string_view voice, float speed) = 0;
    virtual EngineResult push_text(std::uint32_t utt, std::string_view text) = 0;
    virtual EngineResult end_utterance(std::uint32_t utt) = 0;
    virtual EngineResult cancel(std::uint32_t utt) = 0;
    // As for recognition; lines being spoken end first, then the cloud restarts with the key.
    virtual EngineResult set_api_key(net::SecretString key) = 0;
    // The cloud engine for the lines begun from now on; a line being spoken ends on its engine.
    virtual EngineResult set_engine(types::settings::TtsEngineChoice engine) = 0;
    virtual rt::Receiver<SynthEvent> take_events() = 0;
    virtual rt::Receiver<EngineNotice> take_notices() = 0;
    virtual void stop() = 0;
};

// What recognition and synthesis are started with.
struct SpeechSetup {
    ::mrm::voice::speech::DeepgramEndpoint endpoint;
    Settings settings;
    std::vector<std::string> keyterms;
    std::uint32_t output_rate = ::mrm::voice::speech::kMinOutputRate;  // already at least 48000
    ::mrm::voice::speech::PlaybackClock clock;
    rt::SteadyTime origin{};  // the recognizer's millisecond times (a turn's start) count from here
};

struct SpeechFactory {
    std::function<std::unique_ptr<Recognition>(SpeechSetup const&)> recognition;
    std::function<std::unique_ptr<Synthesis>(SpeechSetup const&)> synthesis;
};

// ---- the push-to-talk hook ----

class PttSource {
  public:
    virtual ~PttSource() = default;
    // Down, Up, Cancelled; closes when the hook thread ends.
    virtual rt::Receiver<types::PttEvent>& events() = 0;
    // Exactly one outcome arrives on the returned channel.
    virtual rt::Receiver<input::ptt::KeyRecordOutcome> record_key() = 0;
};
// None when the hooks are switched off (MURMEL_NO_HOOKS) or cannot start.
using HookStarter = std::function<std::unique_ptr<PttSource>(input::ptt::HookConfig)>;

// ---- everything together ----

struct VoiceParts {
    AudioStarter audio;
    SpeechFactory speech;
    HookStarter hook;
    // Where the endpoint points; none: the settings' region (a test's fake service otherwise).
    std::function<std::expected<::mrm::voice::speech::DeepgramEndpoint, std::string>(Settings const&,
                                                                                     net::SecretString)>
        endpoint;
};

struct RealPartsOptions {
    rt::Runtime* runtime = nullptr;
    rt::Clock* clock = nullptr;                 // none: the runtime's
    std::optional<std::string> pulse_server{};  // none: the default sound server
    std::optional<std::string> display{};       // none: $DISPLAY
    // Tests: the speech fail-over's policy (its return times in seconds, not minutes); none: the product's.
    std::optional<::mrm::voice::speech::FailoverPolicy> failover_policy{};
};
// The engine on the libpulse backend, the failover tasks, the X11 hook.
VoiceParts real_parts(RealPartsOptions options);
// The speech side alone (also for a test that fakes the rest): a speech-to-text failover over the
// Flux recognizer and a synthesis failover over the selected engine (Flux or Aura), started with the
// settings' preference and policy. No on-device engine exists here, so a cloud given up means typing
// only and no voice until the service answers a probe again.
SpeechFactory failover_speech(rt::Runtime& runtime, rt::Clock& clock,
                              ::mrm::voice::speech::ConnectOptions connect = {},
                              std::optional<::mrm::voice::speech::FailoverPolicy> policy = {});

}  // namespace mrm::desktop::voice
