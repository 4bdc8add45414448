/*
 * Translates between an OpenCode interface with session.next.* and *.v2.* events and the session,
 * permission and form shapes used on this side. describes() recognises the interface from its API
 * document. EventMapper::map rewrites live events, while permissions_known, forms_known and
 * messages_known do the like for lists. Questions become forms in form_value, whose "q<n>" keys
 * question_reply_body turns back into positions. State is kept in two places: the titles a mapper
 * remembers and the last stamp of new_message_id.
 */
#include "opencode/next_dialect.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <mutex>
#include <random>
#include <utility>

#include <fmt/format.h>

namespace mrm::agents::opencode::next {

namespace {

// Bounds both directions: a form gets at most the fields q0 to q63, and an answer naming a higher
// number is ignored.
constexpr std::size_t kMaxQuestions = 64;
// How many sessions' titles a mapper remembers before it starts over with an empty map.
constexpr std::size_t kMaxTitles = 256;

// Null for a missing key and for anything but an object, so lookups can be chained. The pointer is
// into `obj` and lasts no longer than it.
const json::Value* member(const json::Value& obj, std::string_view key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::optional<std::string> str_in(const json::Value& obj, std::string_view key) {
    const auto* m = member(obj, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// A part's number within its message: "text-3" is 3; an id of another form gets a number of its
// own, far from the small ones (FNV-1a of the id with the top bit set).
std::uint64_t ordinal_of(std::string_view id) {
    if (const auto dash = id.rfind('-'); dash != std::string_view::npos && dash + 1 < id.size()) {
        std::uint64_t n = 0;
        const auto digits = id.substr(dash + 1);
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        // The number has to fill everything after the dash and stay below 2^32: "text-3a" and
        // "text-4294967296" both go to the hash.
        if (ec == std::errc() && p == digits.data() + digits.size() && n < (1ull << 32)) return n;
    }
    // The same id gives the same number each time, so the started, delta and ended events of one
    // part agree without any table.
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char c : id) h = (h ^ c) * 1099511628211ull;
    return h | (1ull << 63);
}

// The event with `data` rebuilt from the members of the old one: `keep` as they are, `rename` as
// (old, new) pairs.
OcEvent reshaped(const OcEvent& e, std::string type, std::initializer_list<std::string_view> keep,
                 std::initializer_list<std::pair<std::string_view, std::string_view>> rename = {}) {
    // Starts from a full copy, so id, location and the durable sequence number carry over; only
    // type and data are replaced. Members not listed are dropped, and listed ones that are missing
    // are not made up.
    OcEvent out = e;
    out.type = std::move(type);
    json::Value d = json::Value::object();
    for (auto k : keep)
        if (const auto* m = member(e.data, k)) d[std::string(k)] = *m;
    for (auto [from, to] : rename)
        if (const auto* m = member(e.data, from)) d[std::string(to)] = *m;
    out.data = std::move(d);
    return out;
}

// A second event told for one received: it carries no sequence number of its own.
OcEvent follower(const OcEvent& e, std::string type, json::Value data) {
    OcEvent out = e;
    out.type = std::move(type);
    // Two events with one sequence number would look like a repeat, so only the main event of a
    // group keeps it.
    out.durable.reset();
    out.data = std::move(data);
    return out;
}

// The least data a made event needs. A follower has no durable aggregate for OcEvent::session_id()
// to fall back on, so the session has to be named here.
json::Value with_session(const OcEvent& e) {
    json::Value d = json::Value::object();
    if (auto s = str_in(e.data, "sessionID")) d["sessionID"] = *s;
    return d;
}

// Takes an error that is a text or an object with a "message", and ignores ASCII case: "Step
// Interrupted" counts. Anything else leaves the text empty and gives false.
bool says_interrupted(const json::Value& error) {
    std::string text;
    if (error.is_string())
        text = error.get<std::string>();
    else if (auto m = str_in(error, "message"))
        text = *m;
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return text.find("interrupted") != std::string::npos;
}

OcEvent with_ordinal(const OcEvent& e, std::string type, std::string_view id_key,
                     std::initializer_list<std::string_view> keep) {
    OcEvent out = reshaped(e, std::move(type), keep);
    // Without an id no ordinal is set, rather than a number that could be another part's.
    if (auto id = str_in(e.data, id_key)) out.data["ordinal"] = ordinal_of(*id);
    return out;
}

}  // namespace

// Wants three signs at once: the event path, a prompt request whose body requires "prompt", and a
// schema whose "type" lists "session.next.step.ended". One alone could belong to a different
// interface.
bool describes(const json::Value& doc) {
    const auto* paths = member(doc, "paths");
    if (!paths || !member(*paths, "/api/event")) return false;
    const json::Value* schema = member(*paths, "/api/session/{sessionID}/prompt");
    // Goes down one key at a time; once a step is missing, the null is carried to the end.
    for (auto key : {"post", "requestBody", "content", "application/json", "schema"})
        schema = schema ? member(*schema, key) : nullptr;
    const auto* required = schema ? member(*schema, "required") : nullptr;
    if (!required || !required->is_array() ||
        std::find(required->begin(), required->end(), json::Value("prompt")) == required->end())
        return false;
    const auto* schemas = member(doc, "components");
    schemas = schemas ? member(*schemas, "schemas") : nullptr;
    if (!schemas || !schemas->is_object()) return false;
    // One schema with the event name is enough, whatever that schema is called.
    for (const auto& s : *schemas) {
        const auto* type = member(s, "properties");
        type = type ? member(*type, "type") : nullptr;
        const auto* names = type ? member(*type, "enum") : nullptr;
        if (names && names->is_array() &&
            std::find(names->begin(), names->end(), json::Value("session.next.step.ended")) != names->end())
            return true;
    }
    return false;
}

// Gives {"id", "prompt": {"text"}, "delivery"}; the id is left out when the caller has none.
json::Value prompt_body(std::string_view text, PromptDelivery delivery,
                        const std::optional<std::string>& id) {
    json::Value body = json::Value::object();
    if (id) body["id"] = *id;
    body["prompt"] = json::Value{{"text", std::string(text)}};
    body["delivery"] = std::string(wire_name(delivery));
    return body;
}

// Makes "msg_", twelve hex digits of time and counter, and fourteen random letters or digits. The
// static state is shared by all threads of the process and is touched only under the mutex.
std::string new_message_id() {
    static std::mutex mu;
    static std::uint64_t last_ms = 0, counter = 0;
    static std::mt19937_64 random{std::random_device{}()};
    static constexpr std::string_view kLetters =
        "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const auto ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                   std::chrono::system_clock::now().time_since_epoch())
                                                   .count());
    // The clock is read before the lock, so a thread may arrive with an older time than the last
    // one used. It then counts on from that last time.
    std::lock_guard lock(mu);
    // Never behind the last one, even when the clock steps back.
    if (ms > last_ms) {
        last_ms = ms;
        counter = 0;
    }
    // The counter fills the low twelve bits and starts at 1 for each new millisecond: the first id
    // at millisecond 1 has the stamp 0x1001, written "000000001001". The mask drops the bits above
    // 48 so that the stamp fits twelve digits.
    const std::uint64_t stamp = (last_ms * 0x1000 + ++counter) & 0xffff'ffff'ffffULL;
    std::string out = fmt::format("msg_{:012x}", stamp);
    std::uniform_int_distribution<std::size_t> pick(0, kLetters.size() - 1);
    for (int i = 0; i < 14; ++i) out += kLetters[pick(random)];
    return out;
}

// A message of white space only is left out; any other is sent as typed, untrimmed.
json::Value permission_reply_body(PermissionDecision decision, const std::optional<std::string>& message) {
    json::Value body = json::Value::object();
    body["reply"] = std::string(wire_name(decision));
    if (message && !json::trim_white_space(*message).empty()) body["message"] = *message;
    return body;
}

// Copies the source's "callID" to "id", the name the tool events carry after mapping. An "id"
// already there wins, and "callID" stays.
json::Value permission_known(json::Value p) {
    if (!p.is_object()) return p;
    if (auto src = p.find("source"); src != p.end() && src->is_object() && !src->contains("id"))
        if (auto call = src->find("callID"); call != src->end()) (*src)["id"] = *call;
    return p;
}

json::Value permissions_known(json::Value list) {
    if (!list.is_array()) return list;
    for (auto& p : list) p = permission_known(std::move(p));
    return list;
}

// Turns a question request into a form with one field per question. The key "q<i>" is the
// question's position, and question_reply_body depends on that numbering. Without an id or a list
// of questions there is no form.
std::optional<json::Value> form_value(const json::Value& request) {
    auto id = str_in(request, "id");
    const auto* questions = member(request, "questions");
    if (!id || !questions || !questions->is_array()) return std::nullopt;
    json::Value f = json::Value::object();
    f["id"] = *id;
    f["sessionID"] = str_in(request, "sessionID").value_or("");
    json::Value fields = json::Value::array();
    for (const auto& q : *questions) {
        // Questions beyond the limit are dropped; the earlier ones keep their numbers.
        if (fields.size() == kMaxQuestions) break;
        const std::size_t i = fields.size();
        json::Value field = json::Value::object();
        field["key"] = "q" + std::to_string(i);
        if (auto text = str_in(q, "question")) field["title"] = *text;
        const auto header = str_in(q, "header");
        if (header) field["description"] = *header;
        field["required"] = i == 0;
        // Only the first question is put to the user: the others are answered with no labels.
        if (i > 0) field["default"] = json::Value::array();
        // "multiple": true decides first and gives "multiselect". Otherwise "custom": false gives
        // "select", and a missing or other value gives "string".
        const auto* multiple = member(q, "multiple");
        const auto* custom = member(q, "custom");
        // Typed answers are taken unless the question says otherwise.
        if (multiple && *multiple == json::Value(true))
            field["type"] = "multiselect";
        else
            field["type"] = custom && *custom == json::Value(false) ? "select" : "string";
        // An option's value is its label, so the chosen label itself comes back in the answer.
        // Options without a text label are skipped, which may leave the list empty.
        json::Value options = json::Value::array();
        if (const auto* opts = member(q, "options"); opts && opts->is_array())
            for (const auto& o : *opts)
                if (auto label = str_in(o, "label"))
                    options.push_back(json::Value{{"value", *label}, {"label", *label}});
        field["options"] = std::move(options);
        if (i == 0 && header) f["title"] = *header;
        fields.push_back(std::move(field));
    }
    // An empty list of questions leaves nothing to ask, so it gives no form.
    if (fields.empty()) return std::nullopt;
    f["fields"] = std::move(fields);
    return f;
}

// Goes through the JSON form, so a single request and a listed one are built by the same rules.
// None also when that JSON does not read as an OcForm.
std::optional<OcForm> form_of(const json::Value& request) {
    auto v = form_value(request);
    if (!v) return std::nullopt;
    auto f = json::from_value<OcForm>(*v);
    if (!f) return std::nullopt;
    return std::move(*f);
}

// Requests that give no form are left out, so the result may be shorter than the list. A value
// that is not an array is returned as it came.
json::Value forms_known(const json::Value& list) {
    json::Value out = json::Value::array();
    if (!list.is_array()) return list;
    for (const auto& r : list)
        if (auto f = form_value(r)) out.push_back(std::move(*f));
    return out;
}

namespace {
// The questions an answer speaks of: the highest "q<n>" it names plus one, at least one.
std::size_t questions_in(const json::Value& answers) {
    // {"q0": …, "q2": …} gives 3, which leaves room for the unnamed q1. "q", "q1a" and "q64" are
    // ignored, and an empty answer still gives 1.
    std::size_t n = 1;
    if (!answers.is_object()) return n;
    for (auto it = answers.begin(); it != answers.end(); ++it) {
        const std::string_view k = it.key();
        std::size_t at = 0;
        if (k.size() < 2 || k.front() != 'q') continue;
        auto [p, ec] = std::from_chars(k.data() + 1, k.data() + k.size(), at);
        if (ec == std::errc() && p == k.data() + k.size() && at < kMaxQuestions) n = std::max(n, at + 1);
    }
    return n;
}
}  // namespace

// Answers are told by position, one list per question: {"q0": "yes", "q2": ["a", "b"]} becomes
// [["yes"], [], ["a", "b"]]. A null or missing answer is an empty list, and a value that is not a
// text is sent as its JSON text, 5 as "5".
json::Value question_reply_body(const json::Value& answers) {
    json::Value lists = json::Value::array();
    const std::size_t questions = questions_in(answers);
    for (std::size_t i = 0; i < questions; ++i) {
        json::Value one = json::Value::array();
        if (const auto* v = member(answers, "q" + std::to_string(i))) {
            if (v->is_array()) {
                for (const auto& x : *v) one.push_back(x.is_string() ? x : json::Value(json::to_json(x)));
            } else if (v->is_string()) {
                one.push_back(*v);
            } else if (!v->is_null()) {
                one.push_back(json::to_json(*v));
            }
        }
        lists.push_back(std::move(one));
    }
    json::Value body = json::Value::object();
    body["answers"] = std::move(lists);
    return body;
}

// Adds an "idle" entry for each assistant message that ended a turn, as the live events tell such
// an end. A message without a completion time, or one that finished with "tool-calls", gets none
// because its turn goes on.
std::vector<json::Value> messages_known(std::vector<json::Value> messages, bool newest_first) {
    std::vector<json::Value> out;
    out.reserve(messages.size() * 2);
    for (auto& m : messages) {
        std::optional<json::Value> idle;
        const auto finish = str_in(m, "finish");
        const auto* time = member(m, "time");
        if (str_in(m, "type") == "assistant" && finish && *finish != "tool-calls" && time &&
            member(*time, "completed")) {
            std::string outcome = "succeeded";
            const auto* err = member(m, "error");
            // Either sign of failure is enough: an error beside a finish of "stop" still counts.
            // Only an error's own text can make it "interrupted"; a finish of "error" with no
            // error is "failed".
            if (err || *finish == "error") outcome = err && says_interrupted(*err) ? "interrupted" : "failed";
            idle = json::Value{{"type", "idle"}, {"outcome", outcome}};
            // The turn ended when its last message was completed.
            (*idle)["time"] = json::Value{{"created", (*time)["completed"]}};
            // A re-read of a failed turn tells its error as the live end does.
            if (outcome == "failed" && err) (*idle)["error"] = *err;
        }
        // The end is later than the message, so in a list with the newest first it stands before
        // it.
        if (idle && newest_first) out.push_back(std::move(*idle));
        // Moved only now: `time` and `err` above point into the message.
        out.push_back(std::move(m));
        if (idle && !newest_first) out.push_back(std::move(*idle));
    }
    return out;
}

// Gives none, one or more events for one received, in the order they are to be handled. A reshaped
// event keeps the received sequence number, while followers carry none. The exact names have to be
// tested before the prefixes near the end, which would otherwise catch them.
std::vector<OcEvent> EventMapper::map(OcEvent e) {
    std::vector<OcEvent> out;
    // Both refer into `e`, which therefore stays whole until the last branch, where it is moved
    // and neither is read again.
    const std::string& t = e.type;
    const auto& d = e.data;
    // The attachment's own notices are made here, never taken from the server.
    if (t.starts_with("murmel.")) return out;
    if (t == "session.next.prompt.admitted") {
        // The message id becomes the inbox id; the later "delivered" event carries the same one,
        // which ties the two together.
        OcEvent q = reshaped(e, "session.inbox.enqueued", {"sessionID"}, {{"messageID", "inboxID"}});
        q.data["item"] = json::Value{{"type", "user"}};
        out.push_back(std::move(q));
    } else if (t == "session.next.prompted") {
        // The prompt starts a turn, or joins the one running.
        out.push_back(reshaped(e, "session.execution.started", {"sessionID"}));
        json::Value delivered = with_session(e);
        if (auto m = str_in(d, "messageID")) delivered["inboxID"] = *m;
        out.push_back(follower(e, "session.inbox.delivered", std::move(delivered)));
    } else if (t == "session.next.step.started") {
        out.push_back(reshaped(e, "session.step.started", {"sessionID", "assistantMessageID"}));
    } else if (t == "session.next.text.started" || t == "session.next.text.delta" ||
               t == "session.next.text.ended") {
        // Only the prefix changes: "session.next.text.delta" becomes "session.text.delta". The
        // ordinal stands for the part's "textID", which is itself dropped.
        out.push_back(with_ordinal(e,
                                   "session.text." + t.substr(std::string_view("session.next.text.").size()),
                                   "textID", {"sessionID", "assistantMessageID", "delta", "text"}));
    } else if (t == "session.next.reasoning.started" || t == "session.next.reasoning.delta" ||
               t == "session.next.reasoning.ended") {
        out.push_back(with_ordinal(
            e, "session.reasoning." + t.substr(std::string_view("session.next.reasoning.").size()),
            "reasoningID", {"sessionID", "assistantMessageID", "delta", "text"}));
    } else if (t == "session.next.tool.input.started") {
        // "callID" becomes "id" in all the tool events, so a call's start, input and result can be
        // matched.
        out.push_back(reshaped(e, "session.tool.input.started", {"sessionID", "assistantMessageID", "name"},
                               {{"callID", "id"}}));
    } else if (t == "session.next.tool.called") {
        out.push_back(reshaped(e, "session.tool.called", {"sessionID", "assistantMessageID", "input"},
                               {{"callID", "id"}, {"tool", "name"}}));
    } else if (t == "session.next.tool.success") {
        out.push_back(reshaped(e, "session.tool.success", {"sessionID", "assistantMessageID", "content"},
                               {{"callID", "id"}}));
    } else if (t == "session.next.tool.failed") {
        out.push_back(reshaped(e, "session.tool.failed", {"sessionID", "assistantMessageID", "error"},
                               {{"callID", "id"}}));
        out.push_back(follower(e, std::string(kQuietCheck), with_session(e)));
    } else if (t == "session.next.step.ended") {
        out.push_back(reshaped(e, "session.step.ended", {"sessionID", "assistantMessageID", "finish"}));
        // A missing finish also differs from "tool-calls", so such a step ends its turn, and as
        // succeeded. With "stop" the result is session.step.ended, then
        // session.execution.succeeded.
        const auto finish = str_in(d, "finish");
        // A step that asked for tools goes on with their results; any other end is the turn's.
        if (finish != "tool-calls") {
            const bool failed = finish == "error";
            out.push_back(follower(e, failed ? "session.execution.failed" : "session.execution.succeeded",
                                   with_session(e)));
        }
    } else if (t == "session.next.step.failed") {
        out.push_back(reshaped(e, "session.step.failed", {"sessionID", "assistantMessageID", "error"}));
        // A failed step ends the turn as well. The error is copied to the closing event, so a
        // reader of turn ends alone still gets the reason.
        const auto* err = member(d, "error");
        json::Value end = with_session(e);
        if (err) end["error"] = *err;
        out.push_back(follower(
            e, err && says_interrupted(*err) ? "session.execution.interrupted" : "session.execution.failed",
            std::move(end)));
    } else if (t == "session.next.moved") {
        out.push_back(reshaped(e, "session.moved", {"sessionID", "location"}));
    } else if (t == "permission.v2.asked") {
        // Copied whole instead of through a list of members: the request's other details are kept,
        // and only its source is adjusted.
        OcEvent p = e;
        p.type = "permission.asked";
        p.data = permission_known(e.data);
        out.push_back(std::move(p));
    } else if (t == "permission.v2.replied") {
        out.push_back(reshaped(e, "permission.replied", {"sessionID", "requestID", "reply"}));
    } else if (t == "question.v2.asked") {
        if (auto f = form_value(d)) {
            json::Value data = with_session(e);
            data["form"] = std::move(*f);
            out.push_back(follower(e, "form.created", std::move(data)));
            // This is the only event made from the question, so it takes back the sequence number
            // that follower() removed.
            out.back().durable = e.durable;
        }
    } else if (t == "question.v2.replied" || t == "question.v2.rejected") {
        // The request's id is the form's id, as form_value set it, so the end finds the form it
        // closes.
        out.push_back(reshaped(e, t == "question.v2.replied" ? "form.replied" : "form.cancelled",
                               {"sessionID"}, {{"requestID", "id"}}));
    } else if (t == "session.created" || t == "session.updated" || t == "session.deleted") {
        const json::Value* info = member(d, "info");
        const auto sid = str_in(d, "sessionID");
        if (t == "session.deleted") {
            // The title goes with the session; otherwise it would hold a place in the bounded map.
            if (sid) titles_.erase(*sid);
            out.push_back(reshaped(e, t, {"sessionID"}));
            return out;
        }
        const auto title = info ? str_in(*info, "title") : std::nullopt;
        if (t == "session.created") {
            // The directory, parent and title stand inside "info" on this interface and are lifted
            // to the top of the data.
            OcEvent c = reshaped(e, t, {"sessionID"});
            if (info) {
                if (auto dir = str_in(*info, "directory"))
                    c.data["location"] = json::Value{{"directory", *dir}};
                if (auto parent = str_in(*info, "parentID")) c.data["parentID"] = *parent;
                if (title) c.data["title"] = *title;
            }
            out.push_back(std::move(c));
        }
        if (sid && title) {
            // The whole map is emptied when a new session would exceed the limit. The cost is
            // small: the next update of a forgotten session tells its title once more, even if
            // unchanged.
            if (titles_.size() >= kMaxTitles && !titles_.contains(*sid)) titles_.clear();
            // A title first seen in an update is told: the listing may have had an older one.
            auto [it, fresh] = titles_.try_emplace(*sid, *title);
            // A created session's title is remembered but not told as a rename, since the created
            // event carries it. So "A" at creation, an update with "A" and one with "B" give a
            // single rename, to "B".
            const bool changed = fresh || it->second != *title;
            it->second = *title;
            if (t == "session.updated" && changed) {
                json::Value data = with_session(e);
                data["title"] = *title;
                out.push_back(follower(e, "session.renamed", std::move(data)));
            }
        }
    } else if (t.starts_with("session.") || t.starts_with("permission.") || t.starts_with("question.") ||
               t.starts_with("form.") || t.starts_with("message.")) {
        // Nothing of the inbox interface stands for it, or it is an older name in another shape;
        // its place in the session's sequence is kept, so that it is not taken for a gap.
        if (e.durable && e.durable->seq) {
            OcEvent keep = e;
            keep.type = std::string(kSequenceOnly);
            keep.data = with_session(e);
            out.push_back(std::move(keep));
        }
    } else {
        // Events outside these families pass unchanged, with their data and sequence number.
        out.push_back(std::move(e));
    }
    return out;
}

}  // namespace mrm::agents::opencode::next
