// Timer ticks: every due kind runs once, in ascending kind order.
#include <vector>

#include "mrm/conv/engine/engine.hpp"

namespace mrm::conv::engine {

void Engine::on_tick(TimeMs now) {
    for (TimerKind kind : s_.out.due_timers(now)) {
        s_.out.drop_fired(kind);  // the session already dropped it: no cancel
        run_timer(kind, now);
    }
}

void Engine::run_timer(TimerKind kind, TimeMs now) {
    switch (kind) {
        case TimerKind::SlowAnswer:
            on_slow_answer();
            break;
        case TimerKind::QuietAgent:
            on_quiet_agent(now);
            break;
        case TimerKind::BargePauseCheck:
        case TimerKind::BargeGiveUp:
        case TimerKind::BargeQuietTail:
            apply_barge_actions(s_.barge.on_timer(now), now);
            break;
        case TimerKind::CancelWatchdog:
            on_cancel_watchdog(now);
            break;
        case TimerKind::Permission:
            apply_desk_effects(s_.desk.tick(now), now);
            break;
        case TimerKind::CommandConfirm:
            s_.track.expire_confirm(now);
            break;
        case TimerKind::PendingQuestion:
            question_settled(s_.track.expire_question(now));
            break;
        case TimerKind::Nudge:
            on_nudge(now);
            break;
        case TimerKind::SpeechQueue:
            apply_queue_effects(s_.queue.tick(now), now);
            break;
        default:
            break;  // a kind with no owner: dropped when due
    }
}

}  // namespace mrm::conv::engine
