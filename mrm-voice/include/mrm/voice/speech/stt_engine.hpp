#pragma once
// One running recognizer as the speech-to-text failover holds it. Every sending operation queues
// a command without waiting; the events and notices are handed out once.
#include <cstdint>
#include <span>

#include <mrm/conv/engine/inputs.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/voice/speech/engine_handle.hpp>
#include <mrm/voice/speech/notice.hpp>
#include <mrm/voice/speech/tuning.hpp>

namespace mrm::voice::speech {

// The system's one recognition event (what the conversation engine takes).
using SttEvent = conv::engine::SttEvent;
using conv::engine::EngineId;

class SttEngine {
  public:
    virtual ~SttEngine() = default;
    [[nodiscard]] virtual EngineId id() const = 0;
    // 16 kHz mono samples, any count.
    virtual EngineResult send_audio(std::span<const std::int16_t> samples) = 0;
    virtual EngineResult force_end_turn() = 0;
    virtual EngineResult configure(TurnTuning tuning) = 0;
    virtual void close() = 0;
    virtual rt::Receiver<SttEvent> take_events() = 0;
    virtual rt::Receiver<ServiceNotice> take_notices() = 0;
    virtual EngineResult reconnect() = 0;
};

}  // namespace mrm::voice::speech
