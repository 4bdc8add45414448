// Operations other parts of the engine own, in a minimal form until theirs
// land; each owner deletes its body here when it rebases.
#include "mrm/conv/engine/engine.hpp"

namespace mrm::conv::engine {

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

// provisional until the progress nudge lands
void Engine::rearm_nudge() {}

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

// provisional until reply speech lands
void Engine::speak_sentences(std::vector<std::string> sentences, TimeMs now) {
  auto admitted = s_.queue.enqueue(UttKind::Reply, std::move(sentences), {}, now);
  s_.caption_texts[admitted.id] = CaptionText{{}, std::nullopt, UttKind::Reply};
  apply_queue_effects(std::move(admitted.effects), now);
}

}  // namespace mrm::conv::engine
