// The window's commands: typed prompts, composer focus, mode and mute,
// stopping and cancelling, permission answers, restart, settings changes and
// agent configuration changes.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>
#include <mrm/json/debug.hpp>

#include "mrm/conv/engine/engine.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::engine {

namespace ui = types::ui;
namespace cmd = types::ui::cmd;

namespace {

// Smaller patience changes leave the recogniser as it is.
constexpr float kPatienceEpsilon = 1.1920929e-7f;

// The return after the switch covers a value outside the four named ones, which then counts as a
// click. There is no default case, so a compiler can still point out an enumerator added without a
// line here.
ui::PermVia perm_via(ui::AnswerVia via) {
    switch (via) {
        case ui::AnswerVia::Voice:
            return ui::PermVia::Voice;
        case ui::AnswerVia::Click:
            return ui::PermVia::Click;
        case ui::AnswerVia::Widget:
            return ui::PermVia::Widget;
        case ui::AnswerVia::Keyboard:
            return ui::PermVia::Keyboard;
    }
    return ui::PermVia::Click;
}

}  // namespace

// The last branch holds a static_assert, so a command type added to the variant does not compile
// until it gets a branch of its own. The cast to the variant base is what lets std::visit see the
// alternatives.
void Engine::on_ui(const UiCommand& command, TimeMs now) {
    std::visit(
        [&](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, cmd::TypedPrompt>) {
                const std::string_view text = types::unicode::trim(c.text);
                // A prompt of white space alone is dropped without a log line or a toast.
                if (!text.empty()) dispatch_utterance(std::string(text), true, now);
            } else if constexpr (std::is_same_v<T, cmd::ComposerFocus>) {
                on_composer_focus(c.focused, now);
            } else if constexpr (std::is_same_v<T, cmd::SetMode>) {
                // The stored setting is changed along with the live mode, because
                // on_settings_changed compares a new mode with the stored one. Were Ptt set here
                // but Handsfree left in the settings, a later save with Handsfree would look
                // unchanged and leave the window's choice standing.
                if (c.mode != s_.listen.input_mode()) {
                    s_.settings.input.mode = c.mode;
                    set_input_mode(c.mode);
                }
            } else if constexpr (std::is_same_v<T, cmd::MicMute>) {
                if (c.muted)
                    mute_microphone(now);
                else
                    unmute_microphone(now);
            } else if constexpr (std::is_same_v<T, cmd::StopSpeaking>) {
                apply_queue_effects(s_.queue.silence(), now);
            } else if constexpr (std::is_same_v<T, cmd::CancelTurn>) {
                cancel_turn(now, true);
            } else if constexpr (std::is_same_v<T, cmd::AnswerPermission>) {
                log(fmt::format("permission {} answered via {}", c.key.text, c.via));
                apply_desk_effects(s_.desk.answer_click(c.key, c.choice, now), now, perm_via(c.via));
            } else if constexpr (std::is_same_v<T, cmd::Disconnect>) {
                disconnect(false, now);
            } else if constexpr (std::is_same_v<T, cmd::Restart>) {
                restart_agent(now);
            } else if constexpr (std::is_same_v<T, cmd::SettingsChanged>) {
                // The settings arrive behind a pointer that may be empty; they are only
                // dereferenced after this test.
                if (c.settings)
                    on_settings_changed(*c.settings, now);
                else
                    log("settings change without settings", log_level::kWarning);
            } else {
                static_assert(std::is_same_v<T, cmd::SetAgentConfig>);
                on_set_agent_config(c.config_id, c.value);
            }
        },
        static_cast<const UiCommand::variant&>(command));
}

// Focus moves three states to Typing, and losing focus undoes that only if the state is still
// Typing. Focus gained while muted, paused or with the push-to-talk key held changes nothing, so
// the matching loss changes nothing either.
void Engine::on_composer_focus(bool focused, TimeMs now) {
    const auto ls = s_.listen.state();
    if (focused) {
        if (ls != ListenState::Listening && ls != ListenState::Hearing && ls != ListenState::PttIdle) return;
        if (ls == ListenState::Hearing) {
            // The user's speech ends here: what waited for it may play, and what was said is
            // typed on in the composer.
            (void)cut_turn_short();
            // The speech is marked as ended before the queue is pumped, so that the queue is not
            // asked to go on while the user still counts as speaking.
            s_.listen.speech_ended();
            apply_queue_effects(s_.queue.pump(true, now), now);
            move_listen(ListenState::Listening);
        }
        move_listen(ListenState::Typing);
        apply_queue_effects(s_.queue.drop_for_typing(), now);
        emit(act::SetListening{false});
    } else if (ls == ListenState::Typing) {
        // The way back goes to the resting state of the mode in force now, which may have changed
        // while the user typed. In push-to-talk the gate stays shut; on_ptt opens it when the key
        // goes down.
        move_listen(s_.listen.resting());
        if (s_.listen.input_mode() != InputMode::Ptt) emit(act::SetListening{true});
    }
}

// The old settings are a reference to the stored ones, so each comparison with them must come
// before the assignment further down. After it, old and next hold the same values and every change
// would go unnoticed.
void Engine::on_settings_changed(const Settings& next, TimeMs now) {
    const Settings& old = s_.settings;
    const bool lexicon_changed = next.speak.lexicon != old.speak.lexicon;
    const bool mode_changed = next.input.mode != old.input.mode;
    const bool patience_changed = std::fabs(next.turn.patience - old.turn.patience) > kPatienceEpsilon;
    const bool detection_changed = next.turn.detection != old.turn.detection;
    const bool auto_pause_changed = next.mic.auto_pause_on_call != old.mic.auto_pause_on_call;

    s_.desk.set_risky_needs_click(next.permissions.risky_needs_click);

    // Headphones carry no echo; without them the class reported last stands,
    // unless headphones were just taken off.
    std::uint8_t audio_class = s_.listen.echo_class();
    // Headphones now on give class 3. Headphones on before and off now give class 1, until the
    // voice side reports another. Off before and off now keep the class already held.
    if (next.mic.headphones)
        audio_class = 3;
    else if (old.mic.headphones)
        audio_class = 1;
    s_.listen.class_configured(audio_class);

    // The detector closes an open candidate under the new class or switch. A change of anything
    // else (every save of the settings reaches here) leaves a barge-in under way alone.
    BargeActions barge;
    if (audio_class != s_.barge.audio_class || next.barge_in.enabled != old.barge_in.enabled ||
        next.barge_in.min_words != old.barge_in.min_words) {
        // The class is set before configure runs, since an open candidate is judged under it. The
        // actions that come back wait in a local until the new settings are stored; if nothing
        // relevant changed, that local stays empty and nothing is applied.
        s_.barge.audio_class = audio_class;
        barge = s_.barge.configure(next.barge_in.enabled, next.barge_in.min_words);
    }

    // The lexicon is built from next, as the stored settings are still the old ones at this point.
    if (lexicon_changed) s_.lexicon = session_lexicon(next);
    s_.settings = next;
    apply_barge_actions(std::move(barge), now);

    if (mode_changed) {
        // A new mode goes through set_input_mode alone, even if patience or detection changed in
        // the same save. The branch below sends a fresh turn configuration only when hands-free is
        // in force and listening is not off.
        set_input_mode(next.input.mode);
    } else if ((patience_changed || detection_changed) && s_.listen.input_mode() == InputMode::Handsfree &&
               s_.listen.state() != ListenState::Off) {
        emit(turn_config(InputMode::Handsfree));
    }
    // The pause follows the switch at once, for a program that holds the microphone now.
    if (auto_pause_changed && s_.listen.held_elsewhere()) {
        if (next.mic.auto_pause_on_call)
            pause_for_other_app(now);
        else
            resume_after_other_app();
    }
}

// A change must pass four checks in turn: a connected session, a known option, a value offered for
// it, and a value that differs from the current one. The first three refusals publish the
// configuration again; the last only logs, as the agent already has that value.
void Engine::on_set_agent_config(const std::string& config_id, const std::string& value) {
    if (!s_.link.agent_session() || !is_connected(s_.out.phase())) {
        log(fmt::format("config change ignored: not connected ({}={})", config_id, value),
            log_level::kWarning);
        // The picker waits for the list again; tell why the choice did not take.
        push_toast(ui::ToastTone::Amber, "alert", "Not changed", not_connected_text());
        s_.link.republish_config();
        return;
    }
    const auto stored = stored_config_options();
    // The mode may come from the agent's separate mode state and not from its options, so the
    // lookup runs over the combined list. The unmerged list is kept for the test in the Mode case
    // below.
    const auto options = agent_config_options(stored, stored_mode_state());
    auto opt = std::find_if(options.begin(), options.end(), [&](const auto& o) { return o.id == config_id; });
    if (opt == options.end()) {
        log(fmt::format("config change ignored: unknown option {}", config_id), log_level::kWarning);
        s_.link.republish_config();
        return;
    }
    if (std::none_of(opt->values.begin(), opt->values.end(),
                     [&](const auto& v) { return v.value == value; })) {
        log(fmt::format("config change ignored: {} is not offered for {}", value, config_id),
            log_level::kWarning);
        s_.link.republish_config();
        return;
    }
    if (opt->current == value) {
        log(fmt::format("config {} already {}", config_id, value));
        return;
    }
    switch (opt->kind) {
        case ui::AgentConfigKind::Model:
            emit(act::SetConfig{types::agent::change::Model{value}});
            break;
        case ui::AgentConfigKind::Effort:
            emit(act::SetConfig{types::agent::change::Option{config_id, value}});
            break;
        // Suppose the stored options include one of the Mode kind: the change is sent as that
        // option with its id. If the mode was known only from the mode state, the value goes out
        // as a mode change without an id.
        case ui::AgentConfigKind::Mode: {
            // Agents that report the mode as an option of their own set it as one.
            const bool mode_option = std::any_of(stored.begin(), stored.end(), [](const ConfigOption& o) {
                return config_kind_of(o) == ui::AgentConfigKind::Mode;
            });
            if (mode_option)
                emit(act::SetConfig{types::agent::change::Option{config_id, value}});
            else
                emit(act::SetConfig{types::agent::change::Mode{value}});
            break;
        }
    }
}

}  // namespace mrm::conv::engine
