#pragma once
// What the session feeds the engine, one at a time: agent events, speech
// recognition and synthesis events, microphone facts, user commands,
// push-to-talk and timer ticks.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/describe/enum_to_string.hpp>
#include <mrm/json.hpp>
#include <mrm/types/agent_event.hpp>
#include <mrm/types/ids.hpp>
#include <mrm/types/ptt.hpp>
#include <mrm/types/ui/command.hpp>
#include "mrm/conv/time.hpp"

namespace mrm::conv::engine {

using conv::TimeMs;  // for the engine's callers
using types::ids::UttId;

// A speech engine, in its fixed order; those after AuraRest run on the device.
enum class EngineId : std::uint8_t {
    FluxStt,
    FluxTts,
    Aura2Ws,
    AuraRest,
    Moonshine,
    Parakeet110m,
    Parakeet600m,
    Kokoro,
    Supertonic,
    OneCore,
    Fake,
};
// "fluxStt", "parakeet110m", …
std::string_view engine_id_name(EngineId id) noexcept;

// Why a speech-service call failed, in its fixed order (0..6); the speech side classifies, the
// engine and the failover act on it.
enum class FailureKind : std::uint8_t { Auth, Payment, RateLimited, BadRequest, Server, Network, Stalled };
MRM_ENUM(FailureKind, (Auth, Payment, RateLimited, BadRequest, Server, Network, Stalled),
         .module = "mrm_conversation::engine")
// The enumerator's own name, from its description; inline, so the audio engine reads it from this
// header without linking the conversation library.
inline std::string_view failure_kind_name(FailureKind k) noexcept {
    return boost::describe::enum_to_string(k, "?");
}

struct SttWord {
    std::string text;
    float confidence = 0;  // 0..1 as the recogniser gave it
    bool operator==(const SttWord&) const = default;
};

namespace stt {
struct Connected {
    EngineId engine{};
    std::uint32_t connect_ms = 0;
    std::string request_id{};  // the service's id of the connection ("-" when it sent none)
    bool operator==(const Connected&) const = default;
};
struct StartOfTurn {
    TimeMs at_ms = 0;
    // Opened while no audio went to the recognizer (its gate shut): the voice side ends it at once.
    bool gate_shut = false;
    bool operator==(const StartOfTurn&) const = default;
};
struct Interim {
    std::string transcript;
    std::vector<SttWord> words;
    bool operator==(const Interim&) const = default;
};
struct EagerEndOfTurn {
    std::string transcript;
    bool operator==(const EagerEndOfTurn&) const = default;
};
struct TurnResumed {
    bool operator==(const TurnResumed&) const = default;
};
struct EndOfTurn {
    std::string transcript;
    float confidence = 0;
    std::uint8_t trigger = 0;  // what ended it: 0 the model, 1 a manual request, 2 a timeout (not read here)
    bool operator==(const EndOfTurn&) const = default;
};
struct EndOfTurnEmpty {
    bool operator==(const EndOfTurnEmpty&) const = default;
};
struct EngineSwitched {
    EngineId engine{};
    std::string reason;
    bool operator==(const EngineSwitched&) const = default;
};
struct Error {
    std::string message;
    bool fatal = false;
    FailureKind kind{};
    bool shown = false;  // the host already shows it where it stands (a banner): no toast
    bool operator==(const Error&) const = default;
};
}  // namespace stt

struct SttEvent
    : std::variant<stt::Connected, stt::StartOfTurn, stt::Interim, stt::EagerEndOfTurn, stt::TurnResumed,
                   stt::EndOfTurn, stt::EndOfTurnEmpty, stt::EngineSwitched, stt::Error> {
    using variant::variant;
};

namespace tts {
struct Started {
    UttId utterance;
    bool operator==(const Started&) const = default;
};
struct Finished {
    UttId utterance;
    bool operator==(const Finished&) const = default;
};
struct Interrupted {
    std::optional<std::string> spoken;
    UttId utterance;
    bool operator==(const Interrupted&) const = default;
};
struct Error {
    std::string message;
    std::optional<UttId> utterance;
    bool fatal = false;
    bool operator==(const Error&) const = default;
};
}  // namespace tts

struct TtsEvent : std::variant<tts::Started, tts::Finished, tts::Interrupted, tts::Error> {
    using variant::variant;
};

namespace mic {
struct VoiceActivity {
    TimeMs at_ms = 0;
    float probability = 0;
    bool operator==(const VoiceActivity&) const = default;
};
struct VoiceEnded {
    bool operator==(const VoiceEnded&) const = default;
};
// The echo situation of the audio path, 0..3.
struct AudioClass {
    std::uint32_t audio_class = 0;
    bool operator==(const AudioClass&) const = default;
};
// Another program started or stopped holding the microphone.
struct MicInUse {
    std::optional<std::string> app;
    bool in_use = false;
    bool operator==(const MicInUse&) const = default;
};
// The voice side could not start (no key, no sound server): nothing is heard until an engine
// connects; the voice side itself tells the user why.
struct VoiceUnavailable {
    std::string reason;
    bool operator==(const VoiceUnavailable&) const = default;
};
// No microphone can be opened (`missing`), or one works again. The voice side tells the user why
// and retries by itself; meanwhile nothing is heard and the user can type. `unknown`: the voice that
// could not open one stopped, so nothing is known of the microphone until the next voice says.
struct MicMissing {
    bool missing = false;
    bool unknown = false;
    bool operator==(const MicMissing&) const = default;
};
}  // namespace mic

struct MicEvent : std::variant<mic::VoiceActivity, mic::VoiceEnded, mic::AudioClass, mic::MicInUse,
                               mic::VoiceUnavailable, mic::MicMissing> {
    using variant::variant;
};

using types::PttEvent;

// The earliest armed timer is due.
struct Tick {
    bool operator==(const Tick&) const = default;
};

using types::agent::AgentEvent;
using types::ui::UiCommand;

struct EngineInput : std::variant<AgentEvent, SttEvent, TtsEvent, MicEvent, UiCommand, PttEvent, Tick> {
    using variant::variant;
};

// What the session knows of a connector it installs.
struct ConnectorAttachInfo {
    std::string folder;
    std::optional<std::string> resume_session_id;
    // The resumed session's last turn was still running when murmel last ended: the last reply its
    // history gives back was cut off there.
    bool last_turn_open = false;
    // The first words (`reply_first_words`) of the session's replies that were cut before their
    // end: its replayed replies that begin so are marked cut.
    std::vector<std::string> cut_replies{};
    // The first words of the prompts of its turns cut with steps and no reply: its replayed turns
    // that were asked so, and have a card, are marked cut.
    std::vector<std::string> cut_prompts{};
};

}  // namespace mrm::conv::engine
