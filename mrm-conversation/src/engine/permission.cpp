// Permission asks and agent questions: they reach the desk, the card and the
// voice, and the desk's decisions become engine actions here.
#include <algorithm>

#include <fmt/format.h>
#include <mrm/json/debug.hpp>

#include "mrm/conv/engine/engine.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::engine {

namespace ui = types::ui;
namespace de = perm_phrasing::effect;
using types::permission::PermOptionKind;

namespace {

// How a decision is shown: by the kind of option it stands for, so a reject
// button answered by its id is never shown as approved. An id the request did
// not offer is shown as approved, as the agent was told.
ui::PermState state_of(std::optional<PermOptionKind> kind) {
    switch (kind.value_or(PermOptionKind::AllowOnce)) {
        case PermOptionKind::AllowOnce:
            return ui::PermState::Approved;
        case PermOptionKind::AllowAlways:
            return ui::PermState::Always;
        case PermOptionKind::RejectOnce:
        case PermOptionKind::RejectAlways:
            return ui::PermState::Denied;
    }
    return ui::PermState::Approved;
}

}  // namespace

const types::work::WorkStep* Engine::find_turn_step(std::string_view tool_call_id) const {
    if (!s_.track.turn()) return nullptr;
    return std::as_const(*s_.track.turn()).find_step(tool_call_id);
}

void Engine::handle_permission_asked(const types::agent::ev::PermissionAsked& asked, TimeMs now) {
    const PermKey& key = asked.key;
    const auto& req = asked.req;
    const types::work::WorkStep* step = req.tool_call_id ? find_turn_step(*req.tool_call_id) : nullptr;
    // A request sent again while open (its reason came later) updates the card: it is not asked twice.
    if (s_.desk.holds(key)) {
        apply_desk_effects(s_.desk.on_request(key, req, step, now), now);
        return;
    }
    ui::item::Perm item;
    item.id = "perm:" + key.text;
    for (int n = 2; !s_.perm_item_ids.insert(item.id).second; ++n)
        item.id = fmt::format("perm:{}#{}", key.text, n);
    item.request_id = key.text;
    item.command = req.command.value_or(req.title);
    item.state = ui::PermState::Waiting;
    item.at = now;
    s_.waiting_perm_items.push_back({key.text, req.tool_call_id, item.id});
    push_ui(upd::TranscriptAppend{ui::TranscriptItem{std::move(item)}});
    apply_desk_effects(s_.desk.on_request(key, req, step, now), now);
}

void Engine::handle_permission_resolved(const types::agent::ev::PermissionResolved& resolved, TimeMs now) {
    log(fmt::format("permission {} resolved: {}", resolved.key.text, resolved.how));
    // Answered elsewhere (another client, a policy) is not withdrawn; which answer it was is not known here.
    using R = types::agent::PermResolution;
    if (resolved.how != R::Cancelled && resolved.how != R::Withdrawn) {
        const auto it =
            std::ranges::find(s_.waiting_perm_items, resolved.key.text, &EngineState::WaitingPerm::key);
        // An answer the agent tells (given in its own window) shows on the line; otherwise the line
        // is left as it stands, not called withdrawn.
        if (it != s_.waiting_perm_items.end() && resolved.how == R::OtherClient && resolved.answer) {
            using K = types::permission::PermOptionKind;
            ui::patch::Perm p;
            p.state = *resolved.answer == K::AllowOnce     ? ui::PermState::Approved
                      : *resolved.answer == K::AllowAlways ? ui::PermState::Always
                                                           : ui::PermState::Denied;
            p.via = ui::PermVia::Other;
            push_ui(upd::TranscriptPatch{it->item_id, ui::TranscriptPatch{std::move(p)}});
        }
        std::erase_if(s_.waiting_perm_items, [&](const auto& item) { return item.key == resolved.key.text; });
    }
    apply_desk_effects(s_.desk.on_resolved(resolved.key, now), now);
}

void Engine::handle_question_asked(const types::agent::ev::QuestionAsked& asked, TimeMs now) {
    const auto& q = asked.q;
    log(fmt::format("question {}: {}", asked.key.text, q.prompt));
    std::string title = q.title ? *q.title : fmt::format("{} asks", agent_label());
    push_toast(ui::ToastTone::Amber, "help", std::move(title), q.prompt);
    speak(UttKind::Urgent, q.prompt, {}, now);
}

void Engine::apply_desk_effects(perm_phrasing::DeskEffects effects, TimeMs now, ui::PermVia via) {
    for (auto& e : effects) {
        if (auto* card = std::get_if<de::ShowRequest>(&e)) {
            push_ui(upd::Permission{std::move(card->request)});
        } else if (auto* say = std::get_if<de::Say>(&e)) {
            // Replies answer what the user just said, so they are always spoken;
            // questions and reminders follow the setting and can be withdrawn.
            const bool always = say->kind == perm_phrasing::SayKind::Reply;
            if (always || s_.settings.speak.permissions) {
                // Every line carries its request's key, so one the request outlived ("Just to be
                // sure: … say confirm" when a click answered it) is cut with the request.
                SpeechOptions o;
                o.key = say->key.text;
                o.important = !always;
                const auto id = speak(UttKind::Urgent, say->text, std::move(o), now);
                if (!always && id) {
                    s_.listen.asked(*id);
                    s_.out.caption_keyed(*id, say->key.text);
                } else if (id && s_.desk.holds(say->key)) {
                    std::erase_if(open_request_lines_,
                                  [&](const auto& line) { return !s_.desk.holds(PermKey{line.first}); });
                    open_request_lines_.emplace_back(say->key.text, *id);
                }
            } else {
                emit(act::Earcon{speech_queue::kAttentionCue});
                s_.desk.mark_asked(say->key, now);  // the cue counts as asking
            }
        } else if (auto* r = std::get_if<de::Resolved>(&e)) {
            ui::patch::Perm p;
            p.state = state_of(r->kind);
            const auto it =
                std::ranges::find(s_.waiting_perm_items, r->key.text, &EngineState::WaitingPerm::key);
            std::optional<std::string> line;
            if (it != s_.waiting_perm_items.end()) {
                if (p.state == ui::PermState::Denied && s_.track.turn()) {
                    s_.track.live()->rejected = true;
                    s_.track.live()->text_at_refusal = s_.track.live()->raw_text.size();
                    if (it->tool_call_id) s_.track.live()->rejected_steps.insert(*it->tool_call_id);
                }
                line = std::move(it->item_id);
                s_.waiting_perm_items.erase(it);
            }
            p.via = r->heard ? ui::PermVia::Voice : via;
            p.heard = r->heard;
            if (line) push_ui(upd::TranscriptPatch{std::move(*line), ui::TranscriptPatch{std::move(p)}});
            emit(act::AnswerPermission{r->key, r->choice});
        } else if (std::holds_alternative<de::CancelTurn>(e)) {
            cancel_turn(now, true);
        } else if (auto* f = std::get_if<de::FollowUp>(&e)) {
            if (!types::unicode::trim(f->text).empty())
                queue_prompt(f->text);  // a full queue is told, never dropped silently
        } else if (auto* w = std::get_if<de::Withdraw>(&e)) {
            apply_queue_effects(s_.queue.withdraw_key(w->key.text, now), now);
            // A question no longer asked (answered, stopped, gone) leaves the caption, said or cut.
            take_back_caption(s_.out.caption_asking(w->key.text));
            // And so does what was said of it while it was open ("Just to be sure: …").
            std::erase_if(open_request_lines_, [&](const auto& line) {
                if (line.first != w->key.text) return false;
                take_back_caption_once_said(line.second);
                return true;
            });
        } else if (auto* na = std::get_if<de::NeedsAttention>(&e)) {
            log(fmt::format("permission {} needs attention", na->key.text));
        } else if (auto* ce = std::get_if<de::ConfirmExpired>(&e)) {
            log(fmt::format("risky confirm expired for {}", ce->key.text));
        }
    }
    // A request the desk no longer holds and nobody answered was withdrawn (a stop, the turn's end,
    // the agent's own withdrawal or exit): its line stops showing waiting.
    std::erase_if(s_.waiting_perm_items, [&](const auto& item) {
        if (s_.desk.holds(PermKey{item.key})) return false;
        ui::patch::Perm p;
        p.state = ui::PermState::Withdrawn;
        push_ui(upd::TranscriptPatch{item.item_id, ui::TranscriptPatch{std::move(p)}});
        return true;
    });
    recompute_asking_phase();
}

void Engine::recompute_asking_phase() {
    const auto p = s_.out.phase();
    if (!s_.desk.empty()) {
        if (p >= EnginePhase::Idle && p <= EnginePhase::AwaitingAnswer) {
            // The desk keeps no click-only stage of its own, so an open request is
            // always answerable by voice here.
            move_phase(EnginePhase::AwaitingAnswer);
        }
    } else if (p == EnginePhase::AwaitingClick || p == EnginePhase::AwaitingAnswer) {
        move_phase(s_.track.turn() ? EnginePhase::Working : EnginePhase::Idle);
    }
}

}  // namespace mrm::conv::engine
