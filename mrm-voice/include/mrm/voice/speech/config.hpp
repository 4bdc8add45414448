#pragma once
// Engine configuration from the settings: the recognizer's tuning and session configuration, the
// failover policy and configurations, the two synthesis engines' configurations and the voice to
// request. Pure functions of the settings and of what the caller passes in (time included).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <mrm/net/secret.hpp>
#include <mrm/types/settings/settings.hpp>
#include <mrm/voice/speech/endpoint.hpp>
#include <mrm/voice/speech/messages.hpp>
#include <mrm/voice/speech/tuning.hpp>

namespace mrm::voice::speech {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;
using types::settings::EngineMode;
using types::settings::TtsEngineChoice;

TurnTuning turn_tuning_from_settings(const Settings& s, std::span<const std::string> keyterms);

// Re-probe delays by step (the last repeats), trip rules, banner and give-up delays, time off the
// cloud and good probes needed before returning.
struct FailoverPolicy {
    std::vector<std::uint64_t> reprobe_ms{30'000, 60'000, 120'000, 300'000};
    std::uint64_t stt_trip_count = 3;
    std::uint64_t stt_window_ms = 30'000;
    std::uint64_t tts_trip_count = 2;
    std::uint64_t tts_window_ms = 120'000;
    std::uint64_t banner_delay_ms = 2'000;
    std::uint64_t degraded_failover_ms = 10'000;
    // A connection counts as a recovery once it stayed up this long (the recognizer's own
    // `stable_after`): a service that accepts and drops again at once is still in trouble.
    std::uint64_t stable_after_ms = 5'000;
    std::uint64_t min_offline_ms = 120'000;
    std::uint32_t probes_needed = 2;
    friend bool operator==(const FailoverPolicy&, const FailoverPolicy&) = default;
};

// Shared usage counters of the cost meter (milliseconds of audio recognised, characters spoken).
struct UsageMeter {
    std::atomic<std::uint64_t> stt_ms{0};
    std::atomic<std::uint64_t> tts_chars{0};
};
using BusyFlag = std::shared_ptr<std::atomic<bool>>;

// "auto" only when the mode is auto and automatic switching is on.
EngineMode failover_preference(const Settings& s) noexcept;

struct SttFailoverConfig {
    FailoverPolicy policy;
    TurnTuning turn;
    BusyFlag busy_flag;                       // holds back the return to the cloud while set
    std::shared_ptr<UsageMeter> usage_meter;  // kept only when the cost meter is on
    EngineMode preference = EngineMode::Auto;
    static SttFailoverConfig from_settings(const Settings& s, std::span<const std::string> keyterms,
                                           BusyFlag busy, std::shared_ptr<UsageMeter> meter);
};

struct TtsFailoverConfig {
    FailoverPolicy policy;
    // A line whose turn has come (it is the oldest in flight and its text is complete) must start
    // sounding within this grace; once its audio comes, more must come (or the line end) within the
    // grace of when the audio so far would have played out. Started without audio, its first audio
    // is due within the grace of the start. Otherwise it is ended, so no engine can leave the voice
    // silent for good.
    std::chrono::milliseconds line_grace = std::chrono::seconds(8);
    BusyFlag busy_flag;
    std::shared_ptr<UsageMeter> usage_meter;
    EngineMode preference = EngineMode::Auto;
    static TtsFailoverConfig from_settings(const Settings& s, BusyFlag busy,
                                           std::shared_ptr<UsageMeter> meter);
};

// The recognizer's fixed durations; each says what it bounds.
struct SttTimings {
    std::chrono::milliseconds io_timeout = 5s;               // every connect and every frame sent; the probe
    std::chrono::milliseconds keepalive_every = 20s;         // an empty ping, first one 20 s in
    std::chrono::milliseconds quiet_limit = 3s;              // audio flowing, service silent: Stalled
    std::chrono::milliseconds idle_close_after = 45s;        // no activity: the session closes itself
    std::chrono::milliseconds replay_window = 3s;            // recent audio kept for replaying an open turn
    std::chrono::milliseconds turn_keep_max = 30s;           // an open turn's audio kept until it ends
    std::chrono::milliseconds replay_gap_max = 2s;           // replay only if reconnected within this
    std::chrono::milliseconds requeue_keep = 1500ms;         // audio kept of a long gap with no open turn
    std::chrono::milliseconds offline_queue_max = 10s;       // audio queued while disconnected
    std::chrono::milliseconds close_drain = 1s;              // reading the last messages after CloseStream
    std::chrono::milliseconds force_end_reject_window = 5s;  // an UNPARSABLE error after ForceEndTurn
    std::chrono::milliseconds silence_fallback = 1040ms;     // silence that ends a turn without ForceEndTurn
    std::chrono::milliseconds stable_after = 5s;             // a session this long resets the back-off
    friend bool operator==(const SttTimings&, const SttTimings&) = default;
};

struct FluxSttConfig {
    std::string ws_base;
    std::string http_base;
    net::SecretString api_key;
    std::vector<std::string> keyterms;
    std::optional<float> eager_eot_threshold;  // always present: the tuning's or 0.5
    float eot_threshold = 0.7f;
    std::uint32_t eot_timeout_ms = 5000;
    bool mip_opt_out = false;
    SteadyTime built_at{};  // the recognizer's millisecond timestamps count from here
    SttTimings timings;
    bool manual_turns = false;
    static FluxSttConfig from_settings(const DeepgramEndpoint& ep, const Settings& s,
                                       std::span<const std::string> keyterms, SteadyTime now);
    // The listening parameters as the query and Configure messages take them.
    [[nodiscard]] TurnTuning tuning() const;
};

// The synthesis player's play-out position in milliseconds; by default always 0.
struct PlaybackClock {
    std::function<std::uint64_t()> played_ms = [] { return std::uint64_t{0}; };
};

struct FluxTtsTimings {
    std::chrono::milliseconds connect = 5s;  // connects, probe, each keep-alive ping
    std::chrono::milliseconds keepalive_every = 20s;
    std::chrono::milliseconds rotate_after = 3300s;  // replace the socket ahead of the 1 h limit
    std::chrono::milliseconds interrupt_ack = 2s;    // the service acknowledges an interrupt
    // How long the next line waits for a cut line's answer before it leaves for a new socket: a
    // healthy service answers within a round trip, a new socket costs a handshake and a start.
    std::chrono::milliseconds cut_answer_wait = 250ms;
    std::chrono::milliseconds drain_max = 10s;      // wait for utterances in flight
    std::chrono::milliseconds close_send = 1s;      // the Close message, and reading after it
    std::chrono::milliseconds close_frame = 200ms;  // the closing handshake's frame
    friend bool operator==(const FluxTtsTimings&, const FluxTtsTimings&) = default;
};

inline constexpr std::string_view kFluxDefaultVoice = "flux-kit-en";
inline constexpr std::string_view kAuraDefaultVoice = "aura-2-luna-en";
inline constexpr std::uint32_t kMinOutputRate = 48000;

struct FluxTtsConfig {
    std::string ws_base;
    std::string http_base;
    net::SecretString api_key;
    std::string voice{kFluxDefaultVoice};
    std::uint32_t sample_rate = kMinOutputRate;
    float speed = 1.0f;
    bool mip_opt_out = false;
    FluxTtsTimings timings;
    PlaybackClock playback_clock;
    static FluxTtsConfig from_settings(const DeepgramEndpoint& ep, const Settings& s,
                                       std::uint32_t sample_rate, PlaybackClock clock);
    [[nodiscard]] SpeakParams params() const { return {voice, sample_rate, speed, mip_opt_out}; }
};

struct AuraTimings {
    std::chrono::milliseconds connect = 5s;             // probe, request client, each message on the socket
    std::chrono::milliseconds clear_ack = 2s;           // the service acknowledges a Clear
    std::chrono::milliseconds cut_answer_wait = 250ms;  // as for Flux: then the next line leaves
    std::chrono::milliseconds ping_every = 20s;         // an empty ping while a socket is open
    std::chrono::milliseconds housekeeping = 100ms;     // the Clear acknowledgement's check
    std::chrono::milliseconds rate_window = 60s;        // both rate windows of the socket
    std::chrono::milliseconds close_frame = 500ms;      // the closing handshake's frame at shutdown
    friend bool operator==(const AuraTimings&, const AuraTimings&) = default;
};

struct AuraConfig {
    std::string ws_base;
    std::string http_base;
    net::SecretString api_key;
    std::string voice{kAuraDefaultVoice};
    std::uint32_t sample_rate = kMinOutputRate;
    float speed = 1.0f;
    bool mip_opt_out = false;
    AuraTimings timings;
    PlaybackClock playback_clock;
    static AuraConfig from_settings(const DeepgramEndpoint& ep, const Settings& s, std::uint32_t sample_rate,
                                    PlaybackClock clock);
    [[nodiscard]] SpeakParams params() const { return {voice, sample_rate, speed, mip_opt_out}; }
};

struct TtsEngineConfigs {
    FluxTtsConfig flux;
    AuraConfig aura;
    std::string offline_voice;  // empty when the setting is absent
    // Replaceable hooks for the engines' users: one answering 0, one doing nothing.
    std::function<std::uint64_t()> answer_hook = [] { return std::uint64_t{0}; };
    std::function<void()> signal_hook = [] {};
    TtsEngineChoice selected = TtsEngineChoice::Flux;
    // The output rate is raised to at least 48000 Hz.
    static TtsEngineConfigs from_settings(const DeepgramEndpoint& ep, const Settings& s,
                                          std::uint32_t output_rate, PlaybackClock clock);
};

// The voice to request for the selected engine (trimmed; a voice of the other family, or one
// written with another letter case, falls back to the engine's default).
std::string tts_voice_for_engine(const Settings& s);

}  // namespace mrm::voice::speech
