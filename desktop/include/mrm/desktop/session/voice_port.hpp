// The session actor's port to the voice side: it hands the voice supervisor
// the engine's voice commands and takes the supervisor's events once.
#pragma once

#include <mrm/conv/engine/actions.hpp>
#include <mrm/conv/engine/inputs.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/runtime.hpp>

#include <variant>

namespace mrm::desktop::session {

using conv::engine::VoiceCmd;

// What the voice supervisor reports to the session: recognition, synthesis,
// microphone and push-to-talk events, each passed to the engine unchanged.
struct VoiceEvent : std::variant<conv::engine::SttEvent, conv::engine::TtsEvent, conv::engine::MicEvent,
                                 conv::engine::PttEvent> {
    using variant::variant;
};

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
