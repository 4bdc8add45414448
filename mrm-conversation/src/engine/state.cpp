// The engine's state components and the transition rules of the phase and
// the listening state.
#include <fmt/format.h>

#include "mrm/conv/engine/engine.hpp"

namespace mrm::conv::engine {

namespace {

using P = EnginePhase;
using L = ListenState;

template <class S>
bool one_of(S s, std::initializer_list<S> set) {
    for (S x : set)
        if (x == s) return true;
    return false;
}

}  // namespace

bool phase_move_allowed(EnginePhase from, EnginePhase to) noexcept {
    if (from == to) return true;
    switch (to) {
        // A disconnect, an exit, a ready session or a restart may come at any time.
        case P::None:
        case P::Offline:
        case P::Idle:
        case P::Restarting:
            return true;
        case P::Connecting:
            return from == P::None || is_connected(from);
        case P::Sent:
            return is_connected(from);
        case P::Thinking:
            return from == P::Sent;
        case P::Working:
            return one_of(from, {P::Sent, P::Thinking, P::AwaitingClick, P::AwaitingAnswer});
        case P::AwaitingClick:
        case P::AwaitingAnswer:
            return from >= P::Idle && from <= P::AwaitingAnswer;
        case P::Stopping:
            return turn_under_way(from);
    }
    return false;
}

bool listen_move_allowed(ListenState from, ListenState to) noexcept {
    if (from == to) return true;
    switch (to) {
        // Where the microphone rests, and off: reachable from every state.
        case L::Off:
        case L::Listening:
        case L::PttIdle:
            return true;
        case L::Muted:
            return from != L::Off;
        case L::Hearing:
            return from == L::Listening;
        case L::Finishing:
            return is_live(from);
        case L::Typing:
            return from == L::Listening || from == L::PttIdle;
        case L::PttHeld:
            return from != L::Off && from != L::Muted;
        case L::Paused:
            return from == L::Listening;
    }
    return false;
}

std::string_view listen_state_name(ListenState s) noexcept {
    switch (s) {
        case L::Off:
            return "Off";
        case L::Muted:
            return "Muted";
        case L::Listening:
            return "Listening";
        case L::Hearing:
            return "Hearing";
        case L::Finishing:
            return "Finishing";
        case L::Typing:
            return "Typing";
        case L::PttIdle:
            return "PttIdle";
        case L::PttHeld:
            return "PttHeld";
        case L::Paused:
            return "Paused";
    }
    return "?";
}

// ---- components ------------------------------------------------------------------

void SessionLink::forget() {
    connection.reset();
    pending_title.reset();
    config_options.clear();
    mode_info.reset();
    config_revision += 1;
}

void TurnTrack::clear_cancel() {
    cancel_requested = false;
    cancel_requested_at_ms = 0;
    cancel_pending = false;
    cancel_confirmation.reset();
}

ListenState Listening::resting() const noexcept {
    return input_mode == InputMode::Ptt ? ListenState::PttIdle : ListenState::Listening;
}

Move Listening::move(ListenState to) {
    if (to == state_) return Move::Same;
    if (!listen_move_allowed(state_, to)) return Move::Refused;
    log_.note(state_, to);
    state_ = to;
    return Move::Moved;
}

Move Output::move_phase(EnginePhase to) {
    if (to == phase_) return Move::Same;
    if (!phase_move_allowed(phase_, to)) return Move::Refused;
    log_.note(phase_, to);
    phase_ = to;
    return Move::Moved;
}

Output::TimerChange Output::set_timer(TimerKind kind, std::optional<TimeMs> due) {
    auto it = timers_.find(kind);
    if (due) {
        if (it != timers_.end() && it->second == *due) return TimerChange::None;
        timers_[kind] = *due;
        return TimerChange::Armed;
    }
    if (it == timers_.end()) return TimerChange::None;
    timers_.erase(it);
    return TimerChange::Cancelled;
}

std::vector<TimerKind> Output::due_timers(TimeMs now) const {
    std::vector<TimerKind> due;
    for (const auto& [kind, at] : timers_)
        if (at <= now) due.push_back(kind);  // the map is ordered by kind
    return due;
}

std::string Output::next_item_id(char prefix) {
    item_counter_ += 1;
    return fmt::format("{}{}", prefix, item_counter_);
}

EngineState::EngineState(Settings s, const EngineTimings& t)
    : settings(std::move(s)),
      desk(settings.permissions.risky_needs_click, t.desk),
      lexicon(session_lexicon(settings)) {
    listen.input_mode = settings.input.mode;
    link.voice_rule = settings.agents.kiro.voice_rule;
    listen.echo_class = settings.mic.headphones ? 3 : 1;
    barge.enabled = settings.barge_in.enabled;
    barge.min_words = settings.barge_in.min_words;
    barge.audio_class = listen.echo_class;
}

// ---- the engine's transition functions --------------------------------------------

void Engine::move_phase(EnginePhase to) {
    const EnginePhase from = s_.out.phase();
    if (s_.out.move_phase(to) == Move::Refused)
        log(fmt::format("phase {} -> {} refused", phase_name(from), phase_name(to)), log_level::kWarning);
}

void Engine::move_listen(ListenState to) {
    const ListenState from = s_.listen.state();
    if (s_.listen.move(to) == Move::Refused)
        log(fmt::format("listen state {} -> {} refused", listen_state_name(from), listen_state_name(to)),
            log_level::kWarning);
}

void Engine::set_connector_kind(types::agent::ConnectorKind kind, bool pinned) {
    s_.link.connector_kind = kind;
    s_.link.connector_kind_pinned = pinned;
}

}  // namespace mrm::conv::engine
