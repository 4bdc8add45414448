// Operations other parts of the engine own, in a minimal form until theirs
// land; each owner deletes its body here when it rebases.
#include <fmt/format.h>

#include "mrm/conv/engine/engine.hpp"

namespace mrm::conv::engine {

namespace ui = types::ui;

// provisional until utterance dispatch lands
void Engine::finish_utterance(TimeMs now) {
  s_.user_speech.reset();
  apply_queue_effects(s_.queue.pump(true, now), now);
  auto& ls = s_.listen_state;
  if (ls == ListenState::Hearing || ls == ListenState::Finishing || ls == ListenState::PttHeld)
    ls = s_.input_mode == InputMode::Ptt ? ListenState::PttIdle : ListenState::Listening;
}

// provisional until utterance dispatch lands
void Engine::send_voice_prompt(std::string_view text, types::agent::PromptKind kind, TimeMs) {
  emit(act::SendPrompt{"[voice] " + std::string(text), kind});
  s_.phase = EnginePhase::Sent;
}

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

// provisional until the turn end lands
void Engine::end_turn(std::string turn_id, types::agent::StopReason stop, TimeMs now) {
  if (!s_.turn) begin_turn(std::move(turn_id), now);
  if (!s_.turn) return;
  speak_say_sentences(say::end_turn(s_.turn->reply), now);
  flush_reply_markdown(now);
  const bool done = std::holds_alternative<types::agent::stop::EndTurn>(stop);
  drop_turn(done ? ui::WorkState::Done : ui::WorkState::Error, now);
  if (s_.phase >= EnginePhase::Idle && s_.phase <= EnginePhase::Stopping) s_.phase = EnginePhase::Idle;
  clear_turn_timers();
}

// provisional until the turn end lands
void Engine::finish_turn_lines(ui::WorkState state, TimeMs now) {
  if (!s_.turn) return;
  if (s_.turn->reply_item_id) {
    ui::patch::Agent p;
    p.markdown = s_.turn->raw_text;
    p.streaming = false;
    push_ui(upd::TranscriptPatch{*s_.turn->reply_item_id, ui::TranscriptPatch{std::move(p)}});
  }
  if (s_.turn->work_item_id) {
    ui::patch::Work p;
    p.state = state;
    p.ended_at = now;
    push_ui(upd::TranscriptPatch{*s_.turn->work_item_id, ui::TranscriptPatch{std::move(p)}});
  }
}

// provisional until tool steps land
void Engine::handle_step(const types::work::WorkStep&, TimeMs now) { begin_turn(std::nullopt, now); }

// provisional until tool steps land
void Engine::handle_plan(const types::agent::ev::Plan& plan, TimeMs now) {
  begin_turn(plan.turn.text.empty() ? std::nullopt : std::optional<std::string>(plan.turn.text), now);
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

}  // namespace mrm::conv::engine
