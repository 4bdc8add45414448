#pragma once
// Sets an engine up for a test without driving every input that would get it
// there: given(engine).connected().working_turn("t1"). The phase and the
// listening state go only through their transition functions, by allowed moves.
#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "mrm/conv/engine/engine.hpp"

namespace mrm::conv::engine::testing {

struct Given {
    Engine& e;

    // The phase, reached from where it is by allowed moves.
    Given& phase(EnginePhase to) {
        walk<EnginePhase>(s().out.phase(), to, EnginePhase::Offline, phase_move_allowed,
                          [&](EnginePhase p) { s().out.move_phase(p); });
        return *this;
    }
    Given& listening(ListenState to) {
        walk<ListenState>(s().listen.state(), to, ListenState::Paused, listen_move_allowed,
                          [&](ListenState l) { s().listen.move(l); });
        return *this;
    }
    Given& input_mode(types::ui::InputMode mode) {
        s().listen.input_mode_ = mode;
        return *this;
    }
    // A connected, idle agent and the microphone in `ls`.
    Given& connected(ListenState ls = ListenState::Listening,
                     types::ui::InputMode mode = types::ui::InputMode::Handsfree) {
        phase(EnginePhase::Idle);
        s().link.has_connected_ = true;
        input_mode(mode);
        return listening(ls);
    }
    // Recognition stopped for good (typing only), or back.
    Given& recognition_down(bool down = true) {
        if (down)
            s().listen.recognition_lost("Deepgram unreachable");
        else
            s().listen.recognition_back();
        return *this;
    }
    Given& has_connected(bool on = true) {
        s().link.has_connected_ = on;
        return *this;
    }
    Given& turn(TurnState t) {
        s().track.turn_ = std::move(t);
        return *this;
    }
    Given& turn(std::string id) {
        TurnState t;
        t.id = std::move(id);
        return turn(std::move(t));
    }
    Given& no_turn() {
        s().track.turn_.reset();
        return *this;
    }
    // The agent at work on turn `id`.
    Given& working_turn(std::string id) {
        phase(EnginePhase::Working);
        return turn(std::move(id));
    }
    // Changes the current turn's record, as the agent's events would have.
    template <class F>
    Given& turn_where(F&& change) {
        change(*s().track.turn_);
        return *this;
    }
    Given& settings(types::settings::Settings next) {
        s().settings = std::move(next);
        return *this;
    }
    template <class F>
    Given& settings_where(F&& change) {
        change(s().settings);
        return *this;
    }
    Given& verbosity(types::settings::Verbosity v) {
        s().settings.narration.verbosity = v;
        return *this;
    }
    Given& followups_while_busy(types::settings::WhileBusy v) {
        s().settings.followups.while_busy = v;
        return *this;
    }
    Given& typed_wants_say(bool on) {
        s().settings.speak.typed_wants_say = on;
        return *this;
    }
    // The prompt last sent: its kind, whether it asked for a task summary, and its first words.
    Given& prompt_sent(std::optional<types::agent::PromptKind> kind, bool wants_summary = false,
                       std::string words = {}) {
        s().track.pending_prompt_kind_ = kind;
        s().track.pending_prompt_words_ = std::move(words);
        s().track.wants_summary_ = wants_summary;
        return *this;
    }
    // How much of the turn's reply the transcript has.
    Given& reply_shown(std::size_t bytes) {
        s().track.turn_->display_sent = bytes;
        return *this;
    }
    Given& work_card(std::string id) {
        s().track.turn_->work_item_id = std::move(id);
        return *this;
    }
    Given& turn_started_at(TimeMs at) {
        s().track.turn_->started_at_ms = at;
        return *this;
    }
    Given& replaying(bool on) {
        s().link.replaying_ = on;
        return *this;
    }
    // The connected agent can steer a running turn (or not).
    Given& steer(bool on) {
        s().link.agent_session_.emplace().caps.steer = on;
        return *this;
    }
    Given& connection(types::ui::ConnInfo info) {
        s().link.connection_ = std::move(info);
        return *this;
    }
    // The agent's configuration changed: the next step publishes it.
    Given& config_changed() {
        s().link.config_revision_ += 1;
        return *this;
    }
    Given& model(std::string name) {
        s().link.model_ = std::move(name);
        return *this;
    }
    Given& command_confirm_deadline(TimeMs at) {
        s().track.command_confirm_deadline_ = at;
        return *this;
    }
    Given& cancel_pending(bool on = true) {
        s().track.cancel_pending_ = on;
        return *this;
    }
    Given& followup_after_cancel(bool on = true) {
        s().track.followup_after_cancel_ = on;
        return *this;
    }
    Given& saved_reply(std::string text) {
        s().track.saved_reply_text_ = std::move(text);
        return *this;
    }
    Given& nudge_last_progress(TimeMs at) {
        s().track.nudge_.last_progress_ms = at;
        return *this;
    }
    Given& say_suppressed() {
        s().track.turn_->reply.say_suppressed = true;
        return *this;
    }
    Given& thoughts(std::string text) {
        s().track.turn_->thoughts = std::move(text);
        return *this;
    }
    Given& turn_replayed() {
        s().track.turn_->replayed = true;
        return *this;
    }
    // Barge-in in word mode (`min_words` >= 1) or legacy mode (0), detector and settings alike.
    Given& barge_min_words(std::uint32_t n) {
        s().settings.barge_in.min_words = static_cast<std::uint8_t>(n);
        s().barge.min_words = n;
        return *this;
    }
    // A legacy candidate: sound during a playing reply paused the persona.
    Given& barge_candidate() {
        s().barge.state = BargeState::Playing;
        s().barge.candidate = true;
        s().barge.speech_started = true;
        return *this;
    }
    Given& headphones_setting(bool on) {
        s().settings.mic.headphones = on;
        return *this;
    }
    Given& nudges(std::uint32_t count, std::optional<TimeMs> last_progress_ms = std::nullopt) {
        s().track.nudge_.count = count;
        if (last_progress_ms) s().track.nudge_.last_progress_ms = last_progress_ms;
        return *this;
    }
    Given& slow_notice_given(bool on = true) {
        s().track.slow_notice_given_ = on;
        return *this;
    }
    Given& quiet_turns(std::uint32_t n) {
        s().track.quiet_turns_ = n;
        return *this;
    }
    Given& user_speech(std::optional<TimeMs> at) {
        s().listen.user_speech_ = at;
        return *this;
    }
    Given& echo_class(std::uint8_t c) {
        s().listen.echo_class_ = c;
        return *this;
    }
    Given& pending_question(std::optional<PendingQuestion> q) {
        s().track.pending_question_ = q;
        return *this;
    }
    Given& cancel_requested(TimeMs at, bool pending, std::optional<std::string> confirmation = std::nullopt) {
        s().track.cancel_requested_ = true;
        s().track.cancel_requested_at_ms_ = at;
        s().track.cancel_pending_ = pending;
        s().track.cancel_confirmation_ = std::move(confirmation);
        return *this;
    }
    Given& cancel_confirmation(std::optional<std::string> text) {
        s().track.cancel_confirmation_ = std::move(text);
        return *this;
    }
    Given& connector_kind(types::agent::ConnectorKind kind, bool pinned = false) {
        e.set_connector_kind(kind, pinned);
        return *this;
    }
    Given& voice_rule(bool on) {
        s().link.voice_rule_ = on;
        return *this;
    }
    Given& config_options(std::vector<types::agent::ConfigOption> options) {
        s().link.config_options_ = std::move(options);
        return *this;
    }
    Given& mode_info(std::optional<types::agent::meta::Mode> mode) {
        s().link.mode_info_ = std::move(mode);
        return *this;
    }
    Given& agent_session(std::optional<AgentSession> session) {
        s().link.agent_session_ = std::move(session);
        return *this;
    }
    // A speech queue that never spoke, its numbering from the start.
    Given& empty_queue() {
        s().queue = {};
        return *this;
    }
    Given& caption(UttId id, CaptionText text) {
        s().out.caption_texts_[id] = std::move(text);
        return *this;
    }
    // The components that are values of their own: the test drives them
    // through their operations, as the engine's handlers do.
    perm_phrasing::PermDesk& desk() { return s().desk; }
    SpeechQueue& queue() { return s().queue; }
    BargeInDetector& barge() { return s().barge; }
    echo_filter::EchoRing& echo() { return s().echo; }
    PromptQueue& followups() { return s().track.followups_; }

  private:
    EngineState& s() { return e.s_; }

    // The shortest path of allowed moves from `from` to `to`, taken move by move.
    template <class S, class Allowed, class Take>
    static void walk(S from, S to, S last, Allowed allowed, Take take) {
        std::map<S, S> came;
        std::deque<S> open{from};
        came.emplace(from, from);
        while (!open.empty() && !came.contains(to)) {
            const S at = open.front();
            open.pop_front();
            for (int i = 0; i <= static_cast<int>(last); ++i) {
                const S next = static_cast<S>(i);
                if (came.contains(next) || !allowed(at, next)) continue;
                came.emplace(next, at);
                open.push_back(next);
            }
        }
        ASSERT_TRUE(came.contains(to)) << "no allowed moves lead there";
        std::deque<S> path;
        for (S at = to; at != from; at = came.at(at)) path.push_front(at);
        for (S step : path) take(step);
    }
};

inline Given given(Engine& e) {
    return Given{e};
}

}  // namespace mrm::conv::engine::testing
