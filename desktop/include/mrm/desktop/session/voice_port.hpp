// The session actor's port to the voice side: it hands the voice supervisor
// the engine's voice commands and takes the supervisor's events once.
#pragma once

#include <mrm/conv/engine/actions.hpp>
#include <mrm/conv/engine/inputs.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/rt/runtime.hpp>

#include <chrono>
#include <limits>
#include <variant>

namespace mrm::desktop::session {

using conv::engine::VoiceCmd;

using conv::engine::EngineInput;
using conv::engine::TimeMs;

// What the voice supervisor reports to the session: recognition, synthesis,
// microphone and push-to-talk events. The times they carry (a recognizer's turn start, a voice
// onset) are milliseconds of the steady clock, `steady_ms`; the session puts them on the engine's
// clock as they arrive, and passes everything else unchanged.
struct VoiceEvent : std::variant<conv::engine::SttEvent, conv::engine::TtsEvent, conv::engine::MicEvent,
                                 conv::engine::PttEvent> {
    using variant::variant;
};

// An instant of the steady clock as a voice event carries it.
inline TimeMs steady_ms(rt::SteadyTime t) noexcept {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<TimeMs>(ms);
}

// The engine's clock: it reads `epoch_ms` at `started` and moves with the steady clock. It does
// not run backwards: an instant before `started` reads `epoch_ms`.
struct EngineClock {
    rt::SteadyTime started{};
    TimeMs epoch_ms = 0;
    [[nodiscard]] TimeMs at(rt::SteadyTime t) const noexcept {
        if (t <= started) return epoch_ms;
        return epoch_ms + static_cast<TimeMs>(
                              std::chrono::duration_cast<std::chrono::milliseconds>(t - started).count());
    }
    // A voice event's time (`steady_ms`); one past what the clock can read saturates.
    [[nodiscard]] TimeMs at_steady_ms(TimeMs ms) const noexcept {
        const TimeMs from = steady_ms(started);
        if (ms <= from) return epoch_ms;
        const TimeMs since = ms - from;
        return since > std::numeric_limits<TimeMs>::max() - epoch_ms ? std::numeric_limits<TimeMs>::max()
                                                                     : epoch_ms + since;
    }
};

// A voice event as the engine takes it, its times on the engine's clock.
EngineInput engine_input(VoiceEvent event, EngineClock const& clock);

class VoicePort {
  public:
    virtual ~VoicePort() = default;
    // Waits for room in the supervisor's inbox and puts the command there; a
    // supervisor that is gone drops it without a report.
    virtual rt::Task<void> send(VoiceCmd command) = 0;
    // The event receiver the first time; later one whose stream has ended.
    virtual rt::Receiver<VoiceEvent> take_events() = 0;
};

}  // namespace mrm::desktop::session
