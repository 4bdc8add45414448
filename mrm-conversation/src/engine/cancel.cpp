// Cancelling the running turn, the second cancel that ends it locally, the
// watchdog that restarts an agent ignoring the cancel, and the restart.
#include <fmt/format.h>

#include "mrm/conv/engine/engine.hpp"

namespace mrm::conv::engine {

namespace ui = types::ui;

void Engine::cancel_turn(TimeMs now, bool speak_confirmation) {
    const auto p = s_.out.phase();
    if (!turn_under_way(p)) return;  // no turn to cancel
    if (p == EnginePhase::Stopping) {
        // The user asked twice: do not wait for the agent any longer.
        log("Second cancel request received while already cancelling; force-stopping turn locally");
        const std::string id = s_.track.turn() ? s_.track.turn()->id : std::string("force_cancel");
        const TimeMs asked_at = s_.track.cancel_requested_at_ms();
        end_turn(id, types::agent::StopReason{types::agent::stop::Cancelled{true}}, now);
        // The agent has not ended it: until it does, prompts wait, and one that never does is
        // restarted when the first stop's watchdog runs out, as it would have been.
        if (is_connected(s_.out.phase())) {
            s_.track.owe_end(asked_at);
            arm_timer(TimerKind::CancelWatchdog, asked_at + timings_.cancel_watchdog_ms);
        }
        update_speaker_state();
        publish_display_state();
        return;
    }
    std::optional<std::string> confirmation;
    if (speak_confirmation) confirmation = fmt::format("Okay, I stopped {}.", agent_label());
    s_.track.request_cancel(now, std::move(confirmation));
    if (auto* turn = s_.track.live()) say::suppress(turn->reply);  // held and streaming say lines are dropped
    if (!s_.desk.empty()) apply_desk_effects(s_.desk.withdraw_all(), now);
    apply_queue_effects(s_.queue.silence(), now);
    move_phase(EnginePhase::Stopping);
    for (auto kind : {TimerKind::SlowAnswer, TimerKind::QuietAgent, TimerKind::Nudge})
        arm_timer(kind, std::nullopt);
    arm_timer(TimerKind::CancelWatchdog, now + timings_.cancel_watchdog_ms);
    emit(act::CancelTurn{});
    update_speaker_state();  // the silenced voice no longer counts as speaking
    publish_display_state();
}

void Engine::on_cancel_watchdog(TimeMs now) {
    if (s_.out.phase() != EnginePhase::Stopping && !(s_.track.end_owed() && is_connected(s_.out.phase())))
        return;
    const std::string agent = agent_label();
    log(fmt::format("{} ignored cancel for {} ms: restarting", agent, timings_.cancel_watchdog_ms),
        log_level::kWarning);
    push_toast(ui::ToastTone::Amber, "refresh", "Restarting",
               fmt::format("{} didn't stop, so I'm restarting it.", agent));
    restart_agent(now);
}

void Engine::restart_agent(TimeMs now) {
    if (s_.out.phase() == EnginePhase::None) {
        // No session to restart (ended, or none yet): said once, and nothing is tried.
        log("restart ignored: not connected", log_level::kWarning);
        push_toast(ui::ToastTone::Amber, "alert", fmt::format("Couldn't restart {}", agent_label()),
                   "Not connected.");
        return;
    }
    // An agent that stopped (or one already being restarted) may have been started again by its
    // runner meanwhile; that one is kept. Only a running agent that is stuck is replaced.
    const bool again = s_.out.phase() == EnginePhase::Restarting;
    const bool stopped = s_.out.phase() == EnginePhase::Offline || again;
    if (!again) restart_from_ = s_.out.phase();
    // The turn dies with the agent: what it was saying stops now, as at a stop, not over the new one.
    if (turn_under_way(s_.out.phase())) silence_dead_turn(now);
    // Answered: a restart question still to be said (or being said) is not said over the restart.
    withdraw_restart_question(now);
    move_phase(EnginePhase::Restarting);
    push_ui(upd::Banner{std::nullopt});
    // Asked again while it restarts: the same restart, not one more line in the transcript.
    if (!again)
        restart_line_ = push_sys_line(ui::SysIcon::Refresh, fmt::format("Restarting {}", agent_label()), now);
    emit(act::RestartAgent{stopped});
}

EngineActions Engine::restart_refused(std::string_view why, TimeMs now) {
    if (s_.out.phase() == EnginePhase::Restarting) {
        const std::string agent = agent_label();
        if (turn_under_way(restart_from_)) {
            // The stop the agent ignored ends here, as a second Stop would: what was queued after
            // it goes out, and the session takes prompts again.
            restart_not_done(
                fmt::format("Couldn't restart {} ({}) \u00b7 stopped waiting for its turn", agent, why), now);
            move_phase(EnginePhase::Idle);  // the stop still counts as asked for (`cancel_pending`)
            const std::string id = s_.track.turn() ? s_.track.turn()->id : std::string("force_cancel");
            end_turn(id, types::agent::StopReason{types::agent::stop::Cancelled{true}}, now);
        } else {
            // Nothing was started again: the agent is as it was, stopped or still running.
            restart_not_done(fmt::format("Couldn't restart {} ({})", agent, why), now);
            move_phase(is_connected(restart_from_) ? EnginePhase::Idle : EnginePhase::Offline);
            drop_queued_prompts(fmt::format("{} couldn't be restarted", agent), Dropped::ToComposer);
        }
        update_speaker_state();
        publish_display_state();
    }
    after_step(now);
    EngineActions out;
    out.swap(outbox_);
    return out;
}

void Engine::restart_not_done(std::string text, TimeMs now) {
    // The restart never began: its "Restarting" line says so in its place, not beside it.
    if (restart_line_.empty()) {
        push_sys_line(ui::SysIcon::Alert, std::move(text), now);
        return;
    }
    ui::patch::Sys p;
    p.text = std::move(text);
    p.icon = ui::SysIcon::Alert;
    push_ui(upd::TranscriptPatch{std::exchange(restart_line_, {}), ui::TranscriptPatch{std::move(p)}});
}

void Engine::silence_dead_turn(TimeMs now) {
    apply_queue_effects(s_.queue.silence(), now);
    take_back_caption(s_.out.caption_shown());
}

void Engine::clear_turn_timers() {
    for (auto kind :
         {TimerKind::SlowAnswer, TimerKind::QuietAgent, TimerKind::CancelWatchdog, TimerKind::Nudge})
        arm_timer(kind, std::nullopt);
    s_.track.watch_reset();
}

}  // namespace mrm::conv::engine
