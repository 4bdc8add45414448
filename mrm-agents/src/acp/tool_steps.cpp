// Tool calls to work steps, and the agent's permission requests.
#include <cctype>
#include <limits>
#include <unordered_set>

#include "acp/json_read.hpp"
#include "acp/updates.hpp"
#include "mrm/log/log.hpp"
#include "mrm/types/unicode.hpp"
#include "stderr_tail.hpp"

namespace mrm::agents::acp::updates {

namespace {

const log::Logger lg("mrm_agents::acp::updates");

using types::permission::PermOptionKind;

std::optional<StepKind> kind_of(std::string_view s) {
    static constexpr std::pair<std::string_view, StepKind> kKinds[] = {
        {"read", StepKind::Read},   {"edit", StepKind::Edit},     {"delete", StepKind::Delete},
        {"move", StepKind::Move},   {"search", StepKind::Search}, {"execute", StepKind::Execute},
        {"think", StepKind::Think}, {"fetch", StepKind::Fetch},   {"switch_mode", StepKind::SwitchMode},
    };
    for (auto [name, k] : kKinds) {
        if (name == s) return k;
    }
    return StepKind::Other;
}

std::optional<StepStatus> status_of(std::string_view s) {
    if (s == "pending") return StepStatus::Pending;
    if (s == "in_progress") return StepStatus::InProgress;
    if (s == "completed") return StepStatus::Completed;
    if (s == "failed" || s == "denied") return StepStatus::Failed;
    if (s == "cancelled" || s == "canceled") return StepStatus::Cancelled;
    return std::nullopt;
}

bool terminal(StepStatus s) {
    return s == StepStatus::Completed || s == StepStatus::Failed || s == StepStatus::Cancelled;
}

std::optional<PermOptionKind> perm_kind_of(std::string_view s) {
    if (s == "allow_once") return PermOptionKind::AllowOnce;
    if (s == "allow_always") return PermOptionKind::AllowAlways;
    if (s == "reject_once") return PermOptionKind::RejectOnce;
    if (s == "reject_always") return PermOptionKind::RejectAlways;
    return std::nullopt;
}

// The first `n` characters of a text (code points).
std::string first_chars(std::string_view s, std::size_t n) {
    std::size_t i = 0;
    while (i < s.size() && n > 0) {
        i += types::unicode::decode_at(s, i).len;
        --n;
    }
    return std::string(s.substr(0, i));
}

std::optional<std::string> why_of(const Json& raw_input) {
    if (!raw_input.is_object()) return std::nullopt;
    for (const char* name : {"reason", "summary", "description", "explanation"}) {
        const std::string* s = detail::string_at(raw_input, name);
        if (!s) continue;
        if (types::unicode::count_chars(*s) <= kWhyMaxChars) return *s;
        return first_chars(*s, kWhyMaxChars - 1) + "\u2026";
    }
    return std::nullopt;
}

// A title is plain text: the inline-code marks some agents put around a command go.
std::string plain_title(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    for (char c : t)
        if (c != '`') out += c;
    return out;
}

// What an agent writes where a command printed nothing ("(no output)") is no output.
bool no_output(std::string_view text) {
    std::string_view t = text;
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
    while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
    return t.empty() || t == "(no output)";
}

// A Markdown code fence around the output is the agent's dressing for a chat view, not output.
std::string strip_fence(std::string_view text) {
    std::string_view t = text;
    while (!t.empty() && (t.front() == '\n' || t.front() == '\r')) t.remove_prefix(1);
    if (!t.starts_with("```")) return std::string(text);
    const std::size_t first_nl = t.find('\n');
    if (first_nl == std::string_view::npos) return std::string();
    t.remove_prefix(first_nl + 1);
    std::string_view end = t;
    while (!end.empty() && std::isspace(static_cast<unsigned char>(end.back()))) end.remove_suffix(1);
    if (end.ends_with("```")) {
        end.remove_suffix(3);
        t = end;
        if (t.ends_with('\n')) t.remove_suffix(1);
        if (t.ends_with('\r')) t.remove_suffix(1);
    }
    return std::string(t);
}

// The exit code a completed step reports beside its output ("rawOutput":{"metadata":{"exit":254}}).
std::optional<long long> exit_code_of(const Json& obj) {
    const Json* raw = detail::member(obj, "rawOutput");
    if (!raw || !raw->is_object()) return std::nullopt;
    const Json* meta = detail::member(*raw, "metadata");
    if (!meta || !meta->is_object()) return std::nullopt;
    const Json* exit = detail::member(*meta, "exit");
    if (!exit || !exit->is_number_integer()) return std::nullopt;
    return exit->get<long long>();
}

// OpenCode's write reports the text it was given while it runs and no diff when done: a file it
// made ("exists": false in the result) is that text, all of it added. Over a file that was
// there the old text is unknown, so no diff is made up.
void written_file_diff(ToolEntry& entry, const Json& obj) {
    WorkStep& step = entry.step;
    if (const Json* raw = detail::member(obj, "rawInput"); raw && raw->is_object()) {
        const std::string* text = detail::string_at(*raw, "content");
        const std::string* path = detail::string_at(*raw, "filePath");
        if (text && path) entry.written = types::work::StepDiff{*path, std::nullopt, *text};
    }
    if (!entry.written || !step.diffs.empty() || step.kind != StepKind::Edit ||
        step.status != StepStatus::Completed)
        return;
    const Json* exists = detail::pointer(obj, "/rawOutput/metadata/exists");
    if (!exists || !exists->is_boolean() || exists->get<bool>()) return;
    auto [added, removed] = line_change_counts(entry.written->old_text, entry.written->new_text);
    step.diffs.push_back(std::move(*entry.written));
    entry.written.reset();
    step.added = added;
    step.removed = removed;
}

}  // namespace

void work_step_from(WorkStep& step, const Json& obj, bool ran) {
    if (!obj.is_object()) return;
    if (const std::string* t = detail::string_at(obj, "title"); t && !t->empty()) {
        if (std::string plain = plain_title(*t); !detail::is_blank(plain)) step.title = std::move(plain);
    }
    if (const std::string* k = detail::string_at(obj, "kind")) step.kind = *kind_of(*k);
    if (const std::string* s = detail::string_at(obj, "status")) {
        if (auto st = status_of(*s)) step.status = *st;
    }
    // A command that exited non-zero failed, whatever status the agent gave it.
    if (step.status == StepStatus::Completed) {
        if (auto code = exit_code_of(obj); code && *code != 0) step.status = StepStatus::Failed;
    }
    const std::string* description = nullptr;
    if (const Json* raw = detail::member(obj, "rawInput"); raw && raw->is_object()) {
        description = detail::string_at(*raw, "description");
        if (auto cmd = command_of(*raw)) step.command = std::move(*cmd);
        for (const char* name : {"query", "pattern", "url", "search_term", "regex"}) {
            const std::string* q = detail::string_at(*raw, name);
            if (q && !q->empty()) {
                step.query = *q;
                break;
            }
        }
    }
    if (const Json* content = detail::member(obj, "content"); content && content->is_array()) {
        std::string text;
        std::vector<types::work::StepDiff> diffs;
        for (const auto& e : *content) {
            const std::string* type = detail::string_at(e, "type");
            if (!type) continue;
            if (*type == "content") {
                const Json* inner = detail::member(e, "content");
                if (!inner || !inner->is_object()) continue;
                const std::string* itype = detail::string_at(*inner, "type");
                if (!itype || *itype != "text") continue;
                if (!text.empty()) text += '\n';
                if (const std::string* t = detail::string_at(*inner, "text")) text += *t;
            } else if (*type == "diff") {
                const std::string* path = detail::string_at(e, "path");
                if (!path) continue;
                types::work::StepDiff d;
                d.path = *path;
                if (const std::string* o = detail::string_at(e, "oldText")) d.old_text = *o;
                if (const std::string* n = detail::string_at(e, "newText")) d.new_text = *n;
                diffs.push_back(std::move(d));
            }
        }
        step.diffs = std::move(diffs);
        if (step.diffs.empty()) {
            step.added.reset();
            step.removed.reset();
        } else {
            std::uint32_t added = 0, removed = 0;
            for (const auto& d : step.diffs) {
                auto [a, r] = line_change_counts(d.old_text, d.new_text);
                added += a;
                removed += r;
            }
            step.added = added;
            step.removed = removed;
        }
        text = strip_fence(text);
        // The step's description shown as content is not output, nor is what the agent writes
        // before the tool has run ("[current working directory …] (List the files)").
        if (!ran) {
        } else if (no_output(text) || (description && text == *description)) {
            step.output.reset();
        } else {
            step.output = keep_last_chars(text, kOutputTailChars);
        }
    }
    const Json* raw_out = detail::member(obj, "rawOutput");
    // The command's own output, when the agent gives it beside a content written for its model
    // ("Command: … Output: …") or for a chat view (a fenced block), is what the step printed.
    const std::string* own = nullptr;
    if (raw_out && raw_out->is_string())
        own = &raw_out->get_ref<const std::string&>();
    else if (raw_out && raw_out->is_object())
        own = detail::string_at(*raw_out, "output");
    if (own) {
        if (no_output(*own))
            step.output.reset();
        else
            step.output = keep_last_chars(*own, kOutputTailChars);
    } else if (!step.output && raw_out && raw_out->is_object()) {
        const std::string* supplied = nullptr;
        for (const char* name : {"stdout", "result"}) {
            if ((supplied = detail::string_at(*raw_out, name))) break;
        }
        if (supplied && !no_output(*supplied)) step.output = keep_last_chars(*supplied, kOutputTailChars);
    }
    // A failed command that printed nothing: what the agent says of the failure ("Command exited
    // with code: 1", "Command terminated by signal: SIGHUP") is all the card can show of it.
    if (!step.output && step.status == StepStatus::Failed && raw_out && raw_out->is_object()) {
        for (const char* name : {"text", "error"}) {
            const std::string* why = detail::string_at(*raw_out, name);
            if (why && !no_output(*why)) {
                step.output = keep_last_chars(*why, kOutputTailChars);
                break;
            }
        }
    }
    if (const Json* locs = detail::member(obj, "locations"); locs && locs->is_array()) {
        std::vector<types::work::StepLocation> out;
        for (const auto& e : *locs) {
            const std::string* path = detail::string_at(e, "path");
            if (!path) continue;
            types::work::StepLocation l;
            l.path = *path;
            // A line that does not fit gives no line (never a wrapped, wrong one).
            if (auto line = detail::non_negative_integer(detail::member(e, "line"));
                line && *line <= std::numeric_limits<std::uint32_t>::max()) {
                l.line = static_cast<std::uint32_t>(*line);
            }
            out.push_back(std::move(l));
        }
        step.locations = std::move(out);
    }
}

std::optional<WorkStep> UpdateMapper::tool_step(const Json& tool_call,
                                                std::optional<StepStatus> status_override) {
    const Json* id_v = detail::member(tool_call, "toolCallId");
    std::optional<std::string> id = id_v ? scalar_text(*id_v) : std::nullopt;
    if (!id) return std::nullopt;
    auto it = tools_.find(*id);
    if (it == tools_.end()) {
        ToolEntry entry;
        entry.step.id = *id;
        entry.step.kind = StepKind::Other;
        entry.step.status = StepStatus::Pending;
        // Work outside a prompt belongs to the turn its events carry: the last one.
        if (!replaying_) entry.turn = turn_id().text;
        entry.started = clock_->now();
        it = tools_.emplace(*id, std::move(entry)).first;
    }
    ToolEntry& entry = it->second;
    WorkStep& step = entry.step;
    const bool from_request = status_override == StepStatus::WaitingPermission;
    auto locations = step.locations;
    // Until it runs (and never while its question is open) a tool has no output to show.
    std::optional<StepStatus> reported;
    if (const std::string* s = detail::string_at(tool_call, "status")) reported = status_of(*s);
    const StepStatus after = reported.value_or(step.status);
    const bool ran = !from_request && (terminal(after) || (after == StepStatus::InProgress && !entry.asking));
    work_step_from(step, tool_call, ran);
    written_file_diff(entry, tool_call);
    // A permission request's empty list says nothing about where the step works.
    if (from_request && step.locations.empty()) step.locations = std::move(locations);
    if (const Json* raw = detail::member(tool_call, "rawInput"); raw && raw->is_object()) {
        if (auto why = why_of(*raw)) entry.why = std::move(why);
    }
    if (status_override) step.status = *status_override;
    // Until its question is settled, a step waits for the user, whatever progress the agent reports.
    else if (entry.asking && !terminal(step.status))
        step.status = StepStatus::WaitingPermission;
    if (step.title.empty()) step.title = "Working";
    // A replayed step ran long ago: the time it took to replay is not how long it ran.
    if (terminal(step.status) && !step.duration_ms && !replaying_) {
        auto elapsed = clock_->now() - entry.started;
        auto ms =
            elapsed.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        constexpr auto kMax = static_cast<long long>(std::numeric_limits<std::uint32_t>::max());
        step.duration_ms = static_cast<std::uint32_t>(std::min<long long>(ms, kMax));
    }
    return step;
}

std::vector<AgentEvent> UpdateMapper::permission_resolved(const std::optional<std::string>& tool_call_id) {
    std::vector<AgentEvent> out;
    if (!tool_call_id) return out;
    auto it = tools_.find(*tool_call_id);
    if (it == tools_.end()) return out;
    it->second.asking = false;
    it->second.open_request.reset();
    if (it->second.step.status != StepStatus::WaitingPermission) return out;
    it->second.step.status = StepStatus::Pending;
    out.emplace_back(ev::Step{it->second.step});
    return out;
}

PermissionMapping UpdateMapper::on_permission_request(const Json& params, const std::string& key) {
    PermissionMapping m;
    note_work();
    end_anonymous_message_into(m.events);
    static const Json kNull;
    const Json* tool_call = params.is_object() ? detail::member(params, "toolCall") : nullptr;
    if (!tool_call) tool_call = &kNull;

    std::optional<WorkStep> step;
    const ToolEntry* entry = nullptr;
    if (tool_call->is_object()) {
        step = tool_step(*tool_call, StepStatus::WaitingPermission);
        if (step) {
            m.events.emplace_back(ev::Step{*step});
            auto& e = tools_.at(step->id);
            e.asking = true;
            entry = &e;
        }
    }
    const Json* raw = tool_call->is_object() ? detail::member(*tool_call, "rawInput") : nullptr;
    if (!raw) raw = &kNull;

    PermissionRequest& req = m.request;
    req.request_id = key;
    req.why = why_of(*raw);
    // Some agents give the purpose only in the step's own raw input.
    if (!req.why && entry) req.why = entry->why;
    if (const std::string* t = detail::string_at(*tool_call, "title");
        t && !detail::is_blank(plain_title(*t)))
        req.title = plain_title(*t);
    else if (step)
        req.title = step->title;
    else
        req.title = "Permission requested";
    req.command = command_of(*raw);
    if (!req.command && step) req.command = step->command;
    req.cwd = cwd_;
    if (const Json* opts = detail::member(params, "options"); opts && opts->is_array()) {
        std::size_t index = 0;
        std::unordered_set<std::string> seen;
        for (const auto& e : *opts) {
            ++index;
            const std::string* kind = detail::string_at(e, "kind");
            auto k = kind ? perm_kind_of(*kind) : std::nullopt;
            const Json* oid = detail::member(e, "optionId");
            auto id = oid ? scalar_text(*oid) : std::nullopt;
            if (!k || !id) continue;
            // A repeated id would make an answer by id ambiguous: the first option keeps it.
            if (!seen.insert(*id).second) {
                lg.warn("permission option dropped: its id repeats an earlier one", log::kv("option", index));
                continue;
            }
            types::permission::PermOption o;
            o.option_id = *id;
            const std::string* name = detail::string_at(e, "name");
            o.name = name ? *name : *id;
            o.kind = *k;
            req.options.push_back(std::move(o));
        }
    }
    if (step) req.tool_call_id = step->id;
    req.risky = false;
    if (step) tools_.at(step->id).open_request = req;
    m.events.emplace_back(ev::PermissionAsked{PermKey(key), req});
    return m;
}

}  // namespace mrm::agents::acp::updates
