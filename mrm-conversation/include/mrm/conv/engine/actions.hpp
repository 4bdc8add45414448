#pragma once
// What one engine step asks the session to do, in order: connector
// operations, voice commands, window updates, timers, restarts and logs.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <mrm/types/agent.hpp>
#include <mrm/types/agent_event.hpp>
#include <mrm/types/ids.hpp>
#include <mrm/types/permission.hpp>
#include <mrm/types/ui/config.hpp>
#include <mrm/types/ui/event.hpp>
#include <mrm/types/ui/state.hpp>
#include <mrm/types/ui/transcript.hpp>
#include <mrm/types/work.hpp>

#include "mrm/conv/engine/speech_queue.hpp"
#include "mrm/conv/engine/timer_kind.hpp"
#include "mrm/conv/time.hpp"

namespace mrm::conv::engine {

using speech_queue::UttKind;
using types::agent::ConfigChange;
using types::agent::PromptKind;
using types::ids::PermKey;
using types::ids::UttId;
using types::permission::PermChoice;

// ---- window updates -------------------------------------------------------------

namespace upd {
struct Phase {
    types::ui::Phase phase{};
    std::optional<std::string> sub;
    bool operator==(const Phase&) const = default;
};
struct Mic {
    types::ui::MicState mic{};
    bool operator==(const Mic&) const = default;
};
struct Mode {
    types::ui::InputMode mode{};
    bool operator==(const Mode&) const = default;
};
struct Engine {
    types::ui::EngineInfo engine;
    std::string reason;
    bool operator==(const Engine&) const = default;
};
struct Conn {
    std::optional<types::ui::ConnInfo> conn;  // none: disconnected
    bool operator==(const Conn&) const = default;
};
struct YouCaption {
    std::string text;
    std::uint32_t stable_chars = 0;
    bool is_final = false;
    bool operator==(const YouCaption&) const = default;
};
struct WispCaption {
    std::string text;
    std::optional<types::ui::CaptionCut> cut;
    UttId utterance;
    bool operator==(const WispCaption&) const = default;
};
struct TranscriptAppend {
    types::ui::TranscriptItem item;
    bool operator==(const TranscriptAppend&) const = default;
};
struct TranscriptPatch {
    std::string id;
    types::ui::TranscriptPatch patch;
    bool operator==(const TranscriptPatch&) const = default;
};
struct WorkStep {
    std::string work_id;
    types::work::WorkStep step;
    bool operator==(const WorkStep&) const = default;
};
// The window's plan event names its work card, so the update carries it too.
struct WorkPlan {
    std::string work_id;
    std::vector<types::work::PlanEntry> plan;
    bool operator==(const WorkPlan&) const = default;
};
struct Permission {
    std::optional<types::permission::PermissionRequest> request;  // none clears the card
    bool operator==(const Permission&) const = default;
};
struct Reaction {
    types::ui::ReactionEmotion emotion{};
    std::uint32_t ttl_ms = 0;
    bool operator==(const Reaction&) const = default;
};
struct Toast {
    types::ui::Toast toast;
    bool operator==(const Toast&) const = default;
};
struct Banner {
    std::optional<types::ui::Banner> banner;  // none removes the banner shown
    bool operator==(const Banner&) const = default;
};
struct Navigate {
    types::ui::Screen screen{};
    bool operator==(const Navigate&) const = default;
};
struct TranscriptClear {
    bool operator==(const TranscriptClear&) const = default;
};
struct AgentConfig {
    std::vector<types::ui::AgentConfigOption> options;
    bool operator==(const AgentConfig&) const = default;
};
// Words for the composer. A turn's words carry its draft number; its late final gives `revised`,
// the turn's words as now heard, to stand in place of those it gave while the user has not edited
// them, and `text` is what they lack.
struct ComposerDraft {
    std::string text;
    std::optional<std::uint32_t> draft = std::nullopt;
    std::optional<std::string> revised = std::nullopt;
    bool operator==(const ComposerDraft&) const = default;
};
}  // namespace upd

struct UiUpdate : std::variant<upd::Phase, upd::Mic, upd::Mode, upd::Engine, upd::Conn, upd::YouCaption,
                               upd::WispCaption, upd::TranscriptAppend, upd::TranscriptPatch, upd::WorkStep,
                               upd::WorkPlan, upd::Permission, upd::Reaction, upd::Toast, upd::Banner,
                               upd::Navigate, upd::TranscriptClear, upd::AgentConfig, upd::ComposerDraft> {
    using variant::variant;
    // The window event of the same name, stamped with `seq`.
    types::ui::UiEvent into_ui_event(std::uint32_t seq) const;
};

// ---- actions ----------------------------------------------------------------------

namespace act {
struct SendPrompt {
    std::string text;
    PromptKind kind{};
    bool operator==(const SendPrompt&) const = default;
};
struct SendFollowUp {
    std::string text;
    bool operator==(const SendFollowUp&) const = default;
};
struct CancelTurn {
    bool operator==(const CancelTurn&) const = default;
};
struct AnswerPermission {
    PermKey key;
    PermChoice choice{types::permission::choice::Kind{}};
    bool operator==(const AnswerPermission&) const = default;
};
struct AnswerQuestion {
    types::agent::QuestionKey key;
    types::agent::QuestionAnswer answer{types::agent::answer::Cancelled{}};
    bool operator==(const AnswerQuestion&) const = default;
};
struct SetConfig {
    ConfigChange change{types::agent::change::Model{}};
    bool operator==(const SetConfig&) const = default;
};
struct Close {
    bool operator==(const Close&) const = default;
};
struct Speak {
    std::string text;
    UttId utterance;
    bool last = false;  // no more text follows for this utterance
    UttKind kind = UttKind::Progress;
    bool operator==(const Speak&) const = default;
};
struct CutSpeech {
    UttId utterance;
    bool flag = true;
    bool operator==(const CutSpeech&) const = default;
};
struct PauseSpeech {
    bool operator==(const PauseSpeech&) const = default;
};
struct ResumeSpeech {
    bool operator==(const ResumeSpeech&) const = default;
};
struct Earcon {
    std::uint8_t cue = 0;
    bool operator==(const Earcon&) const = default;
};
struct ConfigureTurn {
    std::vector<std::string> keyterms;
    std::optional<float> eager_eot_threshold;
    float eot_threshold = 0;
    std::uint32_t eot_timeout_ms = 0;
    bool ptt = false;
    bool operator==(const ConfigureTurn&) const = default;
};
struct FinishPttTurn {
    // Asked by the key's release, whose audio turn the voice side ended as it saw the key go up.
    bool key_released = false;
    bool operator==(const FinishPttTurn&) const = default;
};
struct SetListening {
    bool on = false;
    bool operator==(const SetListening&) const = default;
};
struct SetMicActive {
    bool on = false;
    bool operator==(const SetMicActive&) const = default;
};
struct Ui {
    UiUpdate update{upd::TranscriptClear{}};
    bool operator==(const Ui&) const = default;
};
struct ArmTimer {
    TimerKind kind = TimerKind::SlowAnswer;
    TimeMs due_ms = 0;
    bool operator==(const ArmTimer&) const = default;
};
struct CancelTimer {
    TimerKind kind = TimerKind::SlowAnswer;
    bool operator==(const CancelTimer&) const = default;
};
struct RestartAgent {
    // Asked for an agent that stopped: one that has taken its place meanwhile (a restart of its
    // own) is kept rather than replaced.
    bool stopped_only = false;
    bool operator==(const RestartAgent&) const = default;
};
struct Log {
    std::string text;
    std::uint8_t level = 0;  // 0 debug, 1 info, 2 warning, 3 error
    bool operator==(const Log&) const = default;
};
}  // namespace act

namespace log_level {
inline constexpr std::uint8_t kDebug = 0, kInfo = 1, kWarning = 2, kError = 3;
}

struct EngineAction
    : std::variant<act::SendPrompt, act::SendFollowUp, act::CancelTurn, act::AnswerPermission,
                   act::AnswerQuestion, act::SetConfig, act::Close, act::Speak, act::CutSpeech,
                   act::PauseSpeech, act::ResumeSpeech, act::Earcon, act::ConfigureTurn, act::FinishPttTurn,
                   act::SetListening, act::SetMicActive, act::Ui, act::ArmTimer, act::CancelTimer,
                   act::RestartAgent, act::Log> {
    using variant::variant;
};
using EngineActions = std::vector<EngineAction>;

// What the session hands the voice side, unchanged: the actions from Speak to
// SetMicActive.
struct VoiceCmd : std::variant<act::Speak, act::CutSpeech, act::PauseSpeech, act::ResumeSpeech, act::Earcon,
                               act::ConfigureTurn, act::FinishPttTurn, act::SetListening, act::SetMicActive> {
    using variant::variant;
};
// The voice command of an action, or none for actions of other targets.
std::optional<VoiceCmd> voice_cmd(const EngineAction& action);

}  // namespace mrm::conv::engine
