#pragma once
// What both failover tasks share with the voice supervisor: the notices they post (a channel of
// 64, never waited on: a full channel loses the notice), the side each names, and where a task runs.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <mrm/rt/clock.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/voice/speech/health.hpp>
#include <mrm/voice/speech/stt_engine.hpp>

namespace mrm::voice::speech::failover {

enum class SpeechSide : std::uint8_t { Stt, Tts };

namespace engine_notice {
struct HealthStateChanged {
    HealthState state = HealthState::Healthy;
    SpeechSide side = SpeechSide::Stt;
    friend bool operator==(const HealthStateChanged&, const HealthStateChanged&) = default;
};
struct Switched {
    std::optional<EngineId> engine;  // none: no engine (typing only, or no voice)
    SpeechSide side = SpeechSide::Stt;
    std::string message;
    friend bool operator==(const Switched&, const Switched&) = default;
};
struct Degraded {
    SpeechSide side = SpeechSide::Stt;
    bool on = false;
    bool limited = false;
    friend bool operator==(const Degraded&, const Degraded&) = default;
};
struct FatalFailure {
    FailureKind kind = FailureKind::Auth;  // Auth or Payment
    SpeechSide side = SpeechSide::Stt;
    friend bool operator==(const FatalFailure&, const FatalFailure&) = default;
};
struct FatalCleared {
    SpeechSide side = SpeechSide::Stt;
    friend bool operator==(const FatalCleared&, const FatalCleared&) = default;
};
struct Announce {
    SpeechSide side = SpeechSide::Stt;
    std::string text;
    friend bool operator==(const Announce&, const Announce&) = default;
};
}  // namespace engine_notice

struct EngineNotice
    : std::variant<engine_notice::HealthStateChanged, engine_notice::Switched, engine_notice::Degraded,
                   engine_notice::FatalFailure, engine_notice::FatalCleared, engine_notice::Announce> {
    using variant::variant;
};

inline constexpr std::size_t kEngineNoticeSlots = 64;

// Where a failover task runs: its executor (the task takes a strand of its own on it) and the
// clock of its probe deadlines and ticker.
struct FailoverSite {
    rt::Executor executor;
    rt::Clock* clock = nullptr;
    static FailoverSite of(const rt::Runtime& rt) { return {rt.executor(), &rt.clock()}; }
};

}  // namespace mrm::voice::speech::failover
