#pragma once
// Whether the cloud speech service is usable: a pure state machine fed one event at a time with
// the caller's time in milliseconds. It counts failures in windows, tolerates short trouble,
// gives the cloud up (fail-over, or offline under the "deepgram" preference) when trouble lasts or
// is fatal, re-probes on a growing schedule and allows the return only after enough good probes
// and enough time off the cloud. It never reads a clock and never waits; each failover task owns
// one and carries out the actions it returns, in order.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <mrm/voice/speech/config.hpp>
#include <mrm/voice/speech/error.hpp>

namespace mrm::voice::speech {

enum class HealthState : std::uint8_t { Healthy, Degraded, OnDevice, Probing, CloudReady };
std::string_view health_state_name(HealthState s) noexcept;

inline constexpr std::string_view kTextKeyInvalid = "Deepgram key invalid";
inline constexpr std::string_view kTextCreditExhausted = "Deepgram credit exhausted";
inline constexpr std::string_view kTextRejected = "Deepgram rejected the request";
inline constexpr std::string_view kTextUnreachable = "Deepgram unreachable";
// Given up after failures that were all the service refusing for too many requests: it answers.
inline constexpr std::string_view kTextRateLimited = "Deepgram is limiting this key";
inline constexpr std::string_view kTextOnDeviceMode = "On-device mode";
inline constexpr std::string_view kTextUsingOnDevice = "Deepgram isn't reachable — using on-device voice";
inline constexpr std::string_view kTextBack = "Deepgram is back";
// Appended to a key, credit or request problem in the announcement of a fail-over, so a rejected
// key is never announced as an unreachable service.
inline constexpr std::string_view kTextUsingOnDeviceSuffix = " — using on-device voice";

namespace health_event {
struct Success {};  // a cloud engine connected (a recovery once it stays up `stable_after_ms`)
struct SttFailure {
    FailureKind kind = FailureKind::Network;
};
struct TtsFailure {
    FailureKind kind = FailureKind::Network;
};
struct ProbeSucceeded {};
struct ProbeFailed {
    FailureKind kind = FailureKind::Network;
};
struct SafeToReturn {};  // CloudReady and nothing is being heard or spoken
struct PreferenceChanged {
    EngineMode mode = EngineMode::Auto;
};
struct CredentialsChanged {};
struct RetryNow {};
struct Tick {};  // a time asked for with ScheduleProbe has come
}  // namespace health_event

struct HealthEvent
    : std::variant<health_event::Success, health_event::SttFailure, health_event::TtsFailure,
                   health_event::ProbeSucceeded, health_event::ProbeFailed, health_event::SafeToReturn,
                   health_event::PreferenceChanged, health_event::CredentialsChanged, health_event::RetryNow,
                   health_event::Tick> {
    using variant::variant;
};

namespace health_action {
struct Degraded {  // show or withdraw the degraded indication
    bool on = false;
    bool limited = false;  // the latest failure was a rate limit: the service answers, it refuses
    friend bool operator==(const Degraded&, const Degraded&) = default;
};
struct WarmLocal {
    friend bool operator==(const WarmLocal&, const WarmLocal&) = default;
};
struct FailOver {  // stop the cloud engine, start the on-device one, show the text
    std::string message;
    friend bool operator==(const FailOver&, const FailOver&) = default;
};
struct GoOffline {  // stop the cloud engine without a replacement; the text is a fatal error
    std::string message;
    friend bool operator==(const GoOffline&, const GoOffline&) = default;
};
struct FatalFailure {
    FailureKind kind = FailureKind::Auth;
    friend bool operator==(const FatalFailure&, const FatalFailure&) = default;
};
struct FatalCleared {
    friend bool operator==(const FatalCleared&, const FatalCleared&) = default;
};
struct StartProbe {
    friend bool operator==(const StartProbe&, const StartProbe&) = default;
};
struct ReturnToCloud {
    friend bool operator==(const ReturnToCloud&, const ReturnToCloud&) = default;
};
struct RestartCloud {
    friend bool operator==(const RestartCloud&, const RestartCloud&) = default;
};
struct ScheduleProbe {  // a Tick is wanted at this time (replaces any earlier request)
    std::uint64_t at_ms = 0;
    friend bool operator==(const ScheduleProbe&, const ScheduleProbe&) = default;
};
struct Announce {
    std::string text;
    friend bool operator==(const Announce&, const Announce&) = default;
};
}  // namespace health_action

struct HealthAction
    : std::variant<health_action::Degraded, health_action::WarmLocal, health_action::FailOver,
                   health_action::GoOffline, health_action::FatalFailure, health_action::FatalCleared,
                   health_action::StartProbe, health_action::ReturnToCloud, health_action::RestartCloud,
                   health_action::ScheduleProbe, health_action::Announce> {
    using variant::variant;
};

// "Degraded(on)", "FailOver(Deepgram unreachable)", "ScheduleProbe(30000)": for logs and tests.
std::string describe(const HealthAction& a);

class DgHealth {
  public:
    // The state starts OnDevice under the preference onDevice, else Healthy.
    DgHealth(FailoverPolicy policy, EngineMode preference);

    // Mutates the record; the actions are to be applied in order. Never fails.
    std::vector<HealthAction> on_event(const HealthEvent& event, std::uint64_t now_ms);
    // Drops failures older than their window, then: 3 speech-to-text or 2 synthesis failures left
    // (the policy's counts)?
    bool window_tripped(std::uint64_t now_ms);

    [[nodiscard]] HealthState state() const noexcept { return state_; }
    [[nodiscard]] const FailoverPolicy& policy() const noexcept { return policy_; }
    [[nodiscard]] EngineMode preference() const noexcept { return preference_; }
    [[nodiscard]] std::optional<FailureKind> fatal() const noexcept { return fatal_; }
    [[nodiscard]] bool probe_in_flight() const noexcept { return probe_in_flight_; }
    [[nodiscard]] std::optional<std::uint64_t> next_probe() const noexcept { return next_probe_; }
    [[nodiscard]] bool banner() const noexcept { return banner_; }

  private:
    using Out = std::vector<HealthAction>;
    std::uint64_t delay_at(std::uint64_t step) const noexcept;
    std::uint32_t probes_needed() const noexcept;
    bool return_ready(std::uint64_t now) const noexcept;
    void trip(std::string_view text, std::uint64_t now, Out& out);
    void failure(FailureKind kind, bool stt, std::uint64_t now, Out& out);
    void probe_failed(FailureKind kind, std::uint64_t now, Out& out);
    void preference_changed(EngineMode mode, std::uint64_t now, Out& out);
    void to_cloud_ready();
    void banner_on(Out& out);
    void banner_off(Out& out);
    void settle(std::uint64_t now, Out& out);
    void follow_up(std::uint64_t now, Out& out);
    std::optional<std::uint64_t> next_wakeup() const;

    std::optional<std::uint64_t> degraded_since_;
    std::optional<std::uint64_t> failed_since_;
    std::optional<std::uint64_t> next_probe_;
    // A cloud engine connected then and has reported no failure since.
    std::optional<std::uint64_t> up_since_;
    FailoverPolicy policy_;
    std::deque<std::uint64_t> stt_failures_;
    std::deque<std::uint64_t> tts_failures_;
    std::uint64_t probe_step_ = 0;
    std::uint32_t probe_successes_ = 0;
    bool banner_ = false;
    bool banner_limited_ = false;  // what the banner last said
    bool warned_ = false;
    bool probe_in_flight_ = false;
    bool quick_return_ = false;
    // The latest failure was a rate limit: the service answers (a socket lost before it is over).
    bool limited_only_ = false;
    EngineMode preference_;
    HealthState state_;
    std::optional<FailureKind> fatal_;
};

}  // namespace mrm::voice::speech
