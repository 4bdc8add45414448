// The end of an agent turn: the last say lines, what is said about the
// outcome, the notices, the closed reply line and work card, and the release
// of the follow-ups queued during the turn.
#include <algorithm>

#include <fmt/format.h>

#include "engine/outcome.hpp"
#include "mrm/conv/engine/engine.hpp"
#include "mrm/conv/engine/prompt.hpp"
#include "mrm/conv/floor/summary.hpp"
#include "mrm/conv/narrate/tool_narration.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::engine {

namespace {

// The history may hold more of a cut reply (or prompt) than was seen; a short beginning must
// match whole.
bool seen_cut(const std::vector<std::string>& kept, std::string_view words) {
    return !words.empty() && std::ranges::any_of(kept, [&](const std::string& w) {
        return w == words || (w.size() >= 16 && words.starts_with(w));
    });
}

}  // namespace

namespace ui = types::ui;
namespace stop = types::agent::stop;
using agent::TurnOutcome;

namespace {

// An agent's error can be a whole stack trace; a transcript line keeps its start.
constexpr std::size_t kKeptNoticeChars = 300;

bool is_blank(std::string_view s) {
    return types::unicode::trim(s).empty();
}

std::string_view work_state_name(ui::WorkState s) {
    switch (s) {
        case ui::WorkState::Run:
            return "Run";
        case ui::WorkState::Done:
            return "Done";
        case ui::WorkState::Cancel:
            return "Cancel";
        case ui::WorkState::Error:
            return "Error";
    }
    return "?";
}

bool is_open(types::work::StepStatus s) {
    using S = types::work::StepStatus;
    return s == S::Pending || s == S::InProgress || s == S::WaitingPermission;
}

// Nothing to show for the turn: no reply, no step, no plan.
bool nothing_done(const TurnState& turn) {
    return is_blank(turn.raw_text) && turn.steps.empty() && turn.plan.empty() && !turn.work_item_id;
}

// A card's outcome follows its steps: a turn its agent ended well still shows how its last step
// went. Steps still open are the last to end, as cancelled; a failed step the user refused was
// stopped by them.
ui::WorkState card_state(const TurnState& turn, ui::WorkState outcome) {
    using S = types::work::StepStatus;
    if (outcome != ui::WorkState::Done) return outcome;
    if (std::ranges::any_of(turn.steps, [](const auto& step) { return is_open(step.status); }))
        return ui::WorkState::Cancel;
    const types::work::WorkStep* last = turn.last_finished ? turn.find_step(*turn.last_finished) : nullptr;
    if (!last) return outcome;
    if (last->status == S::Failed)
        return turn.rejected_steps.contains(last->id) ? ui::WorkState::Cancel : ui::WorkState::Error;
    if (last->status == S::Cancelled) return ui::WorkState::Cancel;
    return outcome;
}

}  // namespace

void Engine::end_turn(std::string turn_id, types::agent::StopReason reason, TimeMs now) {
    const bool unsent = turn_id == kUnsentTurnId && std::holds_alternative<stop::Error>(reason);
    if (s_.track.turn() && s_.track.turn()->id != turn_id) {
        log(fmt::format("TurnEnded for {} while {} is open", turn_id, s_.track.turn()->id));
    } else if (!s_.track.turn()) {
        begin_turn(std::move(turn_id), now);  // a late end still gets its notices
    }
    if (!s_.track.turn()) return;

    speak_say_sentences(say::end_turn(s_.track.live()->reply), now);
    flush_reply_markdown(now);
    if (!s_.track.turn()) return;
    if (const auto open = s_.track.turn()->say_utterance) {
        s_.track.live()->say_utterance.reset();
        apply_queue_effects(s_.queue.finish_stream(*open, now), now);
        if (!s_.track.turn()) return;
    }

    const TurnState& turn = *s_.track.turn();
    // The summary speaks what the screen shows: the last message outside say
    // blocks, else the whole shown text of the turn.
    std::string reply = turn.reply.scanner.last_message_text();
    if (is_blank(reply)) reply = std::string(types::unicode::trim(turn.display_text()));
    const bool replayed = turn.replayed;
    // A stop under way is the live turn's, never a replayed one's.
    const bool stopping = !replayed && (s_.out.phase() == EnginePhase::Stopping || s_.track.cancel_pending());
    auto outcome = agent::continuation_prompt(reason, turn.reply.said_any, !is_blank(turn.raw_text), stopping,
                                              agent_label());
    // A turn that ends without a word after a step the user refused or one that failed is not
    // "Done.": what happened is said instead, and its card does not show success. What the agent
    // wrote before that step ("I will remove it.") is not its answer.
    const std::string_view after_refusal =
        std::string_view(turn.raw_text).substr(std::min(turn.text_at_refusal, turn.raw_text.size()));
    if (!replayed && !stopping && is_blank(after_refusal) && std::holds_alternative<stop::EndTurn>(reason)) {
        const types::work::WorkStep* failed = nullptr;
        for (const auto& step : turn.steps)
            if (step.status == types::work::StepStatus::Failed && !turn.rejected_steps.contains(step.id))
                failed = &step;
        if (turn.rejected || failed) {
            outcome.floor = TurnOutcome::Floor::Nothing;
            outcome.react = false;
            outcome.voice_rule_check = false;
            outcome.end_state = turn.rejected ? ui::WorkState::Cancel : ui::WorkState::Error;
            if (turn.rejected) {
                outcome.line =
                    agent::OutcomeLine{UttKind::Reply, fmt::format("Okay, {} didn't run it.", agent_label())};
            } else if (!turn.failure_spoken) {
                if (auto line = templates::step_failed_line(*failed))
                    outcome.line = agent::OutcomeLine{UttKind::Reply, *line};
            }
        }
    }
    if (unsent) {
        // The agent never had the prompt, so it neither stopped nor went wrong: the words are back
        // in the composer and the session's one toast says why.
        outcome.not_sent = true;
        outcome.out_of_credits = false;
        outcome.floor = TurnOutcome::Floor::Nothing;
        outcome.react = false;
        outcome.voice_rule_check = false;
        outcome.line =
            agent::OutcomeLine{UttKind::Urgent, fmt::format("I couldn't send that to {}.", agent_label())};
    }
    if (!replayed && !stopping && std::holds_alternative<stop::EndTurn>(reason) && nothing_done(turn)) {
        // Answered without doing anything (some agents answer a prompt at once and work on
        // outside it): not "Done.", and nothing to be happy about.
        outcome.floor = TurnOutcome::Floor::Nothing;
        outcome.react = false;
        outcome.voice_rule_check = false;
        outcome.line = agent::OutcomeLine{UttKind::Reply,
                                          fmt::format("{} ended its turn without a reply.", agent_label())};
    }
    const ui::WorkState card = card_state(turn, outcome.end_state);
    if (card != ui::WorkState::Done) {
        outcome.react = false;
        if (outcome.floor == TurnOutcome::Floor::Done) outcome.floor = TurnOutcome::Floor::Nothing;
    }
    if (!replayed) {
        // Whether to cancel it was a question about this turn only.
        withdraw_cancel_question(now);
        // An agent that ignores the cancel and works on to the end of its turn was not stopped. One
        // that ends it as usual at the cancel, with nothing more, was (OpenCode ends a turn stopped
        // while it waits to retry its model this way).
        const bool ran_on = stopping && std::holds_alternative<stop::EndTurn>(reason) &&
                            turn.last_output_ms > s_.track.cancel_requested_at_ms();
        speak_outcome(outcome, reply, stopping, ran_on, now);
    }

    if (replayed) {
        last_replayed_reply_ = turn.reply_item_id;
        last_replayed_card_ = turn.work_item_id;
        last_replayed_words_ = reply_first_words(turn.display_text());
        last_replayed_prompt_ = reply_first_words(clean_prompt_text(strip_voice_decoration(turn.user_text)));
        // A reply an earlier run saw cut before its end: what the history gives back of it is cut,
        // and its card. A turn cut with steps before any reply is known by its prompt and card.
        if ((turn.reply_item_id && seen_cut(replay_cut_words_, last_replayed_words_)) ||
            (turn.work_item_id && seen_cut(replay_cut_prompts_, last_replayed_prompt_))) {
            for (const auto& item : {turn.reply_item_id, turn.work_item_id})
                if (item) cut_by_words_.insert(*item);
            mark_replayed_cut(turn.reply_item_id, turn.work_item_id, true);
        }
    } else if (std::holds_alternative<stop::Cancelled>(reason)) {
        turn_cut();  // stopped before its end
    }
    // A card that ends cancelled with no stop asked for and no step refused was not cancelled by
    // the user (an agent told to end cancels its own turn on the way out): it reads interrupted.
    const auto* cancelled = std::get_if<stop::Cancelled>(&reason);
    const bool by_user = stopping || (cancelled && cancelled->by_us) || turn.rejected;
    finish_turn_lines(card, now, !replayed && card == ui::WorkState::Cancel && !by_user);
    if (replayed) {
        // History: the live phase, timers, cancel, questions and queue are not its own (a
        // prompt may be on its way already while the last of the history comes in).
        s_.track.drop();
        return;
    }
    s_.track.end();
    if (!s_.desk.empty()) apply_desk_effects(s_.desk.withdraw_all(), now);
    if (is_connected(s_.out.phase())) move_phase(EnginePhase::Idle);
    clear_turn_timers();
    release_followups(outcome.end_state, now);
}

void Engine::speak_outcome(const TurnOutcome& outcome, const std::string& reply, bool stopping, bool ran_on,
                           TimeMs now) {
    std::optional<std::string> floor_text;
    std::optional<UttId> floor_utt;
    if (outcome.floor == TurnOutcome::Floor::Summary) {
        auto summary = floor::summarize(
            reply, s_.track.wants_summary() ? floor::kTaskLimits : floor::kChatLimits, s_.lexicon);
        floor_text = summary.text;
        floor_utt = speak_sentences(
            summary.sentences.empty() ? std::vector<std::string>{summary.text} : std::move(summary.sentences),
            now);
    } else if (outcome.floor == TurnOutcome::Floor::Done) {
        floor_text = "Done.";
        floor_utt = speak_sentences({"Done."}, now);
    }
    // A spoken stop said "I stopped" at once: that is taken back too, unless it went on to a prompt
    // of its own ("stop and then").
    if (stopping && (s_.track.cancel_confirmation() || (ran_on && !s_.track.followup_after_cancel()))) {
        std::string line = ran_on ? fmt::format("{} finished before it could stop.", agent_label())
                                  : std::string(types::unicode::trim_end(*s_.track.cancel_confirmation()));
        if (s_.track.late_end()) {
            // The second stop said it stopped; this is the record, not a second spoken account. What
            // changed before that stop is not this turn's to tell, so nothing is said of files.
            push_sys_line(ui::SysIcon::Alert, std::move(line), now);
        } else {
            if (s_.track.turn() && !s_.track.turn()->files_changed) line += " Nothing was changed.";
            speak(UttKind::Urgent, line, SpeechOptions{}, now);
        }
    }
    std::optional<UttId> line_id;
    if (outcome.line) line_id = speak(outcome.line->kind, outcome.line->text, SpeechOptions{}, now);
    if (outcome.question) {
        s_.listen.asked(line_id);
        s_.track.ask(PendingQuestion::Kind::KeepGoing, now + timings_.pending_question_ms);
        arm_timer(TimerKind::PendingQuestion, now + timings_.pending_question_ms + 1);
    }
    const auto kind = s_.track.turn() ? s_.track.turn()->prompt_kind : std::nullopt;
    if (outcome.voice_rule_check &&
        (kind == types::agent::PromptKind::Voice || kind == types::agent::PromptKind::FollowUp)) {
        s_.track.turn_counted(s_.track.turn()->reply.say_blocks != 0);
        if (s_.track.quiet_total() > 4 && s_.link.take_voice_rule_warning()) {
            push_toast(ui::ToastTone::Amber, "info", "Spoken replies",
                       fmt::format("{} often skips the spoken line. Install the voice rule in Settings.",
                                   agent_label()));
        }
    }
    if (outcome.react) push_ui(upd::Reaction{ui::ReactionEmotion::Happy, timings_.reaction_ttl_ms});
    if (outcome.notice) {
        const std::string label = agent_label();
        if (outcome.not_sent) {
            push_sys_line(ui::SysIcon::Alert,
                          fmt::format("Not sent to {} \u00b7 {}", label,
                                      types::unicode::prefix_chars(types::unicode::trim(*outcome.notice),
                                                                   kKeptNoticeChars)),
                          now);
        } else if (outcome.out_of_credits) {
            const std::string model = s_.link.model() ? *s_.link.model() : "the selected model";
            push_toast(ui::ToastTone::Red, "alert", "Out of credits",
                       fmt::format("{}: {}", model, *outcome.notice));
            push_sys_line(
                ui::SysIcon::Alert,
                fmt::format("{} is out of credits \u00b7 switch to a free model in {}, or add credits", model,
                            label),
                now);
        } else {
            push_toast(ui::ToastTone::Red, "alert", fmt::format("{} stopped", label), *outcome.notice);
            // The toast fades; the transcript and the log keep why the turn ended.
            std::string_view why = types::unicode::trim(*outcome.notice);
            std::string kept(types::unicode::prefix_chars(why, kKeptNoticeChars));
            if (kept.size() < why.size()) kept = std::string(types::unicode::trim_end(kept)) + "\u2026";
            const bool failed = outcome.end_state == ui::WorkState::Error;
            push_sys_line(ui::SysIcon::Alert,
                          failed ? fmt::format("{} stopped \u00b7 {}", label, kept) : kept, now);
            log(fmt::format("turn ended early: {}", kept), log_level::kWarning);
        }
    }
    if (floor_text && s_.track.turn() && s_.track.turn()->say_text.empty()) {
        if (const auto id = ensure_reply_item(now)) {
            ui::patch::Agent p;
            p.say = *floor_text;
            p.say_origin =
                outcome.floor == TurnOutcome::Floor::Summary ? ui::SayOrigin::Floor : ui::SayOrigin::Local;
            push_ui(upd::TranscriptPatch{*id, ui::TranscriptPatch{std::move(p)}});
            if (floor_utt) s_.out.caption_of_reply(*floor_utt, *id);
        }
    }
}

void Engine::release_followups(ui::WorkState end_state, TimeMs now) {
    // Out of reach: what waits goes out once the agent is back.
    if (s_.link.contact_lost() && !s_.track.followups().empty()) return;
    const bool asked = s_.track.take_followup_after_cancel();
    if (end_state == ui::WorkState::Done || asked) {
        // Typed ones go as they were typed, and are shown as typed.
        const bool typed = s_.track.followups_typed();
        if (auto joined = s_.track.take_followups()) {
            if (typed)
                send_typed_prompt(*joined, types::agent::PromptKind::FollowUp, now);
            else
                send_voice_prompt(*joined, types::agent::PromptKind::FollowUp, now);
        }
    } else if (!s_.track.followups().empty()) {
        log(fmt::format("dropping {} follow-ups ({})", s_.track.followups().size(),
                        work_state_name(end_state)));
        if (end_state == ui::WorkState::Error)
            drop_queued_prompts("the turn failed", Dropped::ToComposer);
        else
            drop_queued_prompts("the turn was stopped");
    }
}

void Engine::finish_turn_lines(ui::WorkState state, TimeMs now, bool cut_off) {
    if (!s_.track.turn()) return;
    const TurnState& turn = *s_.track.turn();
    if (!turn.replayed && !is_blank(turn.raw_text)) s_.track.keep_reply(turn.raw_text);
    live_reply_ended(turn);
    if (turn.reply_item_id) {
        ui::patch::Agent p;
        p.markdown = turn.raw_text;
        p.streaming = false;
        push_ui(upd::TranscriptPatch{*turn.reply_item_id, ui::TranscriptPatch{std::move(p)}});
    }
    if (!turn.work_item_id) return;
    state = card_state(turn, state);
    // A step still open when its turn is over will not finish.
    for (const auto& step : turn.steps) {
        if (!is_open(step.status)) continue;
        auto cancelled = step;
        cancelled.status = types::work::StepStatus::Cancelled;
        push_ui(upd::WorkStep{*turn.work_item_id, std::move(cancelled)});
    }
    // A turn that ends in a replay ended when its history says, not when the replay came; a
    // replayed turn whose history keeps no times has neither a start nor an end to tell (the time
    // its replay took says nothing).
    const std::optional<TimeMs> start =
        turn.replayed ? turn.told_start_ms : std::optional(turn.started_at_ms);
    std::optional<TimeMs> end = s_.link.replay_time();
    if (!end && !turn.replayed) end = now;
    const std::size_t n = turn.steps.size();
    ui::patch::Work p;
    p.state = state;
    if (cut_off) p.cut = true;
    p.ended_at = end;
    if (start && end) {
        const TimeMs secs = (*end > *start ? *end - *start : 0) / 1000;
        p.title =
            fmt::format("Worked for {}:{:02} \u00b7 {} step{}", secs / 60, secs % 60, n, n == 1 ? "" : "s");
    } else {
        p.title = fmt::format("Worked \u00b7 {} step{}", n, n == 1 ? "" : "s");
    }
    push_ui(upd::TranscriptPatch{*turn.work_item_id, ui::TranscriptPatch{std::move(p)}});
}

}  // namespace mrm::conv::engine
