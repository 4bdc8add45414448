// Operations other parts of the engine own, in a minimal form until theirs
// land; each owner deletes its body here when it rebases.
#include <fmt/format.h>

#include "mrm/conv/engine/engine.hpp"

namespace mrm::conv::engine {

namespace ui = types::ui;

// provisional until turn cancellation lands
void Engine::cancel_turn(TimeMs now, bool) {
  apply_queue_effects(s_.queue.silence(), now);
  s_.phase = EnginePhase::Stopping;
  emit(act::CancelTurn{});
}

// provisional until turn cancellation lands
void Engine::clear_turn_timers() {
  for (auto kind : {timer::kSlowAnswer, timer::kQuietAgent, timer::kCancelWatchdog, timer::kNudge})
    arm_timer(kind, std::nullopt);
  s_.nudge.count = 0;
  s_.slow_notice_given = false;
}

// provisional until permission asks land
void Engine::handle_permission_asked(const types::agent::ev::PermissionAsked& asked, TimeMs now) {
  apply_desk_effects(s_.desk.on_request(asked.key, asked.req, nullptr, now), now);
}

// provisional until permission asks land
void Engine::handle_permission_resolved(const types::agent::ev::PermissionResolved& resolved, TimeMs now) {
  apply_desk_effects(s_.desk.on_resolved(resolved.key, now), now);
}

// provisional until agent questions land
void Engine::handle_question_asked(const types::agent::ev::QuestionAsked& asked, TimeMs) {
  log(fmt::format("agent question {} not handled yet", asked.key.text), log_level::kWarning);
}

// provisional until agent restart lands
void Engine::restart_agent(TimeMs) { emit(act::RestartAgent{}); }

}  // namespace mrm::conv::engine
