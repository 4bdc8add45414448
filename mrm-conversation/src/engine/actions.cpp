/*
 * Converts what the engine decides into the forms its receivers take: a UI update becomes a UI
 * event with a sequence number, and an action meant for the voice side becomes a VoiceCmd. Both
 * conversions visit a variant and leave the source unchanged. Nothing is counted or stored here,
 * so the caller supplies the sequence number. Engine ids also get their fixed text names here.
 */
#include "mrm/conv/engine/actions.hpp"

#include "mrm/conv/engine/inputs.hpp"

namespace mrm::conv::engine {

namespace uev = types::ui::ev;

types::ui::UiEvent UiUpdate::into_ui_event(std::uint32_t seq) const {
    // There is an overload for each update kind and no generic fallback, so a new alternative
    // without one stops the build at std::visit instead of getting lost at run time. The events
    // are filled by position, so the argument order must follow the field order of the uev types.
    struct Retag {
        std::uint32_t seq;
        types::ui::UiEvent operator()(const upd::Phase& u) const { return uev::Phase{seq, u.phase, u.sub}; }
        types::ui::UiEvent operator()(const upd::Mic& u) const { return uev::Mic{seq, u.mic}; }
        types::ui::UiEvent operator()(const upd::Mode& u) const { return uev::Mode{seq, u.mode}; }
        types::ui::UiEvent operator()(const upd::Engine& u) const {
            return uev::Engine{seq, u.engine, u.reason};
        }
        types::ui::UiEvent operator()(const upd::Conn& u) const { return uev::Conn{seq, u.conn}; }
        types::ui::UiEvent operator()(const upd::YouCaption& u) const {
            return uev::YouCaption{seq, u.text, u.stable_chars, u.is_final};
        }
        types::ui::UiEvent operator()(const upd::WispCaption& u) const {
            // The utterance id goes out as text, while the other fields are passed on as they are.
            return uev::WispCaption{seq, types::ids::utt_text(u.utterance), u.text, u.cut};
        }
        types::ui::UiEvent operator()(const upd::TranscriptAppend& u) const {
            return uev::TranscriptAppend{seq, u.item};
        }
        types::ui::UiEvent operator()(const upd::TranscriptPatch& u) const {
            return uev::TranscriptPatch{seq, u.id, u.patch};
        }
        types::ui::UiEvent operator()(const upd::WorkStep& u) const {
            return uev::WorkStep{seq, u.work_id, u.step};
        }
        types::ui::UiEvent operator()(const upd::WorkPlan& u) const {
            return uev::WorkPlan{seq, u.work_id, u.plan};
        }
        types::ui::UiEvent operator()(const upd::Permission& u) const {
            return uev::Permission{seq, u.request};
        }
        types::ui::UiEvent operator()(const upd::Reaction& u) const {
            return uev::Reaction{seq, u.emotion, u.ttl_ms};
        }
        types::ui::UiEvent operator()(const upd::Toast& u) const { return uev::Toast{seq, u.toast}; }
        types::ui::UiEvent operator()(const upd::Banner& u) const { return uev::Banner{seq, u.banner}; }
        types::ui::UiEvent operator()(const upd::Navigate& u) const { return uev::Navigate{seq, u.screen}; }
        types::ui::UiEvent operator()(const upd::TranscriptClear&) const { return uev::TranscriptClear{seq}; }
        types::ui::UiEvent operator()(const upd::AgentConfig& u) const {
            return uev::AgentConfig{seq, u.options};
        }
        types::ui::UiEvent operator()(const upd::ComposerDraft& u) const {
            return uev::ComposerDraft{seq, u.text, u.draft, u.revised};
        }
    };
    // UiUpdate derives from its variant; the cast hands std::visit the plain variant base.
    return std::visit(Retag{seq}, static_cast<const variant&>(*this));
}

// An action outside the list below, such as act::CancelTurn, gives nullopt, and the caller has to
// route it some other way.
std::optional<VoiceCmd> voice_cmd(const EngineAction& action) {
    return std::visit(
        [](const auto& a) -> std::optional<VoiceCmd> {
            using A = std::decay_t<decltype(a)>;
            // The named list decides, because being convertible to VoiceCmd does not by itself
            // make an action a voice command. A listed type that VoiceCmd cannot hold gives
            // nullopt without a build error, so a new voice action has to be added in both places.
            if constexpr (std::is_constructible_v<VoiceCmd, A> &&
                          (std::is_same_v<A, act::Speak> || std::is_same_v<A, act::CutSpeech> ||
                           std::is_same_v<A, act::PauseSpeech> || std::is_same_v<A, act::ResumeSpeech> ||
                           std::is_same_v<A, act::Earcon> || std::is_same_v<A, act::ConfigureTurn> ||
                           std::is_same_v<A, act::FinishPttTurn> || std::is_same_v<A, act::SetListening> ||
                           std::is_same_v<A, act::SetMicActive>))
                return VoiceCmd{a};
            else
                return std::nullopt;
        },
        static_cast<const EngineAction::variant&>(action));
}

// The views point at string literals and stay valid for the whole run. Leaving out a default lets
// the compiler warn when an enumerator has no case.
std::string_view engine_id_name(EngineId id) noexcept {
    switch (id) {
        case EngineId::FluxStt:
            return "fluxStt";
        case EngineId::FluxTts:
            return "fluxTts";
        case EngineId::Aura2Ws:
            return "aura2Ws";
        case EngineId::AuraRest:
            return "auraRest";
        case EngineId::Moonshine:
            return "moonshine";
        case EngineId::Parakeet110m:
            return "parakeet110m";
        case EngineId::Parakeet600m:
            return "parakeet600m";
        case EngineId::Kokoro:
            return "kokoro";
        case EngineId::Supertonic:
            return "supertonic";
        case EngineId::OneCore:
            return "oneCore";
        case EngineId::Fake:
            return "fake";
    }
    // Reached only by a value that matches no case, for example an integer cast to EngineId.
    return "?";
}

}  // namespace mrm::conv::engine
