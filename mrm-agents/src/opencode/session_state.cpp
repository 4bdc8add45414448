/*
 * Turns OpenCode's events and history reads into agent events, keeping for each session its open
 * turn, tool steps, and pending permissions and forms. dispatch finds the session an event belongs
 * to, handle_event changes that session's state and returns outputs, and route_outputs decides
 * which of them reach the plan. When event numbers skip, a resync is asked for, and resync brings
 * the same state in line with a snapshot through the same helpers. A turn opens with the first
 * event that needs one and closes in finish_turn, which clears its steps.
 */
#include "opencode/session_state.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "mrm/log/log.hpp"
#include "opencode/helpers.hpp"
#include "stderr_tail.hpp"

namespace mrm::agents::opencode {

namespace {

const log::Logger lg_state("mrm_agents::opencode_attach::session_state");
const log::Logger lg_attach("mrm_agents::opencode_attach");

// None for a value that is no object, for a missing key and for a value of another type, so it can
// be used on unchecked server data.
std::optional<std::string> str_in(const json::Value& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The pointer looks into obj, so it must not outlive it. A JSON null under the key still counts as
// present.
const json::Value* member(const json::Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

// data "error" as a text; an object's "message", else its "type".
std::optional<std::string> error_text(const json::Value& d) {
    const auto* e = member(d, "error");
    if (!e) return std::nullopt;
    if (e->is_string()) return e->get<std::string>();
    if (e->is_object()) {
        if (auto m = str_in(*e, "message")) return m;
        return str_in(*e, "type");
    }
    return std::nullopt;
}

template <class E>
void emit(Outputs& out, E e) {
    out.emplace_back(AgentEvent(std::move(e)));
}

// A step in one of these states is left alone by a permission that comes late.
bool is_done(StepStatus s) {
    return s == StepStatus::Completed || s == StepStatus::Failed || s == StepStatus::Cancelled;
}

// Bytes outside A to Z, those of UTF-8 sequences included, pass unchanged, so the result does not
// depend on the locale.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

std::string_view trim(std::string_view s) {
    return json::trim_white_space(s);
}

// A missing or unreadable ordinal counts as 0, so events without one fall on the same part of
// their message. A missing message id leaves the key's own empty, which handle_event takes as no
// message seen.
OcPartKey part_key(const json::Value& d) {
    OcPartKey k;
    if (auto m = str_in(d, "assistantMessageID")) k.message_id = *m;
    if (const auto* o = member(d, "ordinal")) k.ordinal = json::value_as_u64(*o).value_or(0);
    return k;
}

// A key met for the first time is also added to part_order: the map finds a part by its key, while
// the list keeps the order of arrival that finish_turn and reply_text go by.
OcTextPart& part_of(OcTurn& t, const OcPartKey& k) {
    auto it = t.parts.find(k);
    if (it != t.parts.end()) return it->second;
    t.part_order.push_back(k);
    return t.parts[k];
}

// ---- tool steps ---------------------------------------------------------------------------

std::optional<std::string> content_text(const json::Value& d) {
    const auto* c = member(d, "content");
    return c ? session_state::text_parts(*c) : std::nullopt;
}

// Steps are kept by call id and made by whichever tool event comes first, so a success whose start
// was missed still gives a step. An event without an id may open a turn but tells no step.
void tool_event(OcSessionState& st, const OcEvent& e, Outputs& out) {
    session_state::ensure_turn(st, e, out);
    const auto& d = e.data;
    auto id = str_in(d, "id");
    if (!id) return;
    auto [it, fresh] = st.steps.try_emplace(*id);
    WorkStep& s = it->second;
    if (fresh) {
        s.id = *id;
        s.kind = StepKind::Other;
        s.status = StepStatus::Pending;
    }
    // The kind is set whenever a name comes, the title only while it is empty: a title already
    // built from the input, such as "Read a.txt", is not replaced by the bare tool name.
    if (auto name = str_in(d, "name")) {
        s.kind = session_state::tool_kind(*name);
        if (s.title.empty()) s.title = *name;
    }
    if (e.type == "session.tool.input.started") {
        s.status = StepStatus::Pending;
    } else if (e.type == "session.tool.called") {
        if (const auto* in = member(d, "input"); in && in->is_object()) {
            auto path = str_in(*in, "filePath");
            if (!path) path = str_in(*in, "path");
            if (!path) path = str_in(*in, "file");
            // The title is built from the input keys that suit the kind: a bash call with
            // "command" set to "ls -l" gets the title "Run ls -l" and keeps "ls -l" as its
            // command. Without a fitting key the title stays as it was.
            switch (s.kind) {
                case StepKind::Read:
                    if (path) s.title = "Read " + *path;
                    break;
                case StepKind::Edit:
                case StepKind::Delete:
                case StepKind::Move:
                    if (path) s.title = "Edit " + *path;
                    break;
                case StepKind::Search:
                case StepKind::Fetch: {
                    auto q = str_in(*in, "pattern");
                    if (!q) q = str_in(*in, "query");
                    if (!q) q = str_in(*in, "url");
                    if (q) {
                        s.title = (s.kind == StepKind::Search ? "Search " : "Fetch ") + *q;
                        s.query = *q;
                    }
                    break;
                }
                case StepKind::Execute:
                    if (auto cmd = str_in(*in, "command")) {
                        s.title = "Run " + *cmd;
                        s.command = *cmd;
                    }
                    break;
                default:
                    break;
            }
            // A path counts as the step's location whatever the kind, so a search limited to a
            // folder has one too.
            if (path) s.locations = {StepLocation{*path, std::nullopt}};
        }
        // A step that waits for a permission keeps waiting; on_permission_replied is what moves it
        // on.
        if (s.status != StepStatus::WaitingPermission) s.status = StepStatus::InProgress;
    } else if (e.type == "session.tool.success") {
        s.status = StepStatus::Completed;
        auto c = content_text(d);
        s.output = c ? std::optional<std::string>(session_state::clip_output(*c)) : std::nullopt;
    } else if (e.type == "session.tool.failed") {
        s.status = StepStatus::Failed;
        // The tool's own content comes first; without it the error's text is what the step shows
        // as output.
        auto c = content_text(d);
        if (!c) c = error_text(d);
        s.output = c ? std::optional<std::string>(session_state::clip_output(*c)) : std::nullopt;
    }
    if (s.title.empty()) s.title = "Tool";
    // The permission can come before its tool's first event: the step waits for it all the same.
    if (!is_done(s.status))
        for (const auto& p : st.permissions)
            if (p.request.tool_call_id == s.id) s.status = StepStatus::WaitingPermission;
    emit(out, ev::Step{s});
}

// ---- permission and form events -----------------------------------------------------------

void resolve_cancelled(OcSessionState& st, Outputs& out) {
    // Permissions are told as cancelled one by one, while forms are dropped with no event of their
    // own. The caller has to recompute the activity afterwards.
    for (auto& p : st.permissions)
        emit(out, ev::PermissionResolved{PermKey(p.permission.id), PermResolution::Cancelled});
    st.permissions.clear();
    st.forms.clear();
}

// from_chars takes no leading plus, so one is cut off first. The whole text must be read: "+42"
// gives 42, while "", "42x" and a number beyond 64 bits fail.
bool parse_i64(std::string_view s, std::int64_t& out) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// The order is the priority: an open permission hides a form, and both hide the running turn. The
// activity is stored, not worked out on reading, so a change to permissions, forms or turn has to
// be followed by this call.
void OcSessionState::recompute_activity() {
    if (!permissions.empty())
        activity = SessionActivity::Permission;
    else if (!forms.empty())
        activity = SessionActivity::Question;
    else if (turn)
        activity = SessionActivity::Turn;
    else
        activity = SessionActivity::Idle;
}

AgentQuestion OcPendingForm::question() const {
    return AgentQuestion{title, prompt, options, multi_select, allow_free_text};
}

namespace session_state {

// The directory is used only when the entry is made; for a session already known it is ignored.
OcSessionState& entry_for(AttachShared& sh, const std::string& id, const std::string& directory) {
    auto it = sh.sessions.find(id);
    if (it == sh.sessions.end()) it = sh.sessions.emplace(id, OcSessionState(id, directory)).first;
    return it->second;
}

// Whole names are compared, in lower case: "Bash" is Execute, but "bash_tool" matches nothing and
// is Other. "websearch" counts as Fetch, unlike "codesearch", which is a Search.
StepKind tool_kind(std::string_view name) {
    const std::string n = lower_ascii(name);
    for (auto x : {"bash", "shell", "powershell"})
        if (n == x) return StepKind::Execute;
    for (auto x : {"read", "view"})
        if (n == x) return StepKind::Read;
    for (auto x : {"edit", "write", "patch", "multiedit", "apply_patch"})
        if (n == x) return StepKind::Edit;
    for (auto x : {"ls", "glob", "grep", "list", "search", "codesearch"})
        if (n == x) return StepKind::Search;
    for (auto x : {"fetch", "webfetch", "websearch"})
        if (n == x) return StepKind::Fetch;
    for (auto x : {"plan", "think", "todoread", "todowrite"})
        if (n == x) return StepKind::Think;
    return StepKind::Other;
}

// The turn's id is taken from the first source at hand: the prompt noted as sent, the front of the
// queue, the session id with the event id, or a counter. Session "s1" with none of the first three
// and a counter at 0 gets "s1:exec1". A prompt's id comes first so that route_outputs can match
// the turn with the prompt it waits for.
void start_turn(OcSessionState& st, const std::optional<std::string>& event_id, Outputs& out) {
    std::string id;
    if (st.pending_prompt_id) {
        // Used up here, so that the next turn does not take the same prompt's id.
        id = std::move(*st.pending_prompt_id);
        st.pending_prompt_id.reset();
    } else if (!st.queued.empty()) {
        // Copied, not moved: the erase below finds the queue entry by this value.
        id = st.queued.front();
    } else if (event_id) {
        ++st.exec_counter;
        id = st.session_id + ":" + *event_id;
    } else {
        ++st.exec_counter;
        id = st.session_id + ":exec" + std::to_string(st.exec_counter);
    }
    std::erase(st.queued, id);  // a prompt that starts is out of the inbox
    // Steps belong to one turn and start empty with it. Permissions and forms are kept, since they
    // may have been asked before the turn was seen.
    st.steps.clear();
    st.turn = OcTurn{};
    st.turn->turn_id = id;
    st.recompute_activity();
    emit(out, ev::TurnStarted{TurnId(id)});
}

// Opens the turn when its start was missed, so that text or tool events met midway have one to
// belong to. The id is returned by value and stays good after the turn is closed.
std::string ensure_turn(OcSessionState& st, const OcEvent& e, Outputs& out) {
    if (!st.turn) start_turn(st, e.id, out);
    return st.turn->turn_id;
}

// Tells the end of open parts first, then cancelled steps and permissions, and TurnEnded last, so
// nothing of the turn follows its end. Without an open turn it does nothing, so a second end event
// is harmless.
void finish_turn(OcSessionState& st, StopReason stop, Outputs& out) {
    if (!st.turn) return;
    // Taken out of the state before anything is told; the activity worked out at the end then no
    // longer sees a turn.
    OcTurn t = std::move(*st.turn);
    st.turn.reset();
    const TurnId turn(t.turn_id);
    for (const auto& k : t.part_order)
        if (!t.parts[k].ended) emit(out, ev::AssistantMessageEnd{turn, k.event_id()});
    // Just a cancelled turn reports its unfinished steps and drops the pending permissions and
    // forms. After any other stop the steps are cleared without an event, and what was asked stays
    // pending.
    if (std::holds_alternative<stop::Cancelled>(stop)) {
        for (auto& [id, s] : st.steps) {  // std::map: ascending call id
            if (s.status == StepStatus::Pending || s.status == StepStatus::InProgress ||
                s.status == StepStatus::WaitingPermission) {
                s.status = StepStatus::Cancelled;
                emit(out, ev::Step{s});
            }
        }
        resolve_cancelled(st, out);
    }
    st.last_turn_id = t.turn_id;
    st.steps.clear();
    // The turn's questions are over, answered or not: none of them is listed again.
    st.answered_forms.clear();
    emit(out, ev::TurnEnded{turn, std::move(stop)});
    st.recompute_activity();
}

// With a turn open the id is not noted: the prompt is queued by its session.inbox.enqueued event,
// and start_turn takes its id from the queue.
void note_prompt_sent(OcSessionState& st, const std::string& inbox_id) {
    if (!st.turn) st.pending_prompt_id = inbox_id;
}

// Clears both places start_turn takes a prompt's id from, so a cancelled prompt cannot give its
// name to a later turn.
void forget_queued(OcSessionState& st, const std::string& inbox_id) {
    if (st.pending_prompt_id == inbox_id) st.pending_prompt_id.reset();
    std::erase(st.queued, inbox_id);
}

std::vector<std::string> queued_ids(const OcSessionState& st) {
    return st.queued;
}

// The reply is the text of the last message that has any, not that of the whole turn. With parts
// m1 "Looking", m2 "Found", m2 blank and m2 "Done" the result is "Found" and "Done" with an empty
// line between; m1 is left out. None when no part has text.
std::optional<std::string> reply_text(const OcTurn& t) {
    auto text_of = [&](const OcPartKey& k) -> const std::string& {
        const auto& p = t.parts.at(k);
        // Once a part has ended, the server's full text counts, even where it differs from the
        // streamed deltas.
        return p.ended ? *p.ended : p.text;
    };
    const OcPartKey* last = nullptr;
    for (auto it = t.part_order.rbegin(); it != t.part_order.rend(); ++it)
        if (!trim(text_of(*it)).empty()) {
            last = &*it;
            break;
        }
    if (!last) return std::nullopt;
    std::string out;
    bool first = true;
    for (const auto& k : t.part_order) {
        if (k.message_id != last->message_id || trim(text_of(k)).empty()) continue;
        if (!first) out += "\n\n";
        out += text_of(k);
        first = false;
    }
    return out;
}

// Builds what the user is shown. A "bash" request for "git push" gets the title "Run git push"; an
// action not named here is shown by its own name before its resources.
PermissionRequest permission_request(const OcPermission& p, const std::string& directory) {
    std::string joined;
    for (std::size_t i = 0; i < p.resources.value.size(); ++i) {
        if (i) joined += ", ";
        joined += p.resources.value[i];
    }
    const std::string& a = p.action;
    std::string title;
    if (a == "bash" || a == "shell")
        title = "Run " + joined;
    else if (a == "edit" || a == "write" || a == "patch")
        title = "Edit " + joined;
    else if (a == "read")
        title = "Read " + joined;
    else if (a == "task" || a == "subagent")
        title = "Start a sub-agent: " + joined;
    else if (a == "webfetch")
        title = "Fetch " + joined;
    else if (a == "websearch")
        title = "Search the web for " + joined;
    else if (a == "external_directory")
        title = "Access " + joined + " outside the project";
    else
        title = a + " " + joined;
    PermissionRequest r;
    r.request_id = p.id;
    // Without resources the title ends in a space, as in "Read ", which is cut off here.
    r.title = std::string(trim(title));
    // The title joins the resources, but the command takes the first one alone.
    if ((a == "bash" || a == "shell") && !p.resources.value.empty()) r.command = p.resources.value.front();
    if (p.message && !trim(*p.message).empty()) r.why = *p.message;
    r.cwd = directory;
    std::string always = "Always allow";
    // Names what the lasting permission would cover: with "git *" and "npm *" to save, the label
    // reads "Always allow git *, npm *".
    for (std::size_t i = 0; i < p.save.value.size(); ++i) always += (i ? ", " : " ") + p.save.value[i];
    // The option ids are the same words that on_permission_replied compares a reply with, so the
    // two have to change together.
    r.options = {PermOption{"once", "Allow once", PermOptionKind::AllowOnce},
                 PermOption{"always", always, PermOptionKind::AllowAlways},
                 PermOption{"reject", "Reject", PermOptionKind::RejectOnce}};
    // This links the request to its tool step. Without it the permission is still asked, but no
    // step is shown as waiting.
    if (p.source && p.source->id) r.tool_call_id = *p.source->id;
    r.risky = false;
    return r;
}

// Runs for the server's event and for each entry of a resync's list, so a permission that is
// already pending must not be told again.
void on_permission_asked(OcSessionState& st, OcPermission p, Outputs& out) {
    // Answered here: a resync may still list it before OpenCode has taken the reply.
    if (st.answered_locally.contains(p.id)) return;
    for (const auto& q : st.permissions)
        if (q.permission.id == p.id) return;
    PermissionRequest req = permission_request(p, st.directory);
    // The step is told as waiting before the request itself goes out. A step not known yet is left
    // to tool_event, which checks the pending permissions.
    if (req.tool_call_id && st.turn) {
        auto it = st.steps.find(*req.tool_call_id);
        if (it != st.steps.end() && !is_done(it->second.status)) {
            it->second.status = StepStatus::WaitingPermission;
            emit(out, ev::Step{it->second});
        }
    }
    emit(out, ev::PermissionAsked{PermKey(p.id), req});
    // Both are moved from here, so this has to stay below the lines that read them.
    st.permissions.push_back(OcPendingPermission{std::move(p), std::move(req)});
    st.recompute_activity();
}

// Settles a permission whoever answered it. Our own answer is not told again here, and an id that
// is not pending gives no output.
void on_permission_replied(OcSessionState& st, const std::string& id, const std::string& reply,
                           Outputs& out) {
    std::optional<OcPendingPermission> removed;
    // Copied before the erase, because the request's tool call id is still needed to find its
    // step.
    for (auto& p : st.permissions)
        if (p.permission.id == id && !removed) removed = p;
    std::erase_if(st.permissions, [&](const OcPendingPermission& p) { return p.permission.id == id; });
    // The erase does two things: it takes our mark away and, by its count, tells whether the
    // answer was ours.
    const bool ours = st.answered_locally.erase(id) > 0;
    if (!ours && removed) {
        // Another client (OpenCode's own window) answered: which answer it was shows on the line.
        std::optional<types::permission::PermOptionKind> answer;
        using K = types::permission::PermOptionKind;
        // A reply word not known here leaves the answer empty; the permission is still told as
        // settled.
        if (reply == "once")
            answer = K::AllowOnce;
        else if (reply == "always")
            answer = K::AllowAlways;
        else if (reply == "reject")
            answer = K::RejectOnce;
        emit(out, ev::PermissionResolved{PermKey(id), PermResolution::OtherClient, answer});
    }
    if (removed && removed->request.tool_call_id) {
        auto it = st.steps.find(*removed->request.tool_call_id);
        if (it != st.steps.end() && it->second.status == StepStatus::WaitingPermission) {
            // A rejection marks the step failed at once, without waiting for the tool's own event.
            // Any other reply, an empty one included, puts it back in progress.
            it->second.status = reply == "reject" ? StepStatus::Failed : StepStatus::InProgress;
            emit(out, ev::Step{it->second});
        }
    }
    st.recompute_activity();
}

// Takes the shapes an option may have. {"id": 3, "title": "Blue"} gives the id "3", the label
// "Blue" and the value 3: the id is text for the user's pick, while the value keeps its JSON type
// for the reply.
OcFormChoice form_choice(const json::Value& option, std::size_t index) {
    if (option.is_string()) {
        auto s = option.get<std::string>();
        return {s, s, option};
    }
    if (option.is_object()) {
        // The option's place in the list stands in as its value when the object has none of the
        // keys below, so choices without keys still get different ids.
        json::Value value(static_cast<std::uint64_t>(index));
        for (auto key : {"value", "id", "key"})
            if (auto it = option.find(key); it != option.end()) {
                value = *it;
                break;
            }
        std::string id = value.is_string() ? value.get<std::string>() : json::to_json(value);
        std::string label = id;
        for (auto key : {"label", "title", "name", "description"})
            if (auto s = str_in(option, key)) {
                label = *s;
                break;
            }
        return {id, label, value};
    }
    // A number, boolean, null or array is shown as its JSON text and sent back unchanged.
    auto text = json::to_json(option);
    return {text, text, option};
}

// A form becomes one question, about its first required field or, when none is required, its first
// field. The other fields are not asked; form_reply_values fills in their defaults. A form without
// fields becomes a question with free text and no choices.
OcPendingForm form_question(const OcForm& f) {
    OcPendingForm p;
    p.form = f;
    for (const auto& fl : f.fields)
        if (fl.required == true) {
            p.field = fl;
            break;
        }
    if (!p.field && !f.fields.empty()) p.field = f.fields.front();
    // A field without a type counts as "string". form_reply_values works the type out in the same
    // way, and the two must agree, or an answer would be read differently from how it was asked.
    const std::string type = p.field && p.field->type ? lower_ascii(*p.field->type) : "string";
    if (p.field) {
        if (type == "boolean") {
            // The ids are text for picking; the values are JSON booleans, so a picked "Yes" goes
            // back as true and not as the text "true".
            p.choices = {{"true", "Yes", json::Value(true)}, {"false", "No", json::Value(false)}};
        } else {
            for (std::size_t i = 0; i < p.field->options.size(); ++i)
                p.choices.push_back(form_choice(p.field->options[i], i));
        }
    }
    // The field's words come before the form's, since the answer goes into that field.
    if (p.field && p.field->title)
        p.prompt = *p.field->title;
    else if (p.field && p.field->description)
        p.prompt = *p.field->description;
    else if (f.title)
        p.prompt = *f.title;
    else
        p.prompt = "OpenCode has a question.";
    p.title = f.title;
    for (const auto& c : p.choices) p.options.push_back(QuestionOption{c.id, c.label});
    p.multi_select = type == "multiselect";
    // A "string" field with choices takes both a pick and typed text. Other types with choices,
    // such as boolean or multiselect, offer no free text.
    p.allow_free_text = p.choices.empty() || type == "string";
    return p;
}

// Runs for the event and for a resync's list alike, so a form already pending is skipped and its
// question is told once.
void on_form_created(OcSessionState& st, OcForm f, Outputs& out) {
    // A form we answered may still be listed by a resync before OpenCode has taken the reply.
    if (st.answered_forms.contains(f.id)) return;
    for (const auto& q : st.forms)
        if (q.form.id == f.id) return;
    OcPendingForm p = form_question(f);
    emit(out, ev::QuestionAsked{QuestionKey(f.id), p.question()});
    st.forms.push_back(std::move(p));
    st.recompute_activity();
}

// Tells the permissions as withdrawn, not cancelled, and leaves the turn and its steps open; a
// caller that also ends the turn calls finish_turn after it.
void withdraw_pending(OcSessionState& st, Outputs& out) {
    for (auto& p : st.permissions)
        emit(out, ev::PermissionResolved{PermKey(p.permission.id), PermResolution::Withdrawn});
    st.permissions.clear();
    st.forms.clear();
    st.recompute_activity();
}

namespace {
// Compares with both id and label, ignoring ASCII case, and the first match wins. The pointer
// looks into f, so it must not outlive the form.
const json::Value* match_choice(std::string_view piece, const OcPendingForm& f) {
    const std::string lp = lower_ascii(piece);
    for (const auto& c : f.choices)
        if (lower_ascii(c.id) == lp || lower_ascii(c.label) == lp) return &c.value;
    return nullptr;
}
ConnectorError protocol(std::string text) {
    return ConnectorError::of(ConnectorError::Kind::Protocol, std::move(text));
}
ConnectorError not_offered() {
    return ConnectorError::of(ConnectorError::Kind::OptionNotOffered);
}
}  // namespace

// Lays the answer over the fields' defaults. With a field "size" whose default is "M" and the
// asked field "color" answered "red", the result is {"size": "M", "color": "red"}. An answer that
// does not fit gives an error and no partial object.
ConnResult<json::Value> form_reply_values(const OcPendingForm& f, const QuestionAnswer& answer) {
    json::Value out = json::Value::object();
    for (const auto& fl : f.form.fields)
        if (fl.default_value) out[fl.key] = *fl.default_value;
    // A form without fields has no place for an answer, so the empty object goes back whatever was
    // said.
    if (!f.field) return out;
    const std::string type = f.field->type ? lower_ascii(*f.field->type) : "string";
    json::Value value;
    if (const auto* opts = std::get_if<answer::Choices>(&answer)) {
        std::vector<json::Value> picked;
        // One id that was not offered fails the whole answer, so a selection is not sent with a
        // part missing.
        for (const auto& id : opts->value) {
            auto it = std::find_if(f.choices.begin(), f.choices.end(),
                                   [&](const OcFormChoice& c) { return c.id == id; });
            if (it == f.choices.end()) return std::unexpected(not_offered());
            picked.push_back(it->value);
        }
        // Picking nothing is a valid multiselect answer and gives an empty list. The other types
        // need a pick and take the first one.
        if (type == "multiselect") {
            value = json::Value::array();
            for (auto& v : picked) value.push_back(std::move(v));
        } else {
            if (picked.empty()) return std::unexpected(not_offered());
            value = std::move(picked.front());
        }
    } else if (const auto* t = std::get_if<answer::Text>(&answer)) {
        const std::string s(trim(t->value));
        if (type == "integer") {
            std::int64_t n = 0;
            if (!parse_i64(s, n)) return std::unexpected(protocol("not an integer: " + s));
            value = n;
        } else if (type == "boolean") {
            // Full stops and exclamation marks at the end are cut off before comparing: "Yes!"
            // becomes "yes" and gives true, while "maybe" is refused.
            std::string l = lower_ascii(s);
            while (!l.empty() && (l.back() == '.' || l.back() == '!')) l.pop_back();
            if (l == "y" || l == "yes" || l == "yep" || l == "true" || l == "yeah" || l == "sure")
                value = true;
            else if (l == "n" || l == "no" || l == "nope" || l == "false")
                value = false;
            else
                return std::unexpected(protocol("not yes/no: " + s));
        } else if (type == "number") {
            // The whole text has to be one finite number: "1.5" passes, "1.5kg" does not. "inf" is
            // parsed but refused, since JSON has no way to write it.
            double d = 0;
            auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
            if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(d))
                return std::unexpected(protocol("not a number: " + s));
            value = d;
        } else if (type == "multiselect") {
            value = json::Value::array();
            std::size_t start = 0;
            // The loop runs one step past the last character so that the last piece is closed too.
            // With the choices red and blue, "Red, blue; pink" gives both and drops pink; the
            // answer is refused when no piece matches.
            for (std::size_t i = 0; i <= s.size(); ++i) {
                if (i == s.size() || s[i] == ',' || s[i] == ';') {
                    auto piece = trim(std::string_view(s).substr(start, i - start));
                    if (const auto* v = match_choice(piece, f)) value.push_back(*v);
                    start = i + 1;
                }
            }
            if (value.empty()) return std::unexpected(not_offered());
        } else {
            // For the remaining types the trimmed text is sent as typed, even when it matches none
            // of the choices.
            value = s;
        }
    } else {
        return std::unexpected(protocol("cancel is not an answer"));
    }
    out[f.field->key] = std::move(value);
    return out;
}

// Applies one event to the state of st and returns what is to be told, in order. dispatch passes
// the state of the root session, so e may belong to a session below it.
Outputs handle_event(OcSessionState& st, const OcEvent& e) {
    Outputs out;
    if (e.durable && e.durable->seq &&
        (!e.durable->aggregate_id || *e.durable->aggregate_id == st.session_id)) {
        const auto seq = *e.durable->seq;
        // After number 7, a 9 means that 8 was missed, and a resync is asked for; the event itself
        // is still applied. The first number after a reset just sets the mark, as there is nothing
        // to compare it with.
        if (st.last_seq && seq > *st.last_seq + 1) out.emplace_back(ResyncNeeded{});
        // The highest number is kept: a late or repeated event must not lower it, or the next one
        // in order would look like a gap.
        st.last_seq = st.last_seq ? std::max(*st.last_seq, seq) : seq;
    }
    const auto own = e.session_id();
    const std::string& t = e.type;
    // Text, steps and turn ends of another session must not mix with this one's turn. Its
    // permissions and forms are let through so that they can be answered here.
    if (own && *own != st.session_id) {
        if (t != "form.created" && t != "form.replied" && t != "form.cancelled" && t != "permission.asked" &&
            t != "permission.replied")
            return out;
    }
    const auto& d = e.data;
    const OcPartKey key = d.is_object() ? part_key(d) : OcPartKey{};
    // turn_ended_since later looks for this id in the history to tell whether a turn ended after
    // what was seen here.
    if (!key.message_id.empty()) st.last_message = key.message_id;
    // A start the open turn already stands for is no mark: that turn is still the one running.
    if (t.starts_with("session.execution.") && (t != "session.execution.started" || !st.turn))
        ++st.turn_marks;
    // These events are dropped before ensure_turn can see them; otherwise the late output of a
    // stopped turn would open a new one.
    if (st.running_stopped_turn() && (t == "session.step.started" || t.starts_with("session.text.") ||
                                      t.starts_with("session.reasoning.") || t.starts_with("session.tool.")))
        return out;
    if (t == "session.execution.started") {
        if (!st.turn) start_turn(st, e.id, out);
    } else if (t == "session.step.started") {
        ensure_turn(st, e, out);
    } else if (t == "session.text.started") {
        ensure_turn(st, e, out);
        // Registers the part before it has text, so part_order follows the starts, and finish_turn
        // closes a part that got no end event.
        part_of(*st.turn, key);
    } else if (t == "session.text.delta") {
        const TurnId turn(ensure_turn(st, e, out));
        auto& part = part_of(*st.turn, key);
        auto delta = str_in(d, "delta");
        // Deltas that come after the part's end are dropped, because its AssistantMessageEnd has
        // already gone out.
        if (delta && !delta->empty() && !part.ended) {
            part.text += *delta;
            emit(out, ev::AssistantDelta{turn, key.event_id(), *delta});
        }
    } else if (t == "session.text.ended") {
        const TurnId turn(ensure_turn(st, e, out));
        auto& part = part_of(*st.turn, key);
        if (!part.ended) {
            const std::string full = str_in(d, "text").value_or("");
            std::string rest;
            // Just what the deltas lacked is told: after "Hel" was streamed, a final "Hello" gives
            // the delta "lo". When the final text does not begin with the streamed one no more
            // text is sent, since deltas already told cannot be taken back, but the part keeps the
            // final text for reply_text.
            if (full.starts_with(part.text))
                rest = full.substr(part.text.size());
            else
                lg_state.debug("opencode text.ended differs from streamed deltas; keeping deltas");
            part.ended = full;
            if (!rest.empty()) emit(out, ev::AssistantDelta{turn, key.event_id(), rest});
            emit(out, ev::AssistantMessageEnd{turn, key.event_id()});
        }
    } else if (t == "session.reasoning.delta") {
        const TurnId turn(ensure_turn(st, e, out));
        // Noted even when the delta is empty. session.reasoning.ended tells its full text just for
        // a key not noted here, so streamed thoughts are not told twice.
        st.turn->reasoning.insert(key);
        if (auto delta = str_in(d, "delta"); delta && !delta->empty())
            emit(out, ev::ThoughtDelta{turn, *delta});
    } else if (t == "session.reasoning.ended") {
        const TurnId turn(ensure_turn(st, e, out));
        if (!st.turn->reasoning.contains(key))
            if (auto text = str_in(d, "text"); text && !text->empty())
                emit(out, ev::ThoughtDelta{turn, *text});
    } else if (t == "session.step.ended") {
        // Kept until session.execution.succeeded picks the stop reason from it. Each step replaces
        // the value of the one before, so the last step decides.
        if (st.turn) st.turn->finish = str_in(d, "finish");
    } else if (t == "session.step.failed") {
        // Held back as a fallback for session.execution.failed, which uses it when it has no error
        // text of its own.
        if (st.turn) st.turn->error = error_text(d);
    } else if (t == "session.execution.succeeded") {
        // A finish other than the two below, a missing one included, is a normal end.
        StopReason stop = stop::EndTurn{};
        if (st.turn && st.turn->finish == "content-filter")
            stop = stop::ContentFiltered{};
        else if (st.turn && st.turn->finish == "length")
            stop = stop::MaxTokens{};
        finish_turn(st, std::move(stop), out);
    } else if (t == "session.execution.failed") {
        auto err = error_text(d);
        if (!err && st.turn) err = st.turn->error;
        // A model's refusal reads as its own message, never as the raw answer the server quotes.
        finish_turn(st, stop::Error{session_state::failed_turn_text(err)}, out);
    } else if (t == "session.execution.interrupted") {
        // The flag carries whether a cancel was requested for this turn. It is read before
        // finish_turn takes the turn out of the state.
        finish_turn(st, stop::Cancelled{st.turn && st.turn->cancel_requested}, out);
    } else if (t == "session.retry.scheduled") {
        meta::RateLimited rl;
        if (const auto* at = member(d, "at"); at && e.created) {
            // An "at" that is not a plain integer leaves the wait unset, even when value_as_u64
            // can read it.
            if (auto v = json::value_as_u64(*at);
                v && (at->is_number_unsigned() || at->is_number_integer())) {
                // The wait runs from the event's creation to the retry: created at 100000 with
                // "at" 105000 gives 5000 ms. A time already past gives 0 instead of wrapping
                // around, and a wait too long for 32 bits is cut to the largest value that fits.
                const std::uint64_t diff = *v > *e.created ? *v - *e.created : 0;
                rl.retry_after_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(diff, 4294967295u));
            }
        }
        const auto said = error_text(d);
        rl.message = said ? session_state::model_error_text(*said) : "The model is busy, retrying.";
        emit(out, ev::Meta{AgentMeta(std::move(rl))});
    } else if (t == "session.inbox.enqueued") {
        auto kind = [&]() -> std::optional<std::string> {
            const auto* item = member(d, "item");
            return item ? str_in(*item, "type") : std::nullopt;
        }();
        // An item without a type counts as the user's. Other types are not queued, so they cannot
        // name a turn, and an id already in the queue is not added again.
        if (!kind || *kind == "user")
            if (auto inbox = str_in(d, "inboxID");
                inbox && std::find(st.queued.begin(), st.queued.end(), *inbox) == st.queued.end())
                st.queued.push_back(*inbox);
    } else if (t == "session.inbox.delivered") {
        // A delivered prompt leaves the queue, but pending_prompt_id stays, as its turn may still
        // have to start. A cancelled one has to leave both, hence forget_queued below.
        if (auto inbox = str_in(d, "inboxID")) std::erase(st.queued, *inbox);
    } else if (t == "session.inbox.cancelled") {
        if (auto inbox = str_in(d, "inboxID")) forget_queued(st, *inbox);
    } else if (t == "session.renamed") {
        if (auto title = str_in(d, "title")) emit(out, ev::Meta{AgentMeta(meta::Title{*title})});
    } else if (t == "session.deleted") {
        // An event that names no session is not enough to end the turn here.
        if (own && *own == st.session_id) finish_turn(st, stop::Other{"session_deleted"}, out);
    } else if (t == "session.tool.input.started" || t == "session.tool.called" ||
               t == "session.tool.success" || t == "session.tool.failed") {
        tool_event(st, e, out);
    } else if (t == "permission.asked") {
        // A request that cannot be read as an OcPermission is dropped without an output.
        if (auto p = json::from_value<OcPermission>(d)) on_permission_asked(st, std::move(*p), out);
    } else if (t == "permission.replied") {
        if (auto id = str_in(d, "requestID"))
            on_permission_replied(st, *id, str_in(d, "reply").value_or(""), out);
    } else if (t == "form.created") {
        if (const auto* f = member(d, "form"))
            if (auto form = json::from_value<OcForm>(*f)) on_form_created(st, std::move(*form), out);
    } else if (t == "form.replied" || t == "form.cancelled") {
        if (auto id = str_in(d, "id")) {
            st.answered_forms.erase(*id);  // settled on the server: never listed again
            std::erase_if(st.forms, [&](const OcPendingForm& f) { return f.form.id == *id; });
            st.recompute_activity();
        }
    }
    return out;
}

namespace {
// The server's history, newest first, shows a turn ended after the newest assistant message seen
// here (or, when that message is not among those read, shows a turn ended at all).
bool turn_ended_since(const OcSessionState& st, const std::vector<json::Value>& messages) {
    // An "idle" met before last_message is newer than it. With last_message m5, the history idle,
    // m5 gives true; m5, idle, m4 gives false, as that idle ended the turn before.
    for (const auto& m : messages) {
        if (st.last_message && str_in(m, "id") == st.last_message) return false;
        if (str_in(m, "type") == "idle") return true;
    }
    return false;
}

// A history entry's time ("time"."<key>", ms since 1970) as the server keeps it.
std::optional<std::uint64_t> entry_time(const json::Value& entry, std::string_view key) {
    const auto* time = member(entry, "time");
    const auto* at = time ? member(*time, key) : nullptr;
    if (!at) return std::nullopt;
    auto v = json::value_as_u64(*at);
    // A time of 0 counts as not recorded, so no replay is dated to 1970.
    if (v == 0) return std::nullopt;
    return v;
}

// Where the history, newest first, holds the user message of our prompt `id` (on the next
// interface a prompt's message id names its turn).
std::optional<std::size_t> prompt_entry(const std::vector<json::Value>& messages, const std::string& id) {
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (str_in(messages[i], "type") == "user" && str_in(messages[i], "id") == id) return i;
    return std::nullopt;
}

// The list is newest first, so the first assistant entry with an id is the one wanted.
std::optional<std::string> newest_assistant(const std::vector<json::Value>& messages) {
    for (const auto& m : messages)
        if (str_in(m, "type") == "assistant")
            if (auto id = str_in(m, "id")) return id;
    return std::nullopt;
}
}  // namespace

// Brings the state in line with a snapshot. Permissions and forms are settled first, then the
// snapshot is dropped for the turn if it is out of date, and last the turn is opened when the
// server is busy without one here, or closed from the history when the server is idle.
Outputs resync(OcSessionState& st, const ResyncSnapshot& snap) {
    Outputs out;
    // Numbers start afresh after a resync; otherwise the next event would be compared with one
    // from before the gap and ask for another resync.
    st.last_seq.reset();
    if (!snap.exists) {
        withdraw_pending(st, out);
        finish_turn(st, stop::Other{"session_gone"}, out);
        return out;
    }
    // A missing list leaves what is pending as it is, while an empty one settles it all.
    if (snap.permissions) {
        std::vector<std::string> gone;
        for (const auto& p : st.permissions) {
            const bool listed = std::any_of(snap.permissions->begin(), snap.permissions->end(),
                                            [&](const OcPermission& q) { return q.id == p.permission.id; });
            if (!listed) gone.push_back(p.permission.id);
        }
        for (const auto& id : gone) {
            std::erase_if(st.permissions,
                          [&](const OcPendingPermission& p) { return p.permission.id == id; });
            // Erasing our mark tells whose answer it was: no mark means that another client
            // settled it. Our own answer gives no event.
            if (st.answered_locally.erase(id) == 0)
                emit(out, ev::PermissionResolved{PermKey(id), PermResolution::OtherClient});
        }
        // A reply of ours that OpenCode has taken leaves no mark behind.
        std::erase_if(st.answered_locally, [&](const std::string& id) {
            return std::none_of(snap.permissions->begin(), snap.permissions->end(),
                                [&](const OcPermission& q) { return q.id == id; });
        });
        for (const auto& p : *snap.permissions) on_permission_asked(st, p, out);
    }
    if (snap.forms) {
        // An answer of ours that OpenCode has taken leaves no mark behind.
        std::erase_if(st.answered_forms, [&](const std::string& id) {
            return std::none_of(snap.forms->begin(), snap.forms->end(),
                                [&](const OcForm& g) { return g.id == id; });
        });
        std::erase_if(st.forms, [&](const OcPendingForm& f) {
            return std::none_of(snap.forms->begin(), snap.forms->end(),
                                [&](const OcForm& g) { return g.id == f.form.id; });
        });
        for (const auto& f : *snap.forms) on_form_created(st, f, out);
    }
    // A turn that started or ended while the reads were out (a prompt of ours, the stream's
    // execution events) is newer than the busy or idle they saw: it stands. So does a prompt of ours
    // still being posted: the busy they saw may be its own, whose turn its prompted event starts.
    if (st.posting ||
        (snap.before && (st.turn_marks != snap.before->marks || st.prompts_sent != snap.before->prompts))) {
        // The permissions and forms taken over above stay in force; just the snapshot's view of
        // the turn is passed over.
        st.recompute_activity();
        return out;
    }
    // Counted like an execution event, as an idle server or a newer "idle" entry shows that a turn
    // ended.
    if (!snap.busy || turn_ended_since(st, snap.messages)) ++st.turn_marks;
    // Has to come after turn_ended_since, which needs the last message seen before this snapshot.
    if (auto newest = newest_assistant(snap.messages)) st.last_message = std::move(newest);
    // Entries older than this are not the open turn's: they never end it nor give its reply.
    std::size_t horizon = snap.messages.size();
    bool unseen_prompt = false;
    bool own_prompt = false;  // the open turn is a prompt of ours that the history holds
    // The server is busy with a turn whose start was not seen. Having no event id, start_turn
    // names it by a prompt of ours or by the counter.
    if (!st.turn && snap.busy && !st.running_stopped_turn()) {
        start_turn(st, std::nullopt, out);
    } else if (!st.turn && !snap.busy && st.pending_prompt_id) {
        // The server took our prompt and is idle, and its turn was never seen here (the stream was
        // away: the server ran it, or died running it and came back without it): it is over.
        if (auto at = prompt_entry(snap.messages, *st.pending_prompt_id)) {
            // The loops below stop before this index. In the history idle, m9, user p1, idle, m7
            // the prompt p1 sits at 2, so the older idle and m7 are out of reach.
            horizon = *at;
            unseen_prompt = true;
            // Takes the pending prompt's id as the turn's, and the block below ends that turn in
            // the same call, so the caller sees both a start and an end.
            start_turn(st, std::nullopt, out);
        }
    } else if (st.turn && !snap.busy) {
        // A turn seen running for a prompt of ours: what is older than its prompt is an earlier
        // turn's, never its end (a server that died running it comes back with nothing after it).
        if (auto at = prompt_entry(snap.messages, st.turn->turn_id)) {
            horizon = *at;
            own_prompt = true;
        }
    }
    // The turn is open here but the server is idle, so its end is rebuilt from the history:
    // outcome, error and times from the "idle" entry, the reply from the assistant messages.
    if (st.turn && !snap.busy) {
        std::optional<std::string> outcome;
        std::optional<std::string> error;  // what the history kept of a failed turn's error
        // When the server says the turn ended and its reply was written: the replay's times.
        std::optional<std::uint64_t> ended_at;
        std::optional<std::uint64_t> reply_at;
        std::size_t from = 0;
        for (std::size_t i = 0; i < horizon; ++i) {
            if (str_in(snap.messages[i], "type") == "idle") {
                outcome = str_in(snap.messages[i], "outcome");
                ended_at = entry_time(snap.messages[i], "created");
                error = error_text(snap.messages[i]);
                // The reply is looked for behind the idle entry, among the older messages, which
                // are those the entry closed.
                from = i + 1;
                break;
            }
        }
        std::optional<std::string> reply;
        std::string reply_id = "msg";
        // A tool call of the turn still running on a server that is idle never finished: the
        // server died with it (waiting on a permission, say) and came back without the turn.
        bool cut_off = false;
        // Looked for just when no outcome is known: a recorded outcome settles the turn however
        // its tools stand.
        for (std::size_t i = 0; i < horizon && !outcome; ++i)
            if (str_in(snap.messages[i], "type") == "assistant")
                if (const auto* c = member(snap.messages[i], "content"); c && c->is_array())
                    for (const auto& part : *c)
                        if (const auto* state = member(part, "state");
                            state && str_in(part, "type") == "tool") {
                            const auto status = str_in(*state, "status");
                            cut_off = cut_off || status == "running" || status == "pending";
                        }
        for (std::size_t i = from; i < horizon && !reply; ++i) {
            const auto& m = snap.messages[i];
            if (str_in(m, "type") != "assistant") continue;
            const auto* c = member(m, "content");
            if (!c || !c->is_array() || c->empty()) continue;
            // Walked from the end, so the last text part counts: content of text "A", a tool and
            // text "B" gives "B". A message without a text part is passed over for an older one.
            for (auto it = c->rbegin(); it != c->rend(); ++it) {
                if (!it->is_object() || str_in(*it, "type") != "text") continue;
                if (auto text = str_in(*it, "text")) {
                    reply = *text;
                    reply_id = str_in(m, "id").value_or("msg");
                    reply_at = entry_time(m, "created");
                    // Without a time from an idle entry, the message's completion stands for the
                    // turn's end.
                    if (!ended_at) ended_at = entry_time(m, "completed");
                }
                break;
            }
        }
        // What follows up to the closing mark comes from the history and may carry the server's
        // times through ReplayTime.
        emit(out, ev::Replaying{true});
        const TurnId turn(st.turn->turn_id);
        if (reply) {
            // When the same text was already streamed, blanks at the ends aside, it is not told
            // again. A text that differs is sent whole, as a message of its own.
            auto streamed = reply_text(*st.turn);
            if (!streamed || trim(*streamed) != trim(*reply)) {
                if (reply_at) emit(out, ev::ReplayTime{*reply_at});
                // The suffix sets this message's id apart from the server's: "msg_1" is told as
                // "msg_1:resync".
                emit(out, ev::AssistantDelta{turn, reply_id + ":resync", *reply});
                emit(out, ev::AssistantMessageEnd{turn, reply_id + ":resync"});
            }
        }
        if (ended_at) emit(out, ev::ReplayTime{*ended_at});
        // A recorded outcome counts first. Without one, a prompt whose turn was never seen and has
        // no reply was dropped, and a turn of ours without a reply or with a tool still running
        // was lost. What is left is a normal end.
        StopReason stop = stop::EndTurn{};
        if (outcome == "interrupted")
            stop = stop::Cancelled{st.turn->cancel_requested};
        else if (outcome == "failed")
            stop = stop::Error{session_state::failed_turn_text(error)};
        else if (unseen_prompt && !outcome && !reply)
            stop = stop::Error{"the prompt was dropped unanswered; ask again"};
        else if (own_prompt && !outcome && (!reply || cut_off))
            stop = stop::Error{"OpenCode lost this turn before it finished; ask again"};
        // Our turn found cut or failed took what it asked with it (a server that died waiting on a
        // permission comes back with the turn marked interrupted): withdrawn, not answered in
        // another client.
        if (own_prompt && !std::holds_alternative<stop::EndTurn>(stop))
            for (auto& o : out)
                if (auto* e = std::get_if<AgentEvent>(&o))
                    if (auto* r = std::get_if<ev::PermissionResolved>(e);
                        r && r->how == PermResolution::OtherClient)
                        r->how = PermResolution::Withdrawn;
        // Moves stop away, so the rewrite above, which reads it, has to come first.
        finish_turn(st, std::move(stop), out);
        emit(out, ev::Replaying{false});
    }
    st.recompute_activity();
    return out;
}

// Takes one server event and returns the events to tell and the effects to run. An event with no
// session, or of a session that is neither followed nor holding the turn, changes no session's
// state.
AttachPlan dispatch(AttachShared& sh, const std::string& directory, const OcEvent& e) {
    AttachPlan plan;
    // Goes first, so that the check against the followed session below already sees the change
    // this event makes.
    if (auto change = sh.state.on_event(e)) follow_change(sh, *change, plan);
    if (e.type == "location.shutdown") {
        const auto dir = e.location ? e.location->directory : std::nullopt;
        // A shutdown that names no directory counts as ours. What was asked is withdrawn in every
        // known session, but open turns are not ended here.
        if (!dir || AttachState::same_directory(*dir, sh.state.directory)) {
            for (auto& [id, st] : sh.sessions) {
                Outputs out;
                withdraw_pending(st, out);
                route_outputs(sh, id, std::move(out), plan);
            }
        }
        return plan;
    }
    const auto sid = e.session_id();
    if (!sid) return plan;
    if (e.type == "session.deleted") {
        // Checked because session_gone would otherwise make a state entry for a session that was
        // not known here.
        if (sh.sessions.contains(std::string(*sid)))
            session_gone(sh, std::string(*sid), "session_deleted", plan);
        return plan;
    }
    // Events of a session below another go to the root's state, where its permissions and forms
    // are kept with the root's own.
    const std::string root = sh.state.root_session(std::string(*sid));
    // The session holding the turn is still served after the user moves to another one; otherwise
    // its TurnEnded would not come and the turn would stay taken.
    if (root != sh.state.followed && root != sh.turn_session) return plan;
    auto& st = entry_for(sh, root, directory);
    route_outputs(sh, root, handle_event(st, e), plan);
    return plan;
}

}  // namespace session_state

// The end of the turn is routed while turn_session can still name this session, as route_outputs
// drops the TurnEnded of any other. Then what could start later is cleared.
void session_gone(AttachShared& sh, const std::string& session, const std::string& reason, AttachPlan& plan) {
    auto& st = session_state::entry_for(sh, session, sh.directory);
    Outputs out;
    // What it asked can no longer be answered, and its turn is over.
    session_state::withdraw_pending(st, out);
    session_state::finish_turn(st, stop::Other{reason}, out);
    route_outputs(sh, session, std::move(out), plan);
    // A prompt of ours it held never starts: it must not keep every later prompt out.
    if (sh.pending_prompt && sh.pending_prompt->first == session) {
        // Reached when the prompt's own turn was not the one just ended: for that one
        // route_outputs has already cleared pending_prompt, so its end is not told twice.
        plan.events.emplace_back(ev::TurnEnded{TurnId(sh.pending_prompt->second), stop::Other{reason}});
        sh.pending_prompt.reset();
    }
    // The entry itself stays in sh.sessions, so these ids are cleared to keep a later turn there
    // from taking one.
    st.pending_prompt_id.reset();
    st.queued.clear();
    // Nothing runs there any more: a stop owed to it has nothing left to end.
    ++st.turn_marks;
    sh.owed_stops.erase(session);
}

// Lets one session at a time hold the turn. While s1 holds it, a TurnStarted or a text delta from
// s2 is dropped, but permissions, questions and titles from s2 still pass.
void route_outputs(AttachShared& sh, const std::string& session, Outputs outputs, AttachPlan& plan) {
    // Read before the loop: TurnEnded frees turn_session on the way, and the Replaying{false} that
    // resync sends after it still has to pass.
    const bool was_turn_session = sh.turn_session == session;
    for (auto& o : outputs) {
        if (std::holds_alternative<ResyncNeeded>(o)) {
            effect::Resync r{session};
            // Equal requests are merged, so several gaps in one plan lead to a single resync of
            // the session.
            if (std::find(plan.effects.begin(), plan.effects.end(), AttachEffect(r)) == plan.effects.end())
                plan.effects.emplace_back(std::move(r));
            continue;
        }
        auto& ev = std::get<AgentEvent>(o);
        // Read anew for each output, since a TurnStarted earlier in the same batch may just have
        // given the turn to this session.
        const bool is_turn = sh.turn_session == session;
        bool pass = false;
        std::visit(
            [&](const auto& x) {
                using X = std::decay_t<decltype(x)>;
                if constexpr (std::is_same_v<X, ev::Ready> || std::is_same_v<X, ev::PermissionAsked> ||
                              std::is_same_v<X, ev::PermissionResolved> ||
                              std::is_same_v<X, ev::QuestionAsked> || std::is_same_v<X, ev::Meta> ||
                              std::is_same_v<X, ev::AgentExited>) {
                    pass = true;
                } else if constexpr (std::is_same_v<X, ev::TurnStarted>) {
                    if (!sh.turn_session) {
                        sh.turn_session = session;
                        // Any turn that starts in the prompt's session settles it, even under
                        // another id; the difference is just logged.
                        if (sh.pending_prompt && sh.pending_prompt->first == session) {
                            if (sh.pending_prompt->second != x.turn.text)
                                lg_attach.debug("opencode turn started under a different inbox id",
                                                log::kv("turn", x.turn.text));
                            sh.pending_prompt.reset();
                        }
                        pass = true;
                    } else {
                        pass = is_turn;
                    }
                } else if constexpr (std::is_same_v<X, ev::TurnEnded>) {
                    if (is_turn) {
                        sh.turn_session.reset();
                        // A prompt with another id stays pending here, because the turn that ended
                        // was not its own.
                        if (sh.pending_prompt && sh.pending_prompt->first == session &&
                            sh.pending_prompt->second == x.turn.text)
                            sh.pending_prompt.reset();
                        pass = true;
                    }
                } else if constexpr (std::is_same_v<X, ev::Replaying>) {
                    pass = is_turn || was_turn_session;
                } else {
                    // The remaining events, such as text, thoughts and steps, belong to a turn and
                    // pass just from the session holding it.
                    pass = is_turn;
                }
            },
            static_cast<const AgentEvent::variant&>(ev));
        if (pass) plan.events.push_back(std::move(ev));
    }
}

// Ready comes before the title, which then applies to the session just announced. When nothing is
// followed any more, the voice entry effect alone is planned.
void follow_change(AttachShared& sh, const FollowChange& change, AttachPlan& plan) {
    lg_attach.info("opencode follow change", log::kv("from", change.from.value_or("")),
                   log::kv("to", change.to.value_or("")), log::kv("reason", to_text(change.reason)));
    if (change.to) {
        // Called to make the state entry if there is none; the reference it returns is not needed.
        session_state::entry_for(sh, *change.to, sh.directory);
        plan.events.emplace_back(ev::Ready{*change.to, sh.agent, sh.caps});
        if (auto title = sh.state.lookup(*change.to))
            plan.events.emplace_back(ev::Meta{AgentMeta(meta::Title{*title})});
    }
    plan.effects.emplace_back(effect::VoiceEntry{change.from, change.to});
}

}  // namespace mrm::agents::opencode
