/*
 * Decodes one line of a JSON-lines log into a StoreRecord. parse_record_line strips and parses the
 * line, from_value copies the plain text members and takes the payload object out, and decode
 * picks a payload struct by the object's "type" string. Members are read through Fields, whose
 * single ok flag collects failures, so a payload is either decoded whole or dropped. Broken JSON
 * is reported as an error, while wrong kinds inside valid JSON just leave defaults in the record.
 * The payload methods at the end pull further text out of the kept JSON on demand.
 */
#include "mrm/agents/kiro/records.hpp"

#include "mrm/agents/kiro/store.hpp"

namespace mrm::agents::kiro {

namespace {

using json::Value;

// Reads the members of one payload object by their kinds; any wrong kind makes the payload
// undecodable (`ok` goes false), members of other names are never looked at.
struct Fields {
    // Borrowed and modified: opt_json moves members out, so the object must outlive this reader
    // and is not intact afterwards.
    Value& obj;
    bool ok = true;

    // Null pointer means the key is absent; a JSON null still gives a pointer, and the readers
    // below differ in how they treat that case.
    Value* find(const char* key) {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }
    // Absent, null and non-string all fail here, unlike in the optional readers, where a missing
    // key is fine.
    std::string required_text(const char* key) {
        Value* v = find(key);
        if (!v || !v->is_string()) {
            ok = false;
            return {};
        }
        return v->get<std::string>();
    }
    // A missing key gives an empty string, but an explicit null is not a string and fails the
    // payload.
    std::string text_or_empty(const char* key) {
        Value* v = find(key);
        if (!v) return {};
        if (!v->is_string()) {
            ok = false;
            return {};
        }
        return v->get<std::string>();
    }
    std::optional<std::string> opt_text(const char* key) {
        Value* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) {
            ok = false;
            return std::nullopt;
        }
        return v->get<std::string>();
    }
    // Accepts a value of whatever kind and so leaves ok alone. The value is moved out, so a key
    // can be read this way just once.
    std::optional<Value> opt_json(const char* key) {
        Value* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        return std::move(*v);
    }
    std::optional<double> opt_number(const char* key) {
        Value* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_number()) {
            ok = false;
            return std::nullopt;
        }
        return v->get<double>();
    }
    std::optional<bool> opt_flag(const char* key) {
        Value* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_boolean()) {
            ok = false;
            return std::nullopt;
        }
        return v->get<bool>();
    }
    // An unfamiliar string becomes Other instead of failing, so a new operation name does not cost
    // the whole payload. The match is case-sensitive: "say" gives Other.
    std::optional<AssistantOperation> opt_operation(const char* key) {
        Value* v = find(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) {  // objects are read as the one-key enumeration form and fail the same way
            ok = false;
            return std::nullopt;
        }
        const auto& s = v->get_ref<const std::string&>();
        if (s == "Say") return AssistantOperation::Say;
        if (s == "Reasoning") return AssistantOperation::Reasoning;
        if (s == "Summary") return AssistantOperation::Summary;
        return AssistantOperation::Other;
    }
    // Converts an array through `element`, which returns an empty optional to reject an item. One
    // rejected item discards the items already collected and fails the payload. A missing key is
    // an empty list, but null is not an array and fails.
    template <class T, class F>
    std::vector<T> list(const char* key, F element) {
        std::vector<T> out;
        Value* v = find(key);
        if (!v) return out;
        if (!v->is_array()) {
            ok = false;
            return out;
        }
        for (auto& e : *v) {
            auto got = element(e);
            if (!got) {
                ok = false;
                return {};
            }
            out.push_back(std::move(*got));
        }
        return out;
    }
    std::vector<std::string> text_list(const char* key) {
        return list<std::string>(key, [](Value& e) -> std::optional<std::string> {
            if (!e.is_string()) return std::nullopt;
            return e.get<std::string>();
        });
    }
};

// Uses its own Fields, so a bad member shows up here as an empty result, which list() then turns
// into a failure of the enclosing payload. The initializers are positional and must follow the
// member order of InteractionOption.
std::optional<payload::InteractionOption> read_option(Value& e) {
    if (!e.is_object()) return std::nullopt;
    Fields f{e};
    payload::InteractionOption o{f.opt_text("optionId"), f.opt_text("name"), f.opt_text("kind"),
                                 f.opt_text("title")};
    if (!f.ok) return std::nullopt;
    return o;
}

std::optional<payload::PromptTurnSummary> read_summary(Value& e) {
    if (!e.is_object()) return std::nullopt;
    Fields f{e};
    payload::PromptTurnSummary s{f.opt_text("unit"), f.opt_number("usage")};
    if (!f.ok) return std::nullopt;
    return s;
}

// Reads the members that belong to `tag` and consumes `p` on the way. An empty result means a
// member had the wrong kind or a required one was missing; an unrecognised tag is no failure and
// yields Unknown.
std::optional<Payload> decode(Value& p, const std::string& tag) {
    using namespace payload;
    Fields f{p};
    Payload out = Unknown{};
    if (tag == "user") {
        out = User{f.opt_text("content"), f.opt_text("source")};
    } else if (tag == "turn_start") {
        out = TurnStart{f.opt_text("executionId")};
    } else if (tag == "steering_inclusion") {
        out = SteeringInclusion{f.text_list("documents"), f.opt_text("executionId")};
    } else if (tag == "assistant") {
        out = Assistant{f.text_or_empty("content"), f.opt_operation("operationType"),
                        f.opt_text("executionId"), f.opt_text("subExecutionId")};
    } else if (tag == "tool_call") {
        ToolCall c;
        // Without a string id the whole tool call is undecodable; the other members may be absent.
        c.tool_call_id = f.required_text("toolCallId");
        c.tool_name = f.opt_text("toolName");
        c.args = f.opt_json("args");
        c.status = f.opt_text("status");
        c.kind = f.opt_text("kind");
        c.action_type = f.opt_text("actionType");
        c.title = f.opt_text("title");
        c.file_path = f.opt_text("filePath");
        c.execution_id = f.opt_text("executionId");
        out = std::move(c);
    } else if (tag == "tool_result") {
        ToolResult r;
        // Required as in ToolCall, since a result without the id cannot be matched to its call.
        r.tool_call_id = f.required_text("toolCallId");
        r.content = f.opt_json("content");
        r.success = f.opt_flag("success");
        r.duration_ms = f.opt_number("durationMs");
        r.execution_id = f.opt_text("executionId");
        out = std::move(r);
    } else if (tag == "pending_interaction") {
        PendingInteraction i;
        i.interaction_type = f.opt_text("interactionType");
        i.tool_call_id = f.opt_text("toolCallId");
        i.question = f.opt_text("question");
        i.options = f.list<InteractionOption>("options", read_option);
        i.execution_id = f.opt_text("executionId");
        out = std::move(i);
    } else if (tag == "interaction_resolved") {
        out = InteractionResolved{f.opt_text("toolCallId"), f.opt_text("outcome"),
                                  f.opt_json("selectedOption"), f.opt_text("executionId")};
    } else if (tag == "session_metadata") {
        out = SessionMetadata{f.opt_text("key"), f.opt_json("value"), f.opt_text("executionId")};
    } else if (tag == "usage_summary") {
        UsageSummary u;
        u.prompt_turn_summaries = f.list<PromptTurnSummary>("promptTurnSummaries", read_summary);
        u.elapsed_time = f.opt_number("elapsedTime");
        u.status = f.opt_text("status");
        u.execution_id = f.opt_text("executionId");
        out = std::move(u);
    } else if (tag == "session_event") {
        out = SessionEvent{f.opt_text("category"), f.opt_json("context")};
    } else if (tag == "turn_end") {
        out = TurnEnd{f.opt_text("stopReason"), f.opt_json("stopDetails"), f.opt_text("executionId")};
    } else if (tag == "session_start") {
        out = SessionStart{f.opt_text("agentType")};
    } else if (tag == "sub_agent_start") {
        out = SubAgentStart{f.opt_text("parentExecutionId"), f.opt_text("subSessionId"),
                            f.opt_text("subAgentName"), f.opt_text("explanation")};
    } else if (tag == "sub_agent_complete") {
        out = SubAgentComplete{f.opt_text("parentExecutionId"), f.opt_text("subSessionId"),
                               f.opt_text("response"), f.opt_text("status")};
    } else if (tag == "tombstone") {
        out = Tombstone{f.opt_text("kind"), f.opt_text("effectiveFromMessageId")};
    }
    // Checked once, after all members were read: a failed reader returns a placeholder and reading
    // goes on, so `out` must not be used before this test.
    if (!f.ok) return std::nullopt;
    return out;
}

// The pointer refers into `obj` and lasts only as long as that value stays unchanged. Null,
// scalars and arrays give a null pointer, so callers need no kind check of their own.
const std::string* string_member(const Value& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

// Cannot report failure: what is missing or of the wrong kind keeps its default. If decode rejects
// the payload, type_tag is still set while `payload` stays at its default, so the tag tells what
// the record claimed to be.
StoreRecord StoreRecord::from_value(Value value) {
    StoreRecord r;
    if (!value.is_object()) return r;
    if (auto* id = string_member(value, "id")) r.id = *id;
    if (auto* ts = string_member(value, "timestamp")) r.timestamp = *ts;
    // Stays JSON null when there is no "payload" member, which string_member below answers with a
    // null pointer.
    Value p;
    if (auto it = value.find("payload"); it != value.end()) p = std::move(*it);
    const std::string* tag = string_member(p, "type");
    if (!tag) return r;  // absent, null, scalar payload, or a "type" that is not a string
    // `tag` points into `p`, which decode may take apart, so the copy is made first and passed on.
    r.type_tag = *tag;
    if (auto decoded = decode(p, r.type_tag)) r.payload = std::move(*decoded);
    return r;
}

// Fails for text that is not JSON; a valid but unexpected value, such as a bare number, gives a
// default record.
json::Result<StoreRecord> parse_record_line(std::string_view line) {
    line = skip_boms(line);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    auto v = json::parse(line);
    if (!v) return std::unexpected(std::move(v.error()));
    return StoreRecord::from_value(std::move(*v));
}

namespace payload {

namespace {
// `args` may hold JSON of whatever kind, so both a missing value and a non-object end in a null
// pointer.
const std::string* arg(const std::optional<Value>& args, const char* key) {
    return args ? string_member(*args, key) : nullptr;
}
}  // namespace

// A present file_path wins over the "path" argument, even when it is an empty string.
std::optional<std::string> ToolCall::path() const {
    if (file_path) return file_path;
    if (auto* p = arg(args, "path")) return *p;
    return std::nullopt;
}

// "query" is preferred when both arguments are strings; a "query" of another kind falls through to
// "url".
std::optional<std::string> ToolCall::query_or_url() const {
    if (auto* q = arg(args, "query")) return *q;
    if (auto* u = arg(args, "url")) return *u;
    return std::nullopt;
}

std::optional<std::string> ToolCall::command() const {
    if (auto* c = arg(args, "command")) return *c;
    return std::nullopt;
}

// A string comes back without JSON quotes, other kinds as serialized JSON: "done" yields done,
// while {"n":1} yields its JSON text.
std::optional<std::string> ToolResult::content_text() const {
    if (!content) return std::nullopt;
    if (content->is_string()) return content->get<std::string>();
    return json::to_json(*content);
}

// An absent `key` compares unequal to the literal, so it is turned away by the same test as a
// different key.
std::optional<std::string> SessionMetadata::display_error_message() const {
    if (key != "displayError" || !value) return std::nullopt;
    if (auto* m = string_member(*value, "message")) return *m;
    return std::nullopt;
}

}  // namespace payload

}  // namespace mrm::agents::kiro
