// Voice commands carried out in the engine, and the microphone mute and the
// disconnect they share with the window's buttons.
#include <fmt/format.h>

#include "mrm/conv/commands/voice.hpp"
#include "mrm/conv/engine/engine.hpp"
#include "mrm/conv/floor/summary.hpp"

namespace mrm::conv::engine {

namespace ui = types::ui;
namespace fx = commands::effect;

namespace {

constexpr std::string_view kDefaultPttKey = "Right Alt";

}  // namespace

bool Engine::try_voice_command(std::string_view text, float confidence, TimeMs now) {
    const auto& cs = s_.settings.commands;
    const auto extra = commands::stop_words_from(cs.extra_stop_words);
    const auto match = commands::parse_voice_command(text, confidence, extra, cs.stop_words);
    if (!match) return false;
    run_voice_command(*match, now);
    finish_utterance(now);
    return true;
}

std::string Engine::ptt_key_name() const {
    const auto& stored = s_.settings.input.ptt_key;
    // "Hold RightCtrl to talk." is not what the key is called anywhere the user looks.
    if (timings_.ptt_key_label)
        return timings_.ptt_key_label(stored ? std::optional<std::string_view>(*stored) : std::nullopt);
    return stored.value_or(std::string(kDefaultPttKey));
}

commands::CommandContext Engine::command_context() const {
    commands::CommandContext c;
    c.agent_label = agent_label();
    c.ptt_key_name = ptt_key_name();
    // A turn waiting on a permission is still under way: "stop" must cancel it
    // and "disconnect" must ask first.
    c.busy = turn_under_way(s_.out.phase());
    c.speaking = s_.queue.current() != nullptr;
    c.nothing_changed = !s_.track.turn() || !s_.track.turn()->files_changed;
    const auto last = s_.queue.last_reply_text();
    c.can_repeat = (last && !last->empty()) || s_.track.saved_reply_text().has_value();
    c.speech_muted = s_.queue.muted();
    return c;
}

void Engine::run_voice_command(const commands::CommandMatch& match, TimeMs now) {
    log(fmt::format("voice command: {} ({})", commands::command_name(match.command), match.text));
    for (auto& e : s_.track.acknowledge(match, command_context(), now))
        apply_command_effect(std::move(e), now);
}

void Engine::speak_saved_reply(bool full, TimeMs now) {
    if (!s_.track.saved_reply_text()) return;
    auto summary = floor::summarize(*s_.track.saved_reply_text(),
                                    full ? floor::kReadFullLimits : floor::kRepeatLimits, s_.lexicon);
    if (summary.sentences.empty()) summary.sentences.push_back(std::move(summary.text));
    speak_sentences(std::move(summary.sentences), now);
}

void Engine::apply_command_effect(commands::CommandEffect effect, TimeMs now) {
    std::visit(
        [&](auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, fx::ShowHeard>) {
                push_toast(ui::ToastTone::Brand, "mic", "Heard", std::move(e.text));
            } else if constexpr (std::is_same_v<T, fx::CancelAgentTurn>) {
                cancel_turn(now, /*speak_confirmation=*/false);
            } else if constexpr (std::is_same_v<T, fx::SilenceSpeech>) {
                apply_queue_effects(s_.queue.silence(), now);
            } else if constexpr (std::is_same_v<T, fx::ReplayLastReply>) {
                if (auto replay = s_.queue.replay_last(now)) {
                    s_.out.caption_opened(replay->id, UttKind::Reply);
                    apply_queue_effects(std::move(replay->effects), now);
                } else {
                    speak_saved_reply(false, now);
                }
            } else if constexpr (std::is_same_v<T, fx::ReadLastReplyFull>) {
                speak_saved_reply(true, now);
            } else if constexpr (std::is_same_v<T, fx::SetSpeechMuted>) {
                apply_queue_effects(s_.queue.set_muted(e.muted, now), now);
                if (!e.muted) s_.out.speaker_unmuted();
            } else if constexpr (std::is_same_v<T, fx::MuteMicrophone>) {
                mute_microphone(now);
            } else if constexpr (std::is_same_v<T, fx::SetInputMode>) {
                const auto mode = e.ptt ? InputMode::Ptt : InputMode::Handsfree;
                if (mode != s_.listen.input_mode()) set_input_mode(mode);
            } else if constexpr (std::is_same_v<T, fx::ApplyVerbosity>) {
                s_.settings.narration.verbosity = e.verbosity;
                rearm_nudge();
            } else if constexpr (std::is_same_v<T, fx::Say>) {
                SpeechOptions o;
                o.speak_when_muted = e.speak_when_muted;
                speak(UttKind::Urgent, e.text, std::move(o), now);
            } else if constexpr (std::is_same_v<T, fx::QueuePrompt>) {
                drop_queued_prompts("the turn was stopped");
                s_.track.then_after_cancel(std::move(e.text));
            } else if constexpr (std::is_same_v<T, fx::SendVoicePrompt>) {
                apply_queue_effects(s_.queue.withdraw_for_new_prompt(now), now);
                send_voice_prompt(e.text, PromptKind::Voice, now);
            } else if constexpr (std::is_same_v<T, fx::ArmDisconnectConfirm>) {
                arm_timer(TimerKind::CommandConfirm, e.deadline_ms);
            } else if constexpr (std::is_same_v<T, fx::DisconnectAgent>) {
                arm_timer(TimerKind::CommandConfirm, std::nullopt);
                disconnect(/*keep_speech=*/true, now);
            }
        },
        effect);
}

// ---- microphone mute --------------------------------------------------------------

void Engine::mute_microphone(TimeMs now) {
    const ListenState ls = s_.listen.state();
    if (ls == ListenState::Off || ls == ListenState::Muted) return;
    if (ls == ListenState::Hearing || ls == ListenState::PttHeld) {
        (void)cut_turn_short();
        s_.listen.speech_ended();
        apply_queue_effects(s_.queue.pump(true, now), now);
    }
    move_listen(ListenState::Muted);
    emit(act::SetListening{false});
    emit(act::SetMicActive{false});
    // "I'll resume when it's done" no longer holds: muted, listening does not resume by itself.
    if (ls == ListenState::Paused) withdraw_toast(std::string(ui::kMicToastId));
}

namespace {
// Whether the recogniser hears in this state: not while another program holds the microphone,
// while the user types, or with the push-to-talk key up.
bool gate_open(ListenState ls) noexcept {
    return ls == ListenState::Listening || ls == ListenState::Hearing || ls == ListenState::Finishing ||
           ls == ListenState::PttHeld;
}
}  // namespace

void Engine::unmute_microphone(TimeMs) {
    const ListenState ls = s_.listen.state();
    // Turning on a microphone whose recognition is down tries the voice again. The state stays, and
    // the gate with it: shut while paused for another program, until its hold ends.
    if (s_.listen.recognition_down() && ls != ListenState::Off && ls != ListenState::Muted) {
        emit(act::SetMicActive{true});
        emit(act::SetListening{gate_open(ls)});
        return;
    }
    if (ls != ListenState::Muted) return;
    const bool ptt = s_.listen.input_mode() == InputMode::Ptt;
    move_listen(s_.listen.resting());
    emit(act::SetMicActive{true});
    // Push-to-talk keeps the recogniser's gate shut until the key goes down.
    emit(act::SetListening{!ptt});
}

// ---- disconnect -------------------------------------------------------------------

void Engine::disconnect(bool keep_speech, TimeMs now) {
    if (!keep_speech) {
        apply_queue_effects(s_.queue.silence(), now);
        // The ended screen and the widget would still show the session's last line as said now.
        take_back_caption(s_.out.caption_shown());
    }
    // An empty desk has nothing to withdraw and no card to clear.
    if (!s_.desk.empty()) apply_desk_effects(s_.desk.withdraw_all(), now);
    clear_turn_timers();
    // The turn will never see its end: its reply and card close here, not stay "running".
    drop_turn(ui::WorkState::Cancel, now);
    // Told "Queued": not dropped unsaid. What waited for the start was never sent: it goes back.
    drop_queued_prompts("you ended the session", agent_starting() ? Dropped::ToComposer : Dropped::Gone);
    question_settled(s_.track.drop_question());
    s_.track.session_closed();
    arm_timer(TimerKind::PendingQuestion, std::nullopt);
    arm_timer(TimerKind::CommandConfirm, std::nullopt);
    move_listen(ListenState::Off);
    move_phase(EnginePhase::None);
    emit(act::SetListening{false});
    emit(act::SetMicActive{false});
    emit(act::Close{});
    s_.link.forget();
    push_ui(upd::Conn{std::nullopt});
    // What a banner says of this session's agent (a restart offer, trying again) ends with it.
    push_ui(upd::Banner{std::nullopt});
}

}  // namespace mrm::conv::engine
