#pragma once
// Voice commands: short utterances made entirely of known phrases, optionally
// addressed to the persona by name, that steer the bridge itself (stop,
// repeat, mute, switch modes, hang up) instead of reaching the agent. Parsing
// and acknowledging are pure; the engine applies the effects.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <mrm/types/settings/settings.hpp>
#include "mrm/conv/time.hpp"

namespace mrm::conv::commands {

using types::settings::Verbosity;

// One byte; 0..3 set the narration verbosity of the same number.
enum class VoiceCommand : std::uint8_t {
    SetVerbosityQuiet = 0,
    SetVerbosityMilestones = 1,
    SetVerbositySilent = 2,
    SetVerbosityChatty = 3,
    Stop = 4,
    StopSpeaking = 5,
    Repeat = 6,
    ReadFull = 7,
    MuteSpeech = 8,
    UnmuteSpeech = 9,
    MuteMic = 10,
    PushToTalk = 11,
    HandsFree = 12,
    Disconnect = 13,
};

constexpr VoiceCommand set_verbosity(Verbosity v) noexcept {
    return static_cast<VoiceCommand>(v);
}
constexpr std::optional<Verbosity> verbosity_of(VoiceCommand c) noexcept {
    if (static_cast<std::uint8_t>(c) > 3) return std::nullopt;
    return static_cast<Verbosity>(c);
}
// "Stop", "SetVerbosity(Chatty)", …
std::string command_name(VoiceCommand c);

struct CommandMatch {
    std::string text;                 // the whole utterance after stripping
    std::optional<std::string> rest;  // the instruction after "stop, and then …", as spoken
    bool addressed = false;           // the persona's name was said
    VoiceCommand command = VoiceCommand::Stop;
    bool operator==(const CommandMatch&) const = default;
};

// Confidence below this is never a command.
inline constexpr float kMinConfidence = 0.6f;

// `extra_stop_words` arrive normalised (see stop_words_from); `stop_words` is
// the setting that enables the stop list.
std::optional<CommandMatch> parse_voice_command(std::string_view transcript, float confidence,
                                                std::span<const std::string> extra_stop_words,
                                                bool stop_words);
// The settings' extra stop words as the parser wants them: each entry's
// normalised words joined by single spaces, empty entries left out.
std::vector<std::string> stop_words_from(const std::vector<std::string>& entries);

// A farewell said to the persona by name: a disconnect request.
CommandMatch disconnect_command(std::string_view heard);

struct CommandContext {
    std::string agent_label;
    std::string ptt_key_name;  // "Right Alt" when none is set
    std::string mute_key_name = "Ctrl+Shift+M";
    bool busy = false;             // the agent works on a turn
    bool speaking = false;         // an utterance is current
    bool nothing_changed = false;  // no turn, or no file changed in it
    bool can_repeat = false;       // a last reply can be said again
    bool speech_muted = false;
};

namespace effect {
struct ShowHeard {
    std::string text;
    bool operator==(const ShowHeard&) const = default;
};
struct CancelAgentTurn {
    bool operator==(const CancelAgentTurn&) const = default;
};
struct SilenceSpeech {
    bool operator==(const SilenceSpeech&) const = default;
};
struct ReplayLastReply {
    bool operator==(const ReplayLastReply&) const = default;
};
struct ReadLastReplyFull {
    bool operator==(const ReadLastReplyFull&) const = default;
};
struct SetSpeechMuted {
    bool muted = false;
    bool operator==(const SetSpeechMuted&) const = default;
};
struct MuteMicrophone {
    bool operator==(const MuteMicrophone&) const = default;
};
struct SetInputMode {
    bool ptt = false;
    bool operator==(const SetInputMode&) const = default;
};
struct ApplyVerbosity {
    Verbosity verbosity = Verbosity::Quiet;
    bool operator==(const ApplyVerbosity&) const = default;
};
struct Say {
    std::string text;
    bool speak_when_muted = false;
    bool operator==(const Say&) const = default;
};
struct QueuePrompt {
    std::string text;
    bool operator==(const QueuePrompt&) const = default;
};
struct SendVoicePrompt {
    std::string text;
    bool operator==(const SendVoicePrompt&) const = default;
};
struct ArmDisconnectConfirm {
    TimeMs deadline_ms = 0;
    bool operator==(const ArmDisconnectConfirm&) const = default;
};
struct DisconnectAgent {
    bool operator==(const DisconnectAgent&) const = default;
};
}  // namespace effect

using CommandEffect =
    std::variant<effect::ShowHeard, effect::CancelAgentTurn, effect::SilenceSpeech, effect::ReplayLastReply,
                 effect::ReadLastReplyFull, effect::SetSpeechMuted, effect::MuteMicrophone,
                 effect::SetInputMode, effect::ApplyVerbosity, effect::Say, effect::QueuePrompt,
                 effect::SendVoicePrompt, effect::ArmDisconnectConfirm, effect::DisconnectAgent>;
using CommandEffects = std::vector<CommandEffect>;
// The effect's name, for readable test expectations and logs.
std::string_view effect_name(const CommandEffect& e);

// A disconnect said while the agent works waits this long for a second one.
inline constexpr TimeMs kDisconnectConfirmMs = 10000;

// The effects of a recognised command; reads and updates the pending
// disconnect confirmation.
CommandEffects acknowledge(const CommandMatch& match, const CommandContext& ctx,
                           std::optional<TimeMs>& confirm_deadline, TimeMs now);

}  // namespace mrm::conv::commands
