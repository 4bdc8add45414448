// Playback, microphone and push-to-talk events from the voice side.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "mrm/conv/engine/engine.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::engine {

namespace ui = types::ui;

namespace {

std::string_view ptt_name(PttEvent e) {
    switch (e) {
        case PttEvent::Down:
            return "Down";
        case PttEvent::Up:
            return "Up";
        case PttEvent::Cancelled:
            return "Cancelled";
    }
    return "?";
}

}  // namespace

// The common end of a line that finished, was interrupted or failed. Echo tracking and the
// barge-in detector hear of it before the utterance is closed. The queue is not told here: on_tts
// does that after each call, so the old line is closed before the queue's effects are applied.
void Engine::playback_ended(UttId id, TimeMs now) {
    s_.echo.mark_finished(id, now);
    apply_barge_actions(s_.barge.on_playback_finished(id, now), now);
    utterance_ended(id, now);
}

// An event type without a branch here is passed over silently; unlike on_ui, nothing stops the
// build when one is added.
void Engine::on_tts(const TtsEvent& event, TimeMs now) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, tts::Started>) {
                s_.echo.mark_started(e.utterance, now);
                s_.out.caption_heard(e.utterance);
                // The caption can be missing, and then the line does not count as a question. One
                // that carries a key does, and the barge-in detector is told so when playback
                // starts.
                const auto* caption = s_.out.caption(e.utterance);
                const bool question = caption && caption->key.has_value();
                apply_barge_actions(s_.barge.on_playback_started(e.utterance, question, now), now);
                s_.track.progress_heard(now);  // nudges count from the persona's last words
            } else if constexpr (std::is_same_v<T, tts::Finished> || std::is_same_v<T, tts::Interrupted>) {
                playback_ended(e.utterance, now);
                apply_queue_effects(s_.queue.on_playback_finished(e.utterance, now), now);
            } else if constexpr (std::is_same_v<T, tts::Error>) {
                log(fmt::format("tts error (fatal={}): {}", e.fatal, e.message));
                // An error may name no utterance. It is then charged to the line the queue is
                // playing, so that the line still ends and the queue can move on. With no current
                // line either, the log entry is all that happens.
                std::optional<UttId> id = e.utterance;
                if (!id && s_.queue.current()) id = s_.queue.current()->id;
                if (!id) return;
                playback_ended(*id, now);
                apply_queue_effects(s_.queue.on_playback_finished(*id, now), now);
            }
        },
        static_cast<const TtsEvent::variant&>(event));
}

// As in on_tts, an event type without a branch has no effect.
void Engine::on_mic(const MicEvent& event, TimeMs now) {
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, mic::VoiceActivity>) {
                const auto ls = s_.listen.state();
                // This block only logs; the decision about the sound is made below it. The
                // threshold is optional and is written as "none" when the detector gives none.
                if (s_.barge.state != BargeState::Idle && s_.barge.legacy()) {
                    // Both gates of a pause on sound alone, for the barge-in measurement.
                    const auto thr = s_.barge.onset_threshold();
                    log(fmt::format(
                        "voice onset while speaking: probability {:.2f} against {} (class {}), listening {}",
                        e.probability, thr ? fmt::format("{:.2f}", *thr) : std::string("none"),
                        s_.barge.audio_class, listen_state_name(ls)));
                }
                // These are the same four states gate_open in voice_commands.cpp lists, and the
                // two should stay in step. In any other state the sound is not passed to the
                // detector, so it cannot begin a barge-in.
                if (ls == ListenState::Listening || ls == ListenState::Hearing ||
                    ls == ListenState::Finishing || ls == ListenState::PttHeld) {
                    apply_barge_actions(s_.barge.on_voice(e.probability, e.at_ms, now), now);
                } else if (s_.queue.current()) {
                    emit(act::ResumeSpeech{});  // a pause never outlives a closed microphone
                }
            } else if constexpr (std::is_same_v<T, mic::VoiceEnded>) {
                apply_barge_actions(s_.barge.on_voice_end(now), now);
            } else if constexpr (std::is_same_v<T, mic::AudioClass>) {
                // Headphones override whatever was reported. Otherwise the value is capped at 3
                // while it is still 32 bits wide: a report of 256 becomes 3, where narrowing it
                // first would give 0.
                const std::uint8_t cls =
                    s_.settings.mic.headphones
                        ? 3
                        : static_cast<std::uint8_t>(std::min<std::uint32_t>(e.audio_class, 3));
                s_.listen.class_reported(cls);
                apply_barge_actions(s_.barge.set_class(cls), now);
            } else if constexpr (std::is_same_v<T, mic::VoiceUnavailable>) {
                log(fmt::format("voice unavailable: {}", e.reason));
                s_.listen.recognition_lost(e.reason);
                s_.listen.held_elsewhere(false, std::nullopt);  // no audio engine watches now
            } else if constexpr (std::is_same_v<T, mic::MicMissing>) {
                log(e.missing ? "no microphone: typing only" : "microphone back");
                // A microphone gone mid-turn ends the turn: nothing more of it can be heard, and the
                // words heard so far go to the composer instead of being lost with it.
                const bool turn_open = s_.listen.user_speech().has_value() || !s_.listen.heard().empty();
                // Nothing is cut short unless a turn is really open in a live state and the
                // listening side is not deaf. The turn may be open through speech under way or
                // through words already heard, hence the two tests joined above.
                if (e.missing && !s_.listen.deaf() && is_live(s_.listen.state()) && turn_open) {
                    // The words are taken before finish_utterance closes the turn. If none were
                    // heard, the turn still ends but no toast appears.
                    const std::string heard = cut_turn_short();
                    finish_utterance(now);
                    if (!heard.empty()) {
                        push_toast(ui::ToastTone::Amber, "mic", "Didn't catch that",
                                   fmt::format("The microphone went away. Heard so far: \u201c{}\u201d "
                                               "\u2014 added to the composer, to send or change.",
                                               heard));
                    }
                }
                // The getter and the setter share a name, so the old value must be read before the
                // next line overwrites it. The toast needs a real change from missing to present:
                // a second report that the microphone is there shows nothing.
                const bool was_missing = s_.listen.microphone_missing();
                s_.listen.microphone_missing(e.missing);
                if (!e.missing && was_missing && !e.unknown)
                    push_toast(ui::ToastTone::Mint, "mic", "Microphone back", microphone_back_text(),
                               std::string(ui::kMicToastId));
            } else if constexpr (std::is_same_v<T, mic::MicInUse>) {
                // The holder is recorded before anything else, even with pausing switched off.
                // pause_for_other_app reads the program's name from it, and on_settings_changed
                // asks for it when the pause setting is switched on during a call.
                s_.listen.held_elsewhere(e.in_use, e.app);
                if (!e.in_use) {
                    resume_after_other_app();
                } else if (s_.settings.mic.auto_pause_on_call) {
                    pause_for_other_app(now);
                } else {
                    // Both can record: listening goes on beside the other program.
                    log(fmt::format("{} uses the microphone; listening goes on (pausing for it is off)",
                                    e.app ? *e.app : std::string("another app")));
                }
            }
        },
        static_cast<const MicEvent::variant&>(event));
}

// Only hands-free listening is paused, and only from Listening or Hearing. An utterance under way
// is cut short and finished first; in every other state the call returns without a toast.
void Engine::pause_for_other_app(TimeMs now) {
    if (s_.listen.input_mode() != InputMode::Handsfree) return;
    if (s_.listen.state() == ListenState::Hearing) {
        (void)cut_turn_short();
        finish_utterance(now);
    } else if (s_.listen.state() != ListenState::Listening) {
        return;
    }
    move_listen(ListenState::Paused);
    emit(act::SetListening{false});
    // The toast carries the shared microphone id, by which mute_microphone withdraws it when its
    // promise to resume no longer holds.
    push_toast(ui::ToastTone::Amber, "mic", "Listening paused",
               fmt::format("{} is using the microphone. I'll resume when it's done.",
                           s_.listen.holder() ? *s_.listen.holder() : std::string("another app")),
               std::string(ui::kMicToastId));
}

void Engine::resume_after_other_app() {
    // Muting during the pause moves the state on to Muted, so the other program letting go does
    // not undo the user's mute.
    if (s_.listen.state() != ListenState::Paused) return;
    move_listen(s_.listen.resting());
    // Push-to-talk chosen during the pause: nothing listens until the key is held.
    if (s_.listen.resting() == ListenState::PttIdle) {
        push_toast(ui::ToastTone::Mint, "mic", "Microphone free",
                   fmt::format("Hold {} to talk.", ptt_key_name()), std::string(ui::kMicToastId));
        return;
    }
    emit(act::SetListening{true});
    push_toast(ui::ToastTone::Mint, "mic", "Listening again", "", std::string(ui::kMicToastId));
}

// Lost recognition is tested before the listening state, because no state can bring the voice back
// while it is down.
std::string Engine::microphone_back_text() const {
    if (s_.listen.recognition_down()) {
        std::string why(types::unicode::trim(s_.listen.recognition_why()));
        if (why.empty()) return "Voice stays off; you can type.";
        // A stop is added only where one is lacking: "no model" and "no model." both end as "Voice
        // stays off: no model."
        if (why.back() != '.') why += '.';
        return "Voice stays off: " + why;
    }
    switch (s_.listen.state()) {
        case ListenState::Off:
            return "Listening starts with the next session.";
        case ListenState::Muted:
            return "The microphone is muted; unmute to talk.";
        case ListenState::Typing:
            return "Voice is paused while you type.";
        case ListenState::PttIdle:
            return fmt::format("Hold {} to talk.", ptt_key_name());
        case ListenState::Paused:
            return "Another app is using it; listening resumes when it's done.";
        // The states that hear share the closing line. They are listed instead of left to a
        // default, so that a compiler can report a state added later.
        case ListenState::Listening:
        case ListenState::Hearing:
        case ListenState::Finishing:
        case ListenState::PttHeld:
            break;
    }
    return "Listening again.";
}

// The state is read once, before the event changes anything, so the tests below see what held when
// the key moved. With the microphone off or muted the key is ignored altogether; pressing it does
// not unmute.
void Engine::on_ptt(PttEvent event, TimeMs now) {
    const auto ls = s_.listen.state();
    if (ls == ListenState::Off || ls == ListenState::Muted) {
        log(fmt::format("ptt {} ignored: mic off", ptt_name(event)));
        return;
    }
    switch (event) {
        case PttEvent::Down:
            // Pressing the key interrupts the persona.
            apply_barge_actions(s_.barge.interrupt(), now);
            if (ls == ListenState::Typing) emit(act::SetListening{true});
            s_.queue.set_hold(true);
            s_.listen.press_begins(now);
            mark_user_speech(now);
            move_listen(ListenState::PttHeld);
            emit(act::SetListening{true});
            break;
        case PttEvent::Up:
            // Releasing the key only asks for the turn to be finished. The state stays PttHeld
            // here, and a release without a held press does nothing.
            if (ls == ListenState::PttHeld) emit(act::FinishPttTurn{true});
            break;
        case PttEvent::Cancelled:
            if (ls != ListenState::PttHeld) break;
            (void)s_.listen.take_pressed_again();  // the press held now is the one abandoned
            finish_utterance(now);                 // in push-to-talk mode this shuts the gate again
            // The empty caption takes the abandoned words off the screen.
            push_ui(upd::YouCaption{"", 0, true});
            break;
    }
}

// Actions are carried out in the order given, and an empty span does nothing. Each pause or resume
// has two halves that belong together: the action sent out and the speaker state kept for the
// display.
void Engine::apply_barge_actions(std::span<const BargeAction> actions, TimeMs now) {
    for (const auto& a : actions) {
        if (std::holds_alternative<barge::Pause>(a)) {
            emit(act::PauseSpeech{});
            s_.out.speaker_paused();
        } else if (std::holds_alternative<barge::Resume>(a)) {
            emit(act::ResumeSpeech{});
            s_.out.speaker_resumed();
        } else if (const auto* c = std::get_if<barge::Confirm>(&a)) {
            log(fmt::format("barge-in confirmed on UttId({})", c->utt.value));
            apply_queue_effects(s_.queue.barge_in(), now);
            // A confirmed barge-in sends no resume, since the queue's effects deal with the
            // interrupted line. The paused mark still has to be cleared, or it would outlast the
            // line it was set for.
            s_.out.speaker_resumed();
        }
    }
}

}  // namespace mrm::conv::engine
