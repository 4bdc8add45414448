// What happens to a final utterance: the checks that may consume it, then the
// prompt sent, steered into the running turn, queued or refused; and the
// notices of an agent that stays quiet after a prompt.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "engine/outcome.hpp"
#include "mrm/conv/engine/dedup.hpp"
#include "mrm/conv/engine/engine.hpp"
#include "mrm/conv/floor/summary.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::engine {

namespace ui = types::ui;
using types::agent::ConnectorKind;
using types::agent::PromptKind;

namespace {

// The spoken quiet-agent question, withdrawn when its turn is over.
constexpr std::string_view kCancelQuestion = "cancel-question";

bool is_hearing(ListenState s) {
    return s == ListenState::Hearing || s == ListenState::Finishing || s == ListenState::PttHeld;
}

}  // namespace

void Engine::back_to_listening() {
    if (!is_hearing(s_.listen.state())) return;
    if (held_again_ && s_.listen.state() == ListenState::PttHeld) {
        // An earlier press's end while the key is down again: the press held now goes on.
        mark_user_speech(*std::exchange(held_again_, std::nullopt));
        s_.queue.set_hold(true);
        return;
    }
    move_listen(s_.listen.resting());
    // Push-to-talk keeps the recogniser's gate shut until the key goes down again: a turn that
    // ends (held with the key, or heard hands-free before a switch) closes what opened it.
    if (s_.listen.state() == ListenState::PttIdle) emit(act::SetListening{false});
}

void Engine::finish_utterance(TimeMs now) {
    s_.listen.speech_ended();
    apply_queue_effects(s_.queue.pump(true, now), now);
    back_to_listening();
}

void Engine::mark_user_speech(TimeMs at) {
    s_.listen.speech_began(at);
}

// Words that sound like the persona are still an answer when one of them was
// not just played, or when they are a run of the question's own words said
// over it on headphones. Anything else is dropped, and the question stays open
// for another try or a click.
bool Engine::answer_despite_echo(std::string_view text, TimeMs now) {
    const bool awaited =
        !s_.desk.empty() || (s_.track.pending_question() && s_.track.pending_question()->deadline_ms >= now);
    if (!awaited) return false;
    const auto played = s_.echo.spoken_words_since(
        echo_filter::window_start(s_.listen.user_speech(), now, s_.listen.echo_class()));
    const auto heard = echo_filter::heard_words(text);
    if (std::any_of(heard.begin(), heard.end(), [&](const std::string& w) { return !played.contains(w); })) {
        log(fmt::format("echo-like answer taken (holds words not played): {}", text));
        return true;
    }
    const bool headphones = s_.listen.echo_class() == 3 && s_.listen.speech_echo_class() == 3;
    if (!headphones || !s_.listen.user_speech() || !s_.listen.question_utt()) return false;
    if (!s_.echo.audible_at(*s_.listen.question_utt(), *s_.listen.user_speech(), s_.listen.echo_class()))
        return false;
    const auto q = std::find_if(
        s_.echo.entries.begin(), s_.echo.entries.end(),
        [&](const echo_filter::PlayedUtterance& e) { return e.id == *s_.listen.question_utt(); });
    if (q == s_.echo.entries.end() || !echo_filter::is_fragment(text, q->words)) return false;
    log(fmt::format("answer over the question taken on headphones: {}", text));
    return true;
}

void Engine::route_final_transcript(std::string_view text, float confidence, TimeMs now) {
    if (echo_filter::is_echo(s_.echo, text, s_.listen.user_speech(), now, s_.listen.echo_class()).is_echo &&
        !answer_despite_echo(text, now)) {
        log(fmt::format("self-echo dropped: {}", text));
        push_ui(upd::YouCaption{"", 0, true});
        finish_utterance(now);
        return;
    }
    if (!s_.desk.empty()) {
        apply_desk_effects(s_.desk.answer_voice(text, confidence, now), now);
        finish_utterance(now);
        return;
    }
    if (try_voice_command(text, confidence, now)) return;  // it finishes the utterance itself
    if (s_.queue.current() && dedup::is_backchannel(text)) {
        log(fmt::format("backchannel while speaking dropped: {}", text));
        finish_utterance(now);
        return;
    }
    if (s_.track.pending_question()) {
        const PendingQuestion q = *s_.track.take_question();
        arm_timer(TimerKind::PendingQuestion, std::nullopt);
        if (q.deadline_ms >= now) {
            switch (agent::yes_no_reply(text, confidence)) {
                case agent::YesNo::Unclear:
                    // A prompt waiting for the restart leaves the question open: its answer
                    // still decides what becomes of the prompt.
                    if (q.kind == PendingQuestion::Kind::Restart && restart_under_way()) {
                        s_.track.ask(q.kind, q.deadline_ms, q.asked_by);
                        arm_timer(TimerKind::PendingQuestion, q.deadline_ms + 1);
                    } else {
                        question_settled(q);
                    }
                    break;  // taken as a prompt below
                case agent::YesNo::No:
                    question_settled(q);
                    // What waits for the restart the user just declined is not sent.
                    if (q.kind == PendingQuestion::Kind::Restart)
                        drop_queued_prompts("you said not to restart " + agent_label());
                    finish_utterance(now);
                    return;
                case agent::YesNo::Yes:
                    question_settled(q);
                    switch (q.kind) {
                        case PendingQuestion::Kind::KeepGoing:
                            if (s_.out.phase() == EnginePhase::Idle) {
                                s_.listen.speech_ended();
                                apply_queue_effects(s_.queue.pump(false, now), now);
                                back_to_listening();
                                apply_queue_effects(s_.queue.withdraw_for_new_prompt(now), now);
                                send_keep_going(now);
                            } else {
                                finish_utterance(now);
                            }
                            return;
                        case PendingQuestion::Kind::Restart:
                            finish_utterance(now);
                            restart_agent(now);
                            return;
                        case PendingQuestion::Kind::Cancel:
                            finish_utterance(now);
                            cancel_turn(now, true);
                            return;
                    }
            }
        } else {
            question_settled(q);  // lapsed a moment ago: the utterance is a prompt
        }
    }
    // The stopped agent's stage says "say “restart”": that holds once the question lapsed, and
    // after a crash loop, where nothing is offered but the user may still ask.
    if (s_.out.phase() == EnginePhase::Offline && !restart_under_way() &&
        agent::asks_restart(text, confidence)) {
        finish_utterance(now);
        restart_agent(now);
        return;
    }
    dispatch_utterance(text, false, now);
}

// An agent on its way is not "not running": say what it is doing.
std::string Engine::not_connected_text() const {
    const auto phase = s_.out.phase();
    if (phase == EnginePhase::Restarting) return fmt::format("{} is restarting.", agent_label());
    // A connected phase without the session yet is the last moment of the start.
    if (agent_starting() || (is_connected(phase) && !s_.link.agent_session()))
        return fmt::format("{} is still starting.", agent_label());
    return fmt::format("{} isn't running.", agent_label());
}

bool Engine::can_steer() const {
    return s_.settings.followups.while_busy == types::settings::WhileBusy::Steer && s_.link.agent_session() &&
           s_.link.agent_session()->caps.steer && s_.out.phase() != EnginePhase::Stopping;
}

// Restarting on the user's or the watchdog's word, or by the runner after a crash.
bool Engine::restart_under_way() const {
    const auto phase = s_.out.phase();
    return phase == EnginePhase::Restarting || (phase == EnginePhase::Offline && runner_restarts_);
}

// An attach moves a connected phase to Connecting: the session it opens comes with `Ready`.
bool Engine::agent_starting() const {
    return s_.out.phase() == EnginePhase::Connecting;
}

// A prompt is not lost to a start or a restart: it goes out once the agent is ready (the `Ready`
// releases it), or is told as not sent when the agent does not come. The same holds while an
// agent that runs elsewhere is out of reach (its return releases it). Typed text stays typed.
void Engine::wait_for_agent(std::string_view text, bool typed, TimeMs now) {
    s_.listen.speech_ended();
    apply_queue_effects(s_.queue.pump(false, now), now);
    back_to_listening();
    if (s_.track.queue_for_restart(text, typed)) {
        log(fmt::format("waiting for the agent: {}", text));
        queued_toast(text);
        return;
    }
    queue_full(text);
}

void Engine::queue_full(std::string_view text) {
    const std::string words(types::unicode::trim(text));
    push_ui(upd::ComposerDraft{words});
    push_toast(ui::ToastTone::Amber, "clock", "Queue full",
               fmt::format("{} follow-ups are already waiting. \u201c{}\u201d \u2014 added to the composer, "
                           "to send later.",
                           s_.track.followups().size(), words));
}

void Engine::dispatch_utterance(std::string_view text, bool typed, TimeMs now) {
    if (agent_starting() || (!typed && restart_under_way())) {
        wait_for_agent(text, typed, now);
        return;
    }
    if (!is_connected(s_.out.phase())) {
        log(fmt::format("not connected; utterance dropped: {}", text));
        // The page sent it before it learnt that the agent went away: the text goes back.
        if (typed) push_ui(upd::ComposerDraft{std::string(types::unicode::trim(text))});
        push_toast(
            ui::ToastTone::Amber, "alert", "Not connected",
            typed ? not_connected_text() + " Your text is back in the composer." : not_connected_text());
        finish_utterance(now);
        return;
    }
    // Out of reach: neither sent into nothing nor dropped; it goes out once the agent is back.
    if (s_.link.contact_lost()) {
        wait_for_agent(text, typed, now);
        return;
    }
    s_.listen.speech_ended();
    apply_queue_effects(s_.queue.pump(false, now), now);  // held replies are dropped
    back_to_listening();
    // The turn stopped twice is still the agent's: this goes out once it ends.
    if (s_.out.phase() == EnginePhase::Idle && s_.track.end_owed()) {
        queue_prompt(text, typed);
        return;
    }
    if (s_.out.phase() == EnginePhase::Idle) {
        apply_queue_effects(s_.queue.withdraw_for_new_prompt(now), now);
        // A new prompt is the answer to "keep going?": a "yes" said during its turn is not taken
        // for it (and swallowed as "it already goes on").
        if (const auto& q = s_.track.pending_question(); q && q->kind == PendingQuestion::Kind::KeepGoing) {
            question_settled(s_.track.drop_question());
            arm_timer(TimerKind::PendingQuestion, std::nullopt);
        }
        if (typed) {
            send_typed_prompt(text, PromptKind::Typed, now);
        } else {
            send_voice_prompt(text, PromptKind::Voice, now);
        }
        return;
    }
    // The agent is busy.
    if (can_steer()) {
        std::string follow = typed ? std::string(text) : std::string(kVoiceMarker) + clean_prompt_text(text);
        emit(act::SendFollowUp{std::move(follow)});
        push_you_line(text, typed, now);
        return;
    }
    queue_prompt(text, typed);
}

void Engine::push_you_line(std::string_view shown, bool typed, TimeMs now) {
    ui::item::You line;
    line.id = s_.out.next_item_id('y');
    line.text = typed ? std::string(shown) : clean_prompt_text(shown);
    line.via = typed ? ui::YouVia::Typed : ui::YouVia::Voice;
    line.at = now;
    push_ui(upd::TranscriptAppend{ui::TranscriptItem{std::move(line)}});
}

bool Engine::queue_prompt(std::string_view text, bool typed) {
    // Typed or said while a stop is under way: meant for after it. What was queued for the stopped
    // turn does not go with it.
    if ((s_.out.phase() == EnginePhase::Stopping || s_.track.end_owed()) &&
        !s_.track.followup_after_cancel()) {
        drop_queued_prompts("the turn was stopped");
        s_.track.then_after_cancel(std::string(text), typed);
        queued_toast(text);
        return true;
    }
    if (s_.track.queue_followup(text, typed)) {
        queued_toast(text);
        return true;
    }
    queue_full(text);
    return false;
}

void Engine::drop_queued_prompts(std::string_view because, Dropped to) {
    const auto& texts = s_.track.followups().texts();
    if (texts.empty()) return;
    log(fmt::format("dropping {} queued prompts: {}", texts.size(), because));
    std::string text = texts.size() == 1
                           ? fmt::format("\u201c{}\u201d wasn't sent: {}", texts.front(), because)
                           : fmt::format("{} queued prompts weren't sent: {}", texts.size(), because);
    if (to == Dropped::ToComposer) {
        std::string draft;
        for (const auto& t : texts) {
            if (!draft.empty()) draft += '\n';
            draft += types::unicode::trim(t);
        }
        push_ui(upd::ComposerDraft{std::move(draft)});
        text += texts.size() == 1 ? " \u2014 it is back in the composer, to send again."
                                  : " \u2014 they are back in the composer, to send again.";
    } else {
        text += '.';
    }
    push_toast(ui::ToastTone::Amber, "clock", "Not sent", std::move(text));
    s_.track.drop_followups();
}

DecorationMode Engine::decoration_mode() const {
    const auto kind = s_.link.connector_kind();
    if (kind == ConnectorKind::KiroIdeHook) return DecorationMode::Preamble;
    if (kind == ConnectorKind::KiroMrm || kind == ConnectorKind::KiroClickToType)
        return DecorationMode::Compact;
    if ((s_.track.voice_prompt_count() == 0 && !s_.link.voice_rule()) || s_.track.quiet_turns() > 1)
        return DecorationMode::Preamble;
    return DecorationMode::Instruction;
}

void Engine::send_voice_prompt(std::string_view text, PromptKind kind, TimeMs now) {
    const DecorationMode mode = decoration_mode();
    s_.track.voice_prompt_sent(wants_summary(text));
    send_prompt(voice_prompt(mode, text, s_.track.wants_summary()), kind, text, false, now);
}

void Engine::send_typed_prompt(std::string_view text, PromptKind kind, TimeMs now) {
    std::string prompt(types::unicode::trim(text));
    if (s_.settings.speak.typed_wants_say) prompt.insert(0, kVoiceMarker);
    send_prompt(std::move(prompt), kind, text, true, now);
}

void Engine::send_keep_going(TimeMs now) {
    send_voice_prompt("keep going", PromptKind::Voice, now);
}

void Engine::send_prompt(std::string prompt, PromptKind kind, std::string_view shown, bool typed,
                         TimeMs now) {
    emit(act::SendPrompt{std::move(prompt), kind});
    push_you_line(shown, typed, now);
    move_phase(EnginePhase::Sent);
    s_.track.prompt_sent(kind, reply_first_words(clean_prompt_text(shown)));
    arm_timer(TimerKind::SlowAnswer, now + timings_.slow_answer_ms);
    arm_timer(TimerKind::QuietAgent, now + timings_.quiet_agent_ms);
}

// ---- watch timers ----------------------------------------------------------------

void Engine::on_slow_answer() {
    if (s_.out.phase() != EnginePhase::Sent && s_.out.phase() != EnginePhase::Thinking) return;
    if (!s_.track.take_slow_notice()) return;
    const std::string agent = agent_label();
    push_toast(ui::ToastTone::Brand, "clock", "Taking a moment",
               fmt::format("{} hasn't answered yet.", agent));
    log(fmt::format("{}: no event {} ms after the prompt", agent, timings_.slow_answer_ms));
}

void Engine::on_quiet_agent(TimeMs now) {
    if (!agent_at_work(s_.out.phase())) return;
    const std::string agent = agent_label();
    push_sys_line(ui::SysIcon::Alert, fmt::format("{} has been quiet for a minute", agent), now);
    SpeechOptions asking;
    asking.key = std::string(kCancelQuestion);
    const auto line =
        speak(UttKind::Urgent, fmt::format("{} has been quiet for a minute. Want me to cancel?", agent),
              std::move(asking), now);
    s_.listen.asked(line);
    s_.track.ask(PendingQuestion::Kind::Cancel, now + timings_.pending_question_ms, line);
    arm_timer(TimerKind::PendingQuestion, now + timings_.pending_question_ms + 1);
}

void Engine::withdraw_cancel_question(TimeMs now) {
    if (const auto& q = s_.track.pending_question(); q && q->kind == PendingQuestion::Kind::Cancel) {
        question_settled(s_.track.drop_question());
        arm_timer(TimerKind::PendingQuestion, std::nullopt);
    }
    apply_queue_effects(s_.queue.withdraw_key(kCancelQuestion, now), now);
}

// ---- progress nudge ---------------------------------------------------------------

void Engine::on_nudge(TimeMs now) {
    if (!s_.track.turn()) return;
    if (agent_at_work(s_.out.phase()) && !s_.queue.current() && !s_.queue.hold()) {
        const std::string line = s_.track.nudge_line();
        if (speaks_progress(s_.settings.narration.verbosity)) {
            SpeechOptions o;
            o.max_age_ms = 6000;
            speak(UttKind::Progress, line, std::move(o), now);
        }
        s_.track.progress_heard(now);
    }
    rearm_nudge();
}

void Engine::rearm_nudge() {
    const auto& n = s_.track.nudge();
    if (!s_.track.turn() || s_.track.turn()->replayed || !agent_at_work(s_.out.phase()) ||
        !speaks_progress(s_.settings.narration.verbosity) || n.count >= n.max) {
        arm_timer(TimerKind::Nudge, std::nullopt);
        return;
    }
    TimeMs base = s_.track.turn()->started_at_ms;
    if (n.last_progress_ms && *n.last_progress_ms >= base) base = *n.last_progress_ms;
    arm_timer(TimerKind::Nudge, base + (n.count == 0 ? n.first_delay_ms : n.next_delay_ms));
}

}  // namespace mrm::conv::engine
