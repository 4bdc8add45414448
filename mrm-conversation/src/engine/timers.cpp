// Timer ticks: every due kind runs once, in ascending kind order.
#include <vector>

#include "mrm/conv/engine/engine.hpp"

namespace mrm::conv::engine {

void Engine::on_tick(TimeMs now) {
    std::vector<std::uint32_t> due;
    for (const auto& [kind, at] : s_.timers)
        if (at <= now) due.push_back(kind);  // the map is ordered by kind
    for (auto kind : due) {
        s_.timers.erase(kind);  // the session already dropped it: no cancel
        run_timer(kind, now);
    }
}

void Engine::run_timer(std::uint32_t kind, TimeMs now) {
    switch (kind) {
        case timer::kSlowAnswer:
            on_slow_answer();
            break;
        case timer::kQuietAgent:
            on_quiet_agent(now);
            break;
        case barge_timer::kPauseCheck:
        case barge_timer::kGiveUp:
        case barge_timer::kQuietTail:
            apply_barge_actions(s_.barge.on_timer(now), now);
            break;
        case timer::kCancelWatchdog:
            on_cancel_watchdog(now);
            break;
        case timer::kPermission:
            apply_desk_effects(s_.desk.tick(now), now);
            break;
        case timer::kCommandConfirm:
            if (s_.command_confirm_deadline && *s_.command_confirm_deadline < now)
                s_.command_confirm_deadline.reset();
            break;
        case timer::kPendingQuestion:
            if (s_.pending_question && s_.pending_question->deadline_ms <= now) s_.pending_question.reset();
            break;
        case timer::kNudge:
            on_nudge(now);
            break;
        case timer::kSpeechQueue:
            apply_queue_effects(s_.queue.tick(now), now);
            break;
        default:
            break;  // kinds whose owners are not wired yet, and the never-armed 7, 11 and 13
    }
}

}  // namespace mrm::conv::engine
