/*
 * Turns Kiro store records into agent events, one record per call, while ProjectionState carries
 * the open turn, its steps and the pending permissions and questions from call to call.
 * project_record picks a handler by payload type, and the handlers append to one event list. Those
 * that call ensure_turn can meet a log joined midway: TurnStarted then comes before their own
 * events. Steps live under a key and are emitted whole on each change, until close_turn clears
 * them. Records must come in file order, because an assistant message is held until its turn ends
 * and results update earlier steps.
 */
#include "mrm/agents/kiro/projection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "mrm/types/unicode.hpp"
#include "stderr_tail.hpp"

namespace mrm::agents::kiro {

namespace ev = types::agent::ev;
namespace stop = types::agent::stop;
namespace meta = types::agent::meta;
using types::agent::AgentQuestion;
using types::agent::PermResolution;
using types::agent::QuestionKey;
using types::agent::QuestionOption;
using types::agent::TurnId;
using types::permission::PermissionRequest;
using types::permission::PermOption;
using types::permission::PermOptionKind;
using types::work::StepKind;
using types::work::StepLocation;
using types::work::StepStatus;
using types::work::WorkStep;

namespace {

constexpr std::size_t kOutputTailChars = 2000;

bool has_text(std::string_view s) {
    return !types::unicode::trim(s).empty();
}

// Removes repeats too: "a-pending-pending" becomes "a". The suffix must not be empty, or the loop
// would never end.
std::string strip_suffixes(std::string id, std::string_view suffix) {
    while (id.ends_with(suffix)) id.resize(id.size() - suffix.size());
    return id;
}

// The title is used only when the step is new. The reference points into st.steps, so it must not
// be kept past close_turn, which clears them.
WorkStep& step_for(ProjectionState& st, const std::string& key, const char* title = "Tool") {
    auto [it, fresh] = st.steps.try_emplace(key);
    if (fresh) {
        it->second.id = key;
        it->second.title = title;
        it->second.kind = StepKind::Other;
        it->second.status = StepStatus::Pending;
    }
    return it->second;
}

void emit_step(Events& out, const WorkStep& s) {
    out.emplace_back(ev::Step{s});
}

StepKind kind_of(const std::optional<std::string>& k) {
    static const std::pair<const char*, StepKind> kTable[] = {
        {"read", StepKind::Read},   {"edit", StepKind::Edit},     {"delete", StepKind::Delete},
        {"move", StepKind::Move},   {"search", StepKind::Search}, {"execute", StepKind::Execute},
        {"think", StepKind::Think}, {"fetch", StepKind::Fetch},   {"switch_mode", StepKind::SwitchMode}};
    if (k)
        for (const auto& [name, kind] : kTable)
            if (*k == name) return kind;
    return StepKind::Other;
}

// A missing or unknown status reads as Completed, not Pending.
StepStatus status_of(const std::optional<std::string>& s) {
    if (s == "pending") return StepStatus::Pending;
    if (s == "approved" || s == "in_progress") return StepStatus::InProgress;
    if (s == "failed") return StepStatus::Failed;
    if (s == "denied") return StepStatus::Cancelled;
    return StepStatus::Completed;
}

// None for an unknown kind; on_pending then leaves that option out.
std::optional<PermOptionKind> perm_kind(const std::optional<std::string>& k) {
    if (k == "allow_once") return PermOptionKind::AllowOnce;
    if (k == "allow_always") return PermOptionKind::AllowAlways;
    if (k == "reject_once") return PermOptionKind::RejectOnce;
    if (k == "reject_always") return PermOptionKind::RejectAlways;
    return std::nullopt;
}

// The range is checked before the cast because converting an out-of-range double to an integer is
// undefined. Fractions are cut: 1500.9 gives 1500.
std::uint32_t clamp_ms(double v) {
    if (!(v > 0)) return 0;  // negatives and NaN
    if (v >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(v);
}

// ---- turns ----

void on_turn_start(ProjectionState& st, const StoreRecord& r, const payload::TurnStart& p, Events& out) {
    // Without an execution id the record's own id serves: "x-turn-start" gives "x".
    const std::string key = p.execution_id ? *p.execution_id : strip_suffixes(r.id, "-turn-start");
    if (st.current_turn) {
        auto& t = *st.current_turn;
        // A turn opened without an execution id adopts this one, and a repeated start changes
        // nothing; neither tells a second TurnStarted.
        if (!t.execution_id || *t.execution_id == key) {
            t.execution_id = key;
            return;
        }
        // close_turn does not touch current_turn, so the old turn is taken out here first. It
        // closes without a flush: its held message is dropped.
        OpenTurn old = std::move(t);
        st.current_turn.reset();
        auto closed = close_turn(st, std::move(old), stop::Other{"superseded"}, false);
        out.insert(out.end(), closed.begin(), closed.end());
    }
    // A pending id names the turn and is used up, while the key is still kept as its execution id:
    // pending "p1" with key "x" opens turn "p1" for execution "x".
    std::string id = st.pending_turn_id ? std::move(*st.pending_turn_id) : key;
    st.pending_turn_id.reset();
    auto opened = open_turn(st, std::move(id), key);
    out.insert(out.end(), opened.begin(), opened.end());
}

// Sub-agent, summary and other records return before ensure_turn, so they never open a turn.
// Reasoning goes out at once; remaining text is held for on_turn_end.
void on_assistant(ProjectionState& st, const StoreRecord& r, const payload::Assistant& p, Events& out) {
    if (p.sub_execution_id) return;  // a sub-agent's words
    const auto op = p.operation_type;
    if (op == AssistantOperation::Summary || op == AssistantOperation::Other) return;
    const std::string turn = ensure_turn(st, p.execution_id, out);
    if (!has_text(p.content)) return;
    if (op == AssistantOperation::Reasoning) {
        out.emplace_back(ev::ThoughtDelta{TurnId(turn), p.content});
        return;
    }
    // Replaces any message held before, so only the turn's last one can be flushed. ensure_turn
    // above guarantees that current_turn is set.
    st.current_turn->message = OpenTurn::Message{r.id, p.content};
}

void on_turn_end(ProjectionState& st, const payload::TurnEnd& p, Events& out) {
    // An end with no open turn still yields a TurnStarted before its TurnEnded.
    ensure_turn(st, p.execution_id, out);
    OpenTurn turn = std::move(*st.current_turn);
    st.current_turn.reset();
    StopReason reason = stop::EndTurn{};
    bool flush = false;
    const std::string why = p.stop_reason.value_or("end_turn");
    // Looked at before the stop reason, so a refusal in the details wins even over "end_turn" and
    // the held message is not flushed.
    if (p.stop_details && p.stop_details->is_object() && p.stop_details->contains("refusal")) {
        reason = stop::Refusal{};
    } else if (why == "end_turn") {
        flush = true;
    } else if (why == "refusal") {
        reason = stop::Refusal{};
    } else if (why == "cancelled") {
        // Read before close_turn, which resets the flag.
        reason = stop::Cancelled{st.cancel_requested};
    } else if (why == "max_tokens") {
        reason = stop::MaxTokens{};
    } else if (why == "max_turns" || why == "max_turn_requests") {
        reason = stop::MaxTurns{};
    } else if (why == "content_filtered") {
        reason = stop::ContentFiltered{};
    } else if (why == "error") {
        // The turn's own error comes first, then the last one seen, which also covers an error
        // recorded while no turn was open.
        reason = stop::Error{turn.error ? *turn.error : st.last_error.value_or("Kiro reported an error.")};
    } else {
        reason = stop::Other{why};
    }
    // Cleared whatever the reason, so a later turn does not report this turn's error.
    st.last_error.reset();
    auto closed = close_turn(st, std::move(turn), std::move(reason), flush);
    out.insert(out.end(), closed.begin(), closed.end());
}

void on_metadata(ProjectionState& st, const payload::SessionMetadata& p, Events& out) {
    if (p.key == "contextUsage" && p.value && p.value->is_object()) {
        auto it = p.value->find("usagePercentage");
        if (it != p.value->end() && it->is_number()) {
            out.emplace_back(ev::Meta{meta::ContextPct{it->get<float>()}});
            return;
        }
    }
    if (auto msg = p.display_error_message()) {
        st.last_error = *msg;
        if (st.current_turn) st.current_turn->error = *msg;
    }
}

// An entry without a unit counts as credits: 0.5 credit, 1.25 without a unit and 3 of another unit
// give 1.75. An explicit zero is told; no usable entry tells nothing.
void on_usage(const payload::UsageSummary& p, Events& out) {
    double sum = 0;
    bool any = false;
    for (const auto& s : p.prompt_turn_summaries) {
        if ((s.unit && *s.unit != "credit") || !s.usage) continue;
        sum += *s.usage;
        any = true;
    }
    if (any) out.emplace_back(ev::Meta{meta::Credits{static_cast<float>(sum)}});
}

// ---- tool steps, permissions, questions ----

void on_tool_call(ProjectionState& st, const payload::ToolCall& p, Events& out) {
    ensure_turn(st, p.execution_id, out);
    const StepKind kind = kind_of(p.kind);
    std::string title = p.title && has_text(*p.title) ? *p.title : p.tool_name.value_or("Tool");
    // The step may already exist, made by on_pending under the same key. Query, command and
    // locations are written only under their conditions, so a command set there survives a call
    // that carries none.
    WorkStep& s = step_for(st, p.tool_call_id);
    s.id = p.tool_call_id;
    s.kind = kind;
    s.title = std::move(title);
    s.status = status_of(p.status);
    if (kind == StepKind::Search || kind == StepKind::Fetch) s.query = p.query_or_url();
    if (kind == StepKind::Execute)
        if (auto c = p.command()) s.command = std::move(*c);
    if (auto path = p.path()) s.locations = {StepLocation{std::move(*path), std::nullopt}};
    emit_step(out, s);
}

void on_tool_result(ProjectionState& st, const payload::ToolResult& p, Events& out) {
    ensure_turn(st, p.execution_id, out);
    WorkStep& s = step_for(st, p.tool_call_id);
    // A refused tool stays Cancelled: its result must not turn it into Failed or Completed.
    if (s.status != StepStatus::Cancelled)
        s.status = p.success == false ? StepStatus::Failed : StepStatus::Completed;
    auto content = p.content_text();
    // Output and duration are replaced each time, so a result without them clears what an earlier
    // one set.
    s.output = content ? std::optional(keep_last_chars(*content, kOutputTailChars)) : std::nullopt;
    s.duration_ms = p.duration_ms ? std::optional(clamp_ms(*p.duration_ms)) : std::nullopt;
    emit_step(out, s);
}

void on_pending(ProjectionState& st, const StoreRecord& r, const payload::PendingInteraction& p,
                Events& out) {
    // on_resolved looks entries up by tool call id, so that id is the key when present; otherwise
    // "t1-pending" gives "t1".
    const std::string key = p.tool_call_id ? *p.tool_call_id : strip_suffixes(r.id, "-pending");
    const std::string prompt = p.question.value_or("");
    if (p.interaction_type == "user_input") {
        st.pending_questions[key] = r.id;
        AgentQuestion q;
        q.prompt = prompt;
        for (const auto& o : p.options) {
            // The title is preferred to the name. An option with neither is dropped, and one
            // without an id answers with its label.
            const auto& label = o.title ? o.title : o.name;
            if (!label) continue;
            q.options.push_back(QuestionOption{o.option_id.value_or(*label), *label});
        }
        q.multi_select = false;
        q.allow_free_text = true;
        out.emplace_back(ev::QuestionAsked{QuestionKey(r.id), std::move(q)});
        return;
    }
    PermissionRequest req;
    for (const auto& o : p.options) {
        auto kind = perm_kind(o.kind);
        // An option that cannot be classified or has no id to answer with is not offered, so the
        // list may end up empty.
        if (!kind || !o.option_id) continue;
        req.options.push_back(PermOption{*o.option_id, o.name.value_or(""), *kind});
    }
    // Told from the key alone. For a command the prompt becomes the command and the step's title:
    // with prompt "ls" the request reads "Run a command" and the step "ls".
    const bool is_command = key.starts_with("run_command") || key.find("execute") != std::string::npos;
    req.title = is_command ? "Run a command" : !prompt.empty() ? prompt : "Use a tool";
    if (is_command && !prompt.empty()) req.command = prompt;
    req.request_id = r.id;
    req.tool_call_id = key;
    req.cwd = st.cwd;
    req.risky = false;
    // This record brings no execution id; a turn opened here takes it from a later record that has
    // one.
    ensure_turn(st, std::nullopt, out);
    WorkStep& s = step_for(st, key);
    s.id = key;
    s.kind = is_command ? StepKind::Execute : StepKind::Other;
    s.title = req.command ? *req.command : req.title;
    s.command = req.command;
    s.status = StepStatus::WaitingPermission;
    emit_step(out, s);
    // Checked before the entry is written: a repeated request replaces the entry but keeps its
    // single place in the approval order.
    if (!st.pending_permissions.contains(key)) st.approval_order.push_back(key);
    st.pending_permissions[key] = PendingPermission{PermKey(r.id), key, req};
    out.emplace_back(ev::PermissionAsked{PermKey(r.id), std::move(req)});
}

void on_resolved(ProjectionState& st, const payload::InteractionResolved& p, Events& out) {
    if (!p.tool_call_id) return;
    const std::string& key = *p.tool_call_id;
    if (auto it = st.pending_permissions.find(key); it != st.pending_permissions.end()) {
        // Taken out before the erase, since its key and options are still needed below.
        PendingPermission entry = std::move(it->second);
        st.pending_permissions.erase(it);
        std::erase(st.approval_order, key);
        // An erase that finds the key means mark_answered was called for it, and uses the mark up;
        // otherwise the answer came from another client.
        const auto how = st.answered.erase(entry.key) ? PermResolution::Voice : PermResolution::OtherClient;
        // Stays InProgress when no offered option matches the choice; only a matching reject
        // option cancels the step.
        StepStatus status = StepStatus::InProgress;
        if (p.selected_option && p.selected_option->is_string()) {
            const auto& chosen = p.selected_option->get_ref<const std::string&>();
            for (const auto& o : entry.request.options)
                if (o.option_id == chosen) {
                    const bool reject =
                        o.kind == PermOptionKind::RejectOnce || o.kind == PermOptionKind::RejectAlways;
                    status = reject ? StepStatus::Cancelled : StepStatus::InProgress;
                    break;
                }
        }
        out.emplace_back(ev::PermissionResolved{entry.key, how});
        // Found, not created: close_turn clears the steps but leaves permissions pending, so a
        // late resolution must not bring a step back.
        if (auto s = st.steps.find(key); s != st.steps.end()) {
            s->second.status = status;
            emit_step(out, s->second);
        }
        return;
    }
    // A resolved question is only forgotten; no event is told.
    st.pending_questions.erase(key);
}

void on_sub_start(ProjectionState& st, const payload::SubAgentStart& p, Events& out) {
    if (!p.sub_session_id) return;
    ensure_turn(st, std::nullopt, out);
    std::string title = "Delegate to " + p.sub_agent_name.value_or("sub-agent");
    if (p.explanation && has_text(*p.explanation)) title += ": " + clip_title(*p.explanation);
    WorkStep s;
    s.id = *p.sub_session_id;
    s.kind = StepKind::Other;
    s.title = std::move(title);
    s.status = StepStatus::InProgress;
    // Assigned, not merged: a second start with the same sub-session id begins a fresh step
    // without the old output.
    st.steps[*p.sub_session_id] = s;
    emit_step(out, s);
}

void on_sub_complete(ProjectionState& st, const payload::SubAgentComplete& p, Events& out) {
    if (!p.sub_session_id) return;
    // The fallback title serves when the start was not seen or its step has been cleared.
    WorkStep& s = step_for(st, *p.sub_session_id, "Delegate to sub-agent");
    s.status = p.status == "error" ? StepStatus::Failed : StepStatus::Completed;
    s.output = p.response ? std::optional(keep_last_chars(*p.response, kOutputTailChars)) : std::nullopt;
    emit_step(out, s);
}

}  // namespace

// Replaces current_turn without ending it, so callers make sure none is open. A cancel asked for
// earlier does not carry over.
Events open_turn(ProjectionState& st, std::string id, std::optional<std::string> execution_id) {
    st.current_turn = OpenTurn{id, std::move(execution_id), std::nullopt, std::nullopt};
    st.cancel_requested = false;
    Events out;
    out.emplace_back(ev::TurnStarted{TurnId(std::move(id))});
    return out;
}

// Takes a turn its caller has already removed from the state. With flush, the held text and its
// end mark go out before TurnEnded.
Events close_turn(ProjectionState& st, OpenTurn turn, StopReason stop, bool flush) {
    Events out;
    const TurnId id(turn.id);
    if (flush && turn.message) {
        out.emplace_back(ev::AssistantDelta{id, turn.message->message_id, std::move(turn.message->text)});
        out.emplace_back(ev::AssistantMessageEnd{id, turn.message->message_id});
    }
    out.emplace_back(ev::TurnEnded{id, std::move(stop)});
    st.steps.clear();
    st.cancel_requested = false;
    return out;
}

// Returns the open turn's id, or opens a turn. A differing execution id does not replace an open
// turn here; only on_turn_start does that.
std::string ensure_turn(ProjectionState& st, const std::optional<std::string>& execution_id, Events& out) {
    if (st.current_turn) {
        if (!st.current_turn->execution_id && execution_id) st.current_turn->execution_id = execution_id;
        return st.current_turn->id;
    }
    // Pending id first, then execution id, then the fixed "kiro-turn".
    std::string id = st.pending_turn_id ? std::move(*st.pending_turn_id) : execution_id.value_or("kiro-turn");
    st.pending_turn_id.reset();
    auto opened = open_turn(st, id, execution_id);
    out.insert(out.end(), opened.begin(), opened.end());
    return id;
}

// The oldest request still pending, or null. The pointer is into the state, so it must not be held
// across project_record calls.
const PendingPermission* current_approval(const ProjectionState& st) {
    for (const auto& key : st.approval_order)
        if (auto it = st.pending_permissions.find(key); it != st.pending_permissions.end())
            return &it->second;
    return nullptr;
}

// Must come before the resolving record is projected, or on_resolved credits another client.
void mark_answered(ProjectionState& st, const PermKey& key) {
    st.answered.insert(key);
}

// Without this an unused pending id would name the next turn that opens.
void clear_pending_turn(ProjectionState& st) {
    st.pending_turn_id.reset();
}

// A payload type with no branch below gives an empty list and leaves the state as it was.
Events project_record(ProjectionState& st, const TailedRecord& tailed) {
    Events out;
    const StoreRecord& r = tailed.record;
    std::visit(
        [&](const auto& p) {
            using P = std::decay_t<decltype(p)>;
            if constexpr (std::is_same_v<P, payload::TurnStart>)
                on_turn_start(st, r, p, out);
            else if constexpr (std::is_same_v<P, payload::Assistant>)
                on_assistant(st, r, p, out);
            else if constexpr (std::is_same_v<P, payload::TurnEnd>)
                on_turn_end(st, p, out);
            else if constexpr (std::is_same_v<P, payload::SessionMetadata>)
                on_metadata(st, p, out);
            else if constexpr (std::is_same_v<P, payload::UsageSummary>)
                on_usage(p, out);
            else if constexpr (std::is_same_v<P, payload::ToolCall>)
                on_tool_call(st, p, out);
            else if constexpr (std::is_same_v<P, payload::ToolResult>)
                on_tool_result(st, p, out);
            else if constexpr (std::is_same_v<P, payload::PendingInteraction>)
                on_pending(st, r, p, out);
            else if constexpr (std::is_same_v<P, payload::InteractionResolved>)
                on_resolved(st, p, out);
            else if constexpr (std::is_same_v<P, payload::SubAgentStart>)
                on_sub_start(st, p, out);
            else if constexpr (std::is_same_v<P, payload::SubAgentComplete>)
                on_sub_complete(st, p, out);
        },
        r.payload);
    return out;
}

// Keeps the first line, at most 80 characters: one of 81 becomes 79 and an ellipsis.
std::string clip_title(std::string_view t) {
    const auto first = types::unicode::trim(t.substr(0, t.find('\n')));
    if (types::unicode::count_chars(first) <= 80) return std::string(first);
    std::size_t end = 0;
    // Adds up byte lengths character by character, so the cut never splits a UTF-8 sequence.
    for (int i = 0; i < 79; ++i) end += types::unicode::decode_at(first, end).len;
    return std::string(first.substr(0, end)) + "\u2026";
}

}  // namespace mrm::agents::kiro
