// Agent events: the timer preamble, turns, assistant text and thoughts, and
// the reply item of the transcript.
#include "mrm/conv/engine/engine.hpp"

#include <fmt/format.h>

#include "mrm/types/unicode.hpp"

namespace mrm::conv::agent {

namespace ev = types::agent::ev;
using engine::EnginePhase;
using engine::TimeMs;

namespace {

std::optional<std::string> id_of(const types::agent::TurnId& turn) {
    if (turn.text.empty()) return std::nullopt;
    return turn.text;
}

// The first text or thought of a live turn: the agent is thinking.
void to_thinking(engine::Engine& e, const engine::EngineState& s) {
    if (s.track.turn() && !s.track.turn()->replayed && s.out.phase() == EnginePhase::Sent)
        e.move_phase(EnginePhase::Thinking);
}

// Every agent event pushes the quiet-agent question and the nudge further away.
void preamble(engine::Engine& e, TimeMs now) {
    const auto& s = e.state();
    if (!turn_under_way(s.out.phase())) return;
    e.arm_timer(engine::TimerKind::SlowAnswer, std::nullopt);
    if (s.out.phase() != EnginePhase::Stopping)
        e.arm_timer(engine::TimerKind::QuietAgent, now + e.timings().quiet_agent_ms);
    e.rearm_nudge();
}

void on_delta(engine::Engine& e, engine::EngineState& s, const ev::AssistantDelta& d, TimeMs now) {
    e.begin_turn(id_of(d.turn), now);
    if (!s.track.turn()) return;
    to_thinking(e, s);
    if (s.track.turn()->message_id && d.message_id && *s.track.turn()->message_id != *d.message_id) {
        e.finish_message(now);
        if (!s.track.turn()) return;
    }
    if (d.message_id) s.track.live()->message_id = d.message_id;
    // Each message is its own paragraph of the reply, as the screen showed it while streaming.
    if (std::exchange(s.track.live()->message_break, false) &&
        !types::unicode::trim(s.track.turn()->raw_text).empty()) {
        std::string& raw = s.track.live()->raw_text;
        while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t')) raw.pop_back();
        if (!raw.ends_with("\n\n")) raw += raw.ends_with('\n') ? "\n" : "\n\n";
    }
    s.track.live()->raw_text += d.text;
    s.track.live()->last_output_ms = now;
    auto& reply = s.track.live()->reply;
    e.speak_say_sentences(say::feed(reply, reply.scanner.push(d.text)), now);
    e.flush_reply_markdown(now);
}

// What the user said in a replayed turn: its "you" line, without the voice decoration.
void on_user_message(engine::Engine& e, engine::EngineState& s, const ev::UserMessage& m, TimeMs now) {
    if (!s.link.replaying()) return;  // a live prompt was shown when it was sent
    e.begin_turn(id_of(m.turn), now);
    if (!s.track.turn()) return;
    auto& turn = *s.track.live();
    turn.user_text += m.text;
    const std::string shown = engine::clean_prompt_text(engine::strip_voice_decoration(turn.user_text));
    if (shown.empty()) return;
    namespace ui = types::ui;
    if (turn.user_item_id) {
        ui::patch::You p;
        p.text = shown;
        e.push_ui(engine::upd::TranscriptPatch{*turn.user_item_id, ui::TranscriptPatch{std::move(p)}});
        return;
    }
    ui::item::You line;
    line.id = s.out.next_item_id('y');
    line.text = shown;
    line.via = turn.user_text.starts_with(engine::kVoiceMarker) ? ui::YouVia::Voice : ui::YouVia::Typed;
    line.at = e.turn_item_time(now);
    turn.user_item_id = line.id;
    e.push_ui(engine::upd::TranscriptAppend{ui::TranscriptItem{std::move(line)}});
}

void on_thought(engine::Engine& e, engine::EngineState& s, const ev::ThoughtDelta& d, TimeMs now) {
    e.begin_turn(id_of(d.turn), now);
    if (!s.track.turn()) return;
    to_thinking(e, s);
    std::string& t = s.track.live()->thoughts;
    t += d.text;
    constexpr std::size_t kKeep = engine::TurnState::kThoughtBytes;
    if (t.size() > kKeep) {
        std::size_t cut = t.size() - kKeep;
        while (cut < t.size() && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) ++cut;
        t.erase(0, cut);
    }
}

}  // namespace

void handle_agent_event(engine::Engine& e, const engine::AgentEvent& event, TimeMs now) {
    auto& s = e.s_;
    const bool connection_event =
        std::holds_alternative<ev::Ready>(event) || std::holds_alternative<ev::Replaying>(event) ||
        std::holds_alternative<ev::ContactLost>(event) || std::holds_alternative<ev::ContactBack>(event) ||
        std::holds_alternative<ev::ReplayTime>(event);
    if (!connection_event) preamble(e, now);
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ev::Ready>) {
                e.handle_ready(x, now);
            } else if constexpr (std::is_same_v<T, ev::Meta>) {
                e.handle_meta(x.value, now);
            } else if constexpr (std::is_same_v<T, ev::AgentExited>) {
                e.handle_agent_exited(x, now);
            } else if constexpr (std::is_same_v<T, ev::TurnStarted>) {
                e.begin_turn(id_of(x.turn), now);
                to_thinking(e, s);
            } else if constexpr (std::is_same_v<T, ev::AssistantDelta>) {
                on_delta(e, s, x, now);
            } else if constexpr (std::is_same_v<T, ev::AssistantMessageEnd>) {
                e.begin_turn(id_of(x.turn), now);
                e.finish_message(now);
            } else if constexpr (std::is_same_v<T, ev::ThoughtDelta>) {
                on_thought(e, s, x, now);
            } else if constexpr (std::is_same_v<T, ev::Replaying>) {
                s.link.replay(x.value);
                e.log(fmt::format("replaying={}", x.value));
                if (!x.value) e.replay_ended();
            } else if constexpr (std::is_same_v<T, ev::TurnEnded>) {
                // The end of a turn stopped twice: what waited for it goes out now, and it ends
                // as a stopped turn does (what the agent did meanwhile is shown, not told as done).
                if (const auto asked_at = s.track.settle_owed_end()) s.track.owed_end_came(*asked_at);
                e.end_turn(x.turn.text, x.stop, now);
            } else if constexpr (std::is_same_v<T, ev::Step>) {
                e.handle_step(x.value, now);
            } else if constexpr (std::is_same_v<T, ev::Plan>) {
                e.handle_plan(x, now);
            } else if constexpr (std::is_same_v<T, ev::PermissionAsked>) {
                e.handle_permission_asked(x, now);
            } else if constexpr (std::is_same_v<T, ev::PermissionResolved>) {
                e.handle_permission_resolved(x, now);
            } else if constexpr (std::is_same_v<T, ev::QuestionAsked>) {
                e.handle_question_asked(x, now);
            } else if constexpr (std::is_same_v<T, ev::UserMessage>) {
                on_user_message(e, s, x, now);
            } else if constexpr (std::is_same_v<T, ev::ContactLost>) {
                e.handle_contact_lost(x, now);
            } else if constexpr (std::is_same_v<T, ev::ContactBack>) {
                e.handle_contact_back(now);
            } else if constexpr (std::is_same_v<T, ev::ReplayTime>) {
                s.link.replay_time_told(x.at_ms, now);
                if (auto* turn = s.track.live(); turn && turn->replayed && !turn->told_start_ms)
                    turn->told_start_ms = s.link.replay_time();
            }
        },
        static_cast<const engine::AgentEvent::variant&>(event));
}

}  // namespace mrm::conv::agent

namespace mrm::conv::engine {

namespace ui = types::ui;

TurnState TurnState::make(std::string id, TimeMs now, std::optional<PromptKind> prompt_kind, bool replayed,
                          say::ReplyState reply) {
    TurnState t;
    t.id = std::move(id);
    t.replayed = replayed;
    t.started_at_ms = now;
    t.prompt_kind = prompt_kind;
    t.reply = std::move(reply);
    return t;
}

types::work::WorkStep* TurnState::find_step(std::string_view step_id) {
    const auto it = step_index.find(step_id);
    return it == step_index.end() ? nullptr : &steps[it->second];
}

const types::work::WorkStep* TurnState::find_step(std::string_view step_id) const {
    const auto it = step_index.find(step_id);
    return it == step_index.end() ? nullptr : &steps[it->second];
}

void Engine::on_agent(const AgentEvent& event, TimeMs now) {
    agent::handle_agent_event(*this, event, now);
}

void Engine::begin_turn(std::optional<std::string> turn_id, TimeMs now) {
    if (s_.track.turn()) {
        if (!turn_id || *turn_id == s_.track.turn()->id) return;
        log(fmt::format("turn {} superseded by {}", s_.track.turn()->id, *turn_id));
        drop_turn(ui::WorkState::Done, now);
    }
    s_.track.begin(std::move(turn_id), now, s_.link.replaying(),
                   say::make_reply_state(s_.lexicon, s_.track.wants_summary(), s_.settings.speak.say_start));
    if (s_.link.replaying()) {
        s_.track.live()->told_start_ms = s_.link.replay_time();
        return;
    }
    // No more history: what is cut now is this run's own. The reply a quit cut is kept as cut.
    turn_session_.reset();
    if (const auto& session = s_.link.agent_session()) turn_session_ = session->session_id;
    if (std::exchange(history_ends_cut_, false) && turn_session_) {
        if (cut_replayed_reply_ && !cut_replayed_words_.empty())
            cut_replies_.push_back(CutReply{*turn_session_, cut_replayed_words_});
        else if (cut_replayed_card_ && !cut_replayed_prompt_.empty())
            cut_replies_.push_back(CutReply{*turn_session_, cut_replayed_prompt_, true});
    }
    dedup::reset_turn(s_.gate);
    // A turn the agent starts by itself looks like a sent prompt.
    if (s_.out.phase() == EnginePhase::Idle) move_phase(EnginePhase::Sent);
}

void Engine::finish_message(TimeMs now) {
    if (!s_.track.turn()) return;
    s_.track.live()->message_id.reset();
    s_.track.live()->message_break = true;
    auto& reply = s_.track.live()->reply;
    speak_say_sentences(say::feed(reply, reply.scanner.finish_message()), now);
    flush_reply_markdown(now);
}

TimeMs Engine::turn_item_time(TimeMs now) const {
    if (const auto told = s_.link.replay_time()) return *told;
    return s_.track.turn() && s_.track.turn()->replayed ? kNoItemTime : now;
}

std::optional<std::string> Engine::ensure_reply_item(TimeMs now) {
    if (!s_.track.turn()) return std::nullopt;
    if (s_.track.turn()->reply_item_id) return s_.track.turn()->reply_item_id;
    ui::item::Agent item;
    item.id = s_.out.next_item_id('a');
    item.markdown = std::string();
    item.cut = false;
    item.streaming = true;
    item.at = turn_item_time(now);
    s_.track.live()->reply_item_id = item.id;
    push_ui(upd::TranscriptAppend{ui::TranscriptItem{std::move(item)}});
    return s_.track.turn()->reply_item_id;
}

void Engine::flush_reply_markdown(TimeMs now) {
    if (!s_.track.turn()) return;
    const std::string& text = s_.track.turn()->display_text();
    const std::size_t sent = s_.track.turn()->display_sent;
    // A shown length that no longer falls on a character of the text means the
    // screen's copy is off: it gets the whole text again, never a broken tail.
    const bool append =
        sent == 0 || (sent <= text.size() && types::unicode::floor_boundary(text, sent) == sent);
    ui::patch::Agent patch;
    if (append) {
        // White space waits for the next delta; what was already found blank is
        // not looked at again, so a long blank tail costs each delta its own length.
        const std::size_t from = std::max(sent, s_.track.turn()->display_blank);
        const std::string_view rest = types::unicode::trim_start(std::string_view(text).substr(from));
        if (rest.empty()) {
            s_.track.live()->display_blank = text.size();
            return;
        }
        s_.track.live()->display_blank = text.size() - rest.size();
        patch.markdown_append = text.substr(sent);
    } else {
        patch.markdown = text;
    }
    const auto id = ensure_reply_item(now);
    if (!id) return;
    s_.track.live()->display_sent = s_.track.live()->display_text().size();
    push_ui(upd::TranscriptPatch{*id, ui::TranscriptPatch{std::move(patch)}});
}

void Engine::drop_turn(ui::WorkState state, TimeMs now) {
    if (!s_.track.turn()) return;
    // An open say utterance is closed so the queue can move past it.
    if (const auto utt = std::exchange(s_.track.live()->say_utterance, std::nullopt))
        apply_queue_effects(s_.queue.finish_stream(*utt, now), now);
    if (!s_.track.turn()) return;
    if (state != ui::WorkState::Done) turn_cut();
    // Only a stop the user asked for cancels it; anything else ended it under the user.
    finish_turn_lines(state, now, state == ui::WorkState::Cancel && !s_.track.cancel_requested());
    s_.track.drop();
}

}  // namespace mrm::conv::engine
