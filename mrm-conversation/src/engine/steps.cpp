// Tool steps and plans: the turn's work card, the step in progress, and the
// progress lines about starts, failures, test results and plans.
#include <algorithm>

#include <fmt/format.h>

#include "mrm/conv/engine/engine.hpp"
#include "mrm/conv/narrate/test_summary.hpp"
#include "mrm/conv/narrate/tool_narration.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::engine {

namespace ui = types::ui;
namespace work = types::work;
using templates::NarrationClass;

namespace {

// Turns an agent's step reports and plans into the turn's stored steps, updates of its work card
// and spoken progress lines. Each report is compared with what the turn already holds, so a start,
// an end or a plan step coming into progress is announced on the change and not on every repeat.
// Both handlers first make sure a turn exists and get the card from ensure_work_item before
// pushing to it. Closing a message or narrating can leave no turn, so the turn is looked up again
// after such calls.
bool is_terminal(work::StepStatus s) {
    return s == work::StepStatus::Completed || s == work::StepStatus::Failed ||
           s == work::StepStatus::Cancelled;
}

// Whether a step says what it does: a shell step by its command or a title of more than the bare
// tool name ("bash", "Shell", "Terminal"), which is all some agents send before the command.
bool says_what_it_does(const work::WorkStep& step) {
    if (step.kind != work::StepKind::Execute || step.command) return true;
    const auto title = types::unicode::trim(step.title);
    return title.find_first_of(" \t") != std::string_view::npos;
}

}  // namespace

// Creates the card the first time something needs it and returns the same id for the rest of the
// turn; without a turn there is none.
std::optional<std::string> Engine::ensure_work_item(TimeMs now) {
    if (!s_.track.turn()) return std::nullopt;
    auto& turn = *s_.track.live();
    if (turn.work_item_id) return turn.work_item_id;
    ui::item::Work card;
    card.id = s_.out.next_item_id('w');
    card.turn_id = turn.id;
    card.title = fmt::format("{} is working", agent_label());
    card.state = ui::WorkState::Run;
    // A live card takes the earlier of the two times: a turn begun at 1000 and reported at 1500
    // shows 1000. A replayed one uses the time it was told, or the no-time mark, as now is only
    // the moment of the replay.
    card.started_at =
        turn.replayed ? turn.told_start_ms.value_or(kNoItemTime) : std::min(now, turn.started_at_ms);
    // The id is copied before the card is moved away in the next statement.
    turn.work_item_id = card.id;
    push_ui(upd::TranscriptAppend{ui::TranscriptItem{std::move(card)}});
    return turn.work_item_id;
}

void Engine::handle_step(const work::WorkStep& report, TimeMs now) {
    begin_turn(std::nullopt, now);
    if (!s_.track.turn()) return;
    const bool is_new = s_.track.turn()->find_step(report.id) == nullptr;
    // Must be read before the stored step is overwritten below, or a first terminal report would
    // look like a repeat.
    const bool seen_terminal = !is_new && is_terminal(s_.track.turn()->find_step(report.id)->status);
    if (is_new) {
        // A tool call ends the assistant message written before it.
        finish_message(now);
        if (!s_.track.turn()) return;
    }
    auto& turn = *s_.track.live();
    turn.last_output_ms = now;
    work::WorkStep step = report;
    if (!step.now) step.now = templates::step_now_text(step);
    // Replayed steps never move the phase, and a live step moves it only from Sent or Thinking, so
    // waiting for the user or stopping is not disturbed.
    if (!turn.replayed && (s_.out.phase() == EnginePhase::Sent || s_.out.phase() == EnginePhase::Thinking))
        move_phase(EnginePhase::Working);
    const templates::ToolNarration narration = templates::narrate_tool_call(step);

    if (is_new) {
        // The size before the push is the new step's position: the third step gets index 2.
        turn.step_index.emplace(step.id, turn.steps.size());
        turn.steps.push_back(step);
    } else {
        *turn.find_step(step.id) = step;
    }
    const bool terminal = is_terminal(step.status);
    if (terminal) {
        // Only the current step clears the mark: if B started after A, A's end leaves B current.
        if (turn.current_step == step.id) turn.current_step.reset();
    } else {
        turn.current_step = step.id;
    }
    bool skip_start = true;
    // A step titled just "bash" is not marked as narrated, so a later report that brings its
    // command still gets the start line.
    if (!turn.narrated_steps.contains(step.id) && step.status != work::StepStatus::Failed &&
        step.status != work::StepStatus::Cancelled && says_what_it_does(step)) {
        turn.narrated_steps.insert(step.id);
        skip_start = false;
    }

    // The card gets every report, repeats included; the checks on starts and ends limit only what
    // is narrated.
    if (const auto work_id = ensure_work_item(now)) push_ui(upd::WorkStep{*work_id, step});
    if (!skip_start && narration.text)
        narrate(narration.narration_class, *narration.text, narration.key, narration.file_change,
                narration.weight == 1, now);
    if (!terminal || seen_terminal) return;
    turn.last_finished = step.id;

    // Each step is announced as finished once.
    if (step.status == work::StepStatus::Failed) {
        turn.text_at_refusal = turn.raw_text.size();
        // A step the user said no to failed because of that answer: it is not news to them.
        if (turn.rejected_steps.contains(step.id)) return;
        if (const auto line = templates::step_failed_line(step)) {
            const auto cls = narration.template_key == "bash_build" ? NarrationClass::BuildFailed
                                                                    : NarrationClass::StepFailed;
            // The zero character parts the two halves of the key. It is appended by itself because
            // a literal converted to std::string would end there. Failures with the same template
            // share a key.
            std::string key = "failed";
            key += '\0';
            key += narration.template_key;
            if (narrate(cls, *line, std::move(key), false, false, now) && s_.track.turn())
                s_.track.live()->failure_spoken = true;
        }
    } else if (step.status == work::StepStatus::Completed) {
        if (!s_.track.turn()) return;
        // A shell step counts as a change unless its weight is 0 or it is a build or test: a
        // "bash_test" step of weight 1 does not.
        const bool changes =
            step.kind == work::StepKind::Edit || step.kind == work::StepKind::Delete ||
            step.kind == work::StepKind::Move ||
            (step.kind == work::StepKind::Execute && narration.weight != 0 &&
             narration.template_key != "bash_build" && narration.template_key != "bash_test");
        if (changes) s_.track.live()->files_changed = true;
        if (narration.template_key == "bash_test" && step.output) {
            if (const auto summary = templates::summarize_test_output(*step.output))
                narrate(NarrationClass::TestResult, templates::test_result_line(*summary), "test_result",
                        false, false, now);
        }
    }
}

void Engine::handle_plan(const types::agent::ev::Plan& plan, TimeMs now) {
    begin_turn(plan.turn.text, now);
    if (!s_.track.turn()) return;
    auto& turn = *s_.track.live();
    // Read before the flag is set. An empty plan uses up the first time as well.
    const bool first = !turn.plan_seen;
    turn.plan_seen = true;
    std::vector<std::string> started;
    for (const auto& e : plan.entries) {
        if (e.status != work::PlanStatus::InProgress) continue;
        // Entries are matched by their text against the previous plan, so this must run before
        // turn.plan is replaced. A step going from pending to in progress is collected; the same
        // plan sent again collects nothing, while a reworded running step counts as new.
        const bool was_running = std::ranges::any_of(turn.plan, [&](const work::PlanEntry& p) {
            return p.content == e.content && p.status == work::PlanStatus::InProgress;
        });
        if (!was_running) started.push_back(e.content);
    }
    turn.plan = plan.entries;
    if (const auto work_id = ensure_work_item(now)) push_ui(upd::WorkPlan{*work_id, plan.entries});
    if (first && !plan.entries.empty())
        narrate(NarrationClass::PlanCreated, templates::plan_created_line(plan.entries.size()),
                "plan_created", true, false, now);
    for (const auto& content : started) {
        std::string key = "plan_step";
        key += '\0';
        key += content;
        narrate(NarrationClass::PlanStep, templates::plan_step_line(content), std::move(key), true, false,
                now);
    }
}

}  // namespace mrm::conv::engine
