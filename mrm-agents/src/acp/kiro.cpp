/*
 * Translates Kiro's vendor JSON into the connector's own values and writes question answers back
 * as JSON. Notifications go through map_notification, which picks a branch by method name,
 * collects events in a list and reads or updates state held by the mapper, so repeated server
 * statuses give no second event. Metadata inside a session update takes a separate path,
 * session_info_meta, which keeps no state and yields at most one value. Absent or mistyped members
 * mostly lead to a default or to no result rather than an error.
 */
#include "acp/kiro.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "acp/json_read.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::agents::acp::kiro {

namespace {

// Matched as a suffix, so the method counts under either of Kiro's prefixes.
constexpr std::string_view kRateLimitSuffix = "/error/rate_limit";

// True only when the method is exactly the prefix followed by the path, despite the name. The size
// check rules out anything between the two parts: "metadata" needs 10 + 8 = 18 characters, so a
// longer method that merely ends in "metadata" fails.
bool starts_with_vendor(std::string_view method, std::string_view path) {
    return method.size() == kVendorPrefix.size() + path.size() && method.starts_with(kVendorPrefix) &&
           method.ends_with(path);
}

const Json* number_at(const Json& obj, std::string_view name) {
    const Json* v = detail::member(obj, name);
    return v && v->is_number() ? v : nullptr;
}

// Always gives a result, even when params is not an object: each lookup then finds nothing, the
// message becomes the default and the delay stays unset.
meta::RateLimited rate_limited(const Json& params) {
    meta::RateLimited r;
    if (const std::string* m = detail::string_at(params, "message")) {
        r.message = *m;
    } else if (const Json* m = detail::pointer(params, "/error/message"); m && m->is_string()) {
        r.message = m->get<std::string>();
    } else {
        r.message = "rate limited";
    }
    std::optional<double> ms;
    // Milliseconds win over seconds when both are present. A member that is not a number is passed
    // over and the next name is tried.
    for (const char* name : {"retryAfterMs", "retry_after_ms"}) {
        if (const Json* v = number_at(params, name)) {
            ms = v->get<double>();
            break;
        }
    }
    if (!ms) {
        for (const char* name : {"retryAfterSeconds", "retryAfter"}) {
            if (const Json* v = number_at(params, name)) {
                ms = v->get<double>() * 1000.0;
                break;
            }
        }
    }
    if (ms) {
        // Clamping must come before the cast, because converting a double outside the target's
        // range is undefined. A retryAfter of 1.5 gives 1500, -5 gives 0, and 5000000 seconds ends
        // at 4294967295.
        double clamped = std::clamp(*ms, 0.0, static_cast<double>(std::numeric_limits<std::uint32_t>::max()));
        r.retry_after_ms = static_cast<std::uint32_t>(clamped);
    }
    return r;
}

}  // namespace

// One text fills both fields of the option. In an object the first listed name that yields scalar
// text wins, so a title that yields none still lets label supply it.
std::optional<QuestionOption> question_option(const Json& entry) {
    if (entry.is_string()) {
        auto s = entry.get<std::string>();
        return QuestionOption{s, s};
    }
    if (!entry.is_object()) return std::nullopt;
    for (const char* name : {"title", "label", "value", "name"}) {
        const Json* v = detail::member(entry, name);
        if (!v) continue;
        if (auto t = updates::scalar_text(*v)) return QuestionOption{*t, *t};
    }
    return std::nullopt;
}

// Yields a usable question for any input: non-object params give the default prompt, no options
// and free text allowed. Options that question_option cannot read are dropped while the others
// keep their order.
AgentQuestion question_from_params(const Json& params) {
    AgentQuestion q;
    q.prompt = std::string(kDefaultQuestionPrompt);
    q.allow_free_text = true;
    if (!params.is_object()) return q;
    for (const char* name : {"question", "prompt", "message", "text"}) {
        if (const std::string* s = detail::string_at(params, name)) {
            q.prompt = *s;
            break;
        }
    }
    if (const std::string* t = detail::string_at(params, "title")) q.title = *t;
    if (const Json* opts = detail::member(params, "options"); opts && opts->is_array()) {
        for (const auto& e : *opts) {
            if (auto o = question_option(e)) q.options.push_back(std::move(*o));
        }
    }
    if (const Json* m = detail::member(params, "multiSelect"); m && m->is_boolean())
        q.multi_select = m->get<bool>();
    // allowCustom is consulted only when allowFreeText is absent. Whichever is found, a value that
    // is not a boolean, null included, counts as true.
    const Json* free = detail::member(params, "allowFreeText");
    if (!free) free = detail::member(params, "allowCustom");
    if (free) q.allow_free_text = free->is_boolean() ? free->get<bool>() : true;
    return q;
}

Json question_answer_json(const QuestionAnswer& answer) {
    Json body = Json::object();
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, answer::Cancelled>) {
                body["outcome"] = "cancelled";
            } else if constexpr (std::is_same_v<A, answer::Text>) {
                body["outcome"] = "answered";
                body["selectedOption"] = a.value;
            } else {
                // Several choices travel as one string: "a" and "b" become "a, b". An empty list
                // still reports "answered", with an empty selectedOption.
                std::string joined;
                for (std::size_t i = 0; i < a.value.size(); ++i) {
                    if (i) joined += ", ";
                    joined += a.value[i];
                }
                body["outcome"] = "answered";
                body["selectedOption"] = std::move(joined);
            }
        },
        answer);
    return body;
}

void note_server_status(std::map<std::string, std::string>& statuses, std::string server, std::string status,
                        std::vector<AgentMeta>& out) {
    auto it = statuses.find(server);
    if (it != statuses.end() && it->second == status) return;
    // The map takes its copies before both strings are moved into the event; the other order would
    // store moved-from values. A server seen for the first time counts as changed.
    statuses[server] = status;
    out.emplace_back(meta::McpStatus{std::move(server), std::move(status)});
}

std::vector<AgentMeta> map_notification(std::string_view method, const Json& params, UpdateMapper& mapper) {
    std::vector<AgentMeta> out;
    auto& statuses = mapper.kiro().server_status;
    // Tested before the object check below, so a rate limit is reported even when its params are
    // missing or malformed.
    if (method.size() > kRateLimitSuffix.size() - 1 && method.ends_with(kRateLimitSuffix)) {
        out.emplace_back(rate_limited(params));
        return out;
    }
    if (starts_with_vendor(method, "commands/available")) {
        const Json* commands = detail::member(params, "commands");
        auto list = updates::available_commands(commands);
        // The fingerprint has to see the list before it is moved into the event. When it returns
        // false, no event is sent.
        if (mapper.commands_fingerprint(list)) out.emplace_back(meta::Commands{std::move(list)});
        return out;
    }
    if (!params.is_object()) return out;
    // Compared in full because starts_with_vendor knows only the longer prefix.
    if (method == "_kiro/mcp/status") {
        const Json* servers = detail::member(params, "servers");
        if (!servers || !servers->is_array()) return out;
        for (const auto& s : *servers) {
            const std::string* name = detail::string_at(s, "name");
            const std::string* status = detail::string_at(s, "status");
            if (name && status) note_server_status(statuses, *name, *status, out);
        }
    } else if (starts_with_vendor(method, "mcp/server_initialized")) {
        // Shares the status map with the full status list above, so "connected" is not announced
        // again if that list already said so.
        if (const std::string* name = detail::string_at(params, "serverName")) {
            note_server_status(statuses, *name, "connected", out);
        }
    } else if (starts_with_vendor(method, "mcp/server_init_failure")) {
        if (const std::string* name = detail::string_at(params, "serverName")) {
            note_server_status(statuses, *name, "failed", out);
        }
    } else if (starts_with_vendor(method, "metadata")) {
        if (const Json* pct = number_at(params, "contextUsagePercentage")) {
            out.emplace_back(meta::ContextPct{pct->get<float>()});
        }
    } else if (method == "_kiro/steering/documents_changed") {
        const Json* docs = detail::member(params, "documents");
        // Falls back to "items" when "documents" is missing or not an array. With neither, the
        // earlier voice_rule stays; an empty array sets it to false.
        if (!docs || !docs->is_array()) docs = detail::member(params, "items");
        if (docs && docs->is_array()) mapper.kiro().voice_rule = voice_rule_loaded(*docs);
    }
    return out;
}

std::optional<KiroInfoUpdate> session_info_meta(const Json& update) {
    const Json* kind_v = detail::pointer(update, "/_meta/kiro/kind");
    if (!kind_v || !kind_v->is_string()) return std::nullopt;
    const auto& kind = kind_v->get_ref<const std::string&>();
    std::size_t len = types::unicode::count_chars(kind);
    // The bounds are the lengths of the shortest and longest kinds handled below, "turn_end" (8)
    // and "turn_completion" (15). A new kind outside them needs the bounds widened, or it never
    // reaches its branch.
    if (len < 8 || len > 15) return std::nullopt;
    // Cannot be null here, since the kind was found through this same object; the lookup below
    // relies on that.
    const Json* kiro = detail::pointer(update, "/_meta/kiro");
    // A member of "/_meta/kiro" when present there, else of the update itself.
    auto lookup = [&](std::string_view name) -> const Json* {
        // Presence decides, not type: a null or mistyped member here hides the one on the update
        // itself.
        if (const Json* v = detail::member(*kiro, name)) return v;
        return detail::member(update, name);
    };

    if (kind == "turn_end") {
        // A stopReason of the wrong type inside the Kiro metadata skips the update's own
        // stopReason and goes on to turnEnd.
        if (const Json* s = detail::member(*kiro, "stopReason")) {
            if (s->is_string()) return info::StopReason{s->get<std::string>()};
        } else if (const std::string* own = detail::string_at(update, "stopReason")) {
            return info::StopReason{*own};
        }
        if (const Json* te = lookup("turnEnd")) {
            if (const std::string* s = detail::string_at(*te, "stopReason")) return info::StopReason{*s};
        }
        return std::nullopt;
    }
    if (kind == "focus_update") {
        // A title takes precedence over a status in the same update; an empty title is ignored so
        // that the status can still be read.
        if (const Json* t = lookup("title");
            t && t->is_string() && !t->get_ref<const std::string&>().empty()) {
            return info::Title{t->get<std::string>()};
        }
        if (const Json* s = lookup("status"); s && s->is_string()) {
            if (*s == "idle") return info::Busy{false};
            if (*s == "in_progress") return info::Busy{true};
        }
        return std::nullopt;
    }
    if (kind == "context_usage") {
        const Json* value = nullptr;
        // The nested percentage is preferred, and the flat member is used only when the nested one
        // is absent.
        if (const Json* cu = lookup("contextUsage")) value = detail::member(*cu, "usagePercentage");
        if (!value) value = lookup("usagePercentage");
        if (value && value->is_number()) return info::ContextPct{value->get<float>()};
        return std::nullopt;
    }
    if (kind == "turn_completion") {
        const Json* summaries = lookup("promptTurnSummaries");
        // Missing summaries still report a value, 0 credits, rather than nothing.
        double sum = summaries && summaries->is_array() ? credit_usage(*summaries) : 0.0;
        return info::Credits{static_cast<float>(sum)};
    }
    return std::nullopt;
}

// Sums usage over the entries counted in credits. An entry without a string unit counts too:
// usages of 1.5 with no unit, 2 in "credits" and 9 in "token" give 3.5.
double credit_usage(const Json& entries) {
    double sum = 0.0;
    if (!entries.is_array()) return sum;
    for (const auto& e : entries) {
        if (!e.is_object()) continue;
        if (const std::string* unit = detail::string_at(e, "unit")) {
            if (types::unicode::count_chars(*unit) < 6 || !unit->starts_with("credit")) continue;
        }
        if (const Json* usage = number_at(e, "usage")) sum += usage->get<double>();
    }
    return sum;
}

// Each document is judged by its first string among name, uri and path. If name is a string
// without the marker, the break leaves uri and path unread and the search moves to the next
// document.
bool voice_rule_loaded(const Json& documents) {
    if (!documents.is_array()) return false;
    for (const auto& d : documents) {
        if (!d.is_object()) continue;
        for (const char* name : {"name", "uri", "path"}) {
            const std::string* s = detail::string_at(d, name);
            if (!s) continue;
            if (types::unicode::ascii_lower(*s).find("murmel-voice") != std::string::npos) return true;
            break;
        }
    }
    return false;
}

}  // namespace mrm::agents::acp::kiro

namespace mrm::agents::acp::session {

// Recognises the condition from the message wording alone, ignoring ASCII case.
bool is_busy_elsewhere(std::string_view message) {
    return types::unicode::ascii_lower(message).find("another process") != std::string::npos;
}

}  // namespace mrm::agents::acp::session
