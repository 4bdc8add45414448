/*
 * Turns an agent's session updates into the events the rest of the program consumes, and keeps the
 * state that ties them together. on_session_update picks a branch by kind, and the helpers append
 * to one list, so the order of the calls is the order of the events. They share the open message,
 * the table of tool calls and the current turn. start_turn and end_turn enclose a prompt, and
 * set_replaying encloses a replay, whose events carry kReplayTurn. stop_reason has to be asked
 * before end_turn, which clears the cancel flag it reads.
 */
#include "acp/updates.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

#include "acp/json_read.hpp"
#include "acp/kiro.hpp"
#include "acp/siphash.hpp"
#include "mrm/log/log.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::agents::acp::updates {

namespace {

const log::Logger& updates_log() {
    // Built on first use, so it does not depend on the order in which globals of different files
    // are set up.
    static const log::Logger l("mrm_agents::acp::updates");
    return l;
}

// Lines split at LF; a CR before the LF is not part of the line; a final LF ends the last line.
void count_lines(std::string_view text, int sign, std::unordered_map<std::string_view, long long>& counts) {
    // "a\r\nb\n" counts "a" and "b" once each, with no empty third line. The keys are views into
    // the text, so the text must outlive the map.
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::size_t end = nl == std::string_view::npos ? text.size() : nl;
        std::string_view line = text.substr(start, end - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        counts[line] += sign;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// An entry without a content text is dropped, but one with a missing or unknown status is kept as
// pending.
std::optional<PlanEntry> plan_entry(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    const std::string* content = detail::string_at(e, "content");
    if (!content) return std::nullopt;
    PlanEntry entry;
    entry.content = *content;
    const std::string* status = detail::string_at(e, "status");
    entry.status = types::work::PlanStatus::Pending;
    if (status && *status == "completed") entry.status = types::work::PlanStatus::Completed;
    if (status && *status == "in_progress") entry.status = types::work::PlanStatus::InProgress;
    return entry;
}

// The list a to-do tool was given ("todos" of its raw input) or kept (its raw output's metadata):
// entries with a "content" text; none when the call carries no such list.
std::optional<std::vector<PlanEntry>> todo_list(const Json& u) {
    // The list the tool kept wins over the one it was given. A value that is not an array counts
    // as missing, so the second place is still tried.
    const Json* list = detail::pointer(u, "/rawOutput/metadata/todos");
    if (!list || !list->is_array()) list = detail::pointer(u, "/rawInput/todos");
    if (!list || !list->is_array()) return std::nullopt;
    std::vector<PlanEntry> entries;
    for (const auto& e : *list) {
        if (auto entry = plan_entry(e)) entries.push_back(std::move(*entry));
    }
    // An empty list is a real answer, a plan with nothing in it. A list with entries of which none
    // can be read is taken as no to-do list.
    if (entries.empty() && !list->empty()) return std::nullopt;
    return entries;
}

bool step_is_terminal(StepStatus s) {
    return s == StepStatus::Completed || s == StepStatus::Failed || s == StepStatus::Cancelled;
}

bool is_tag_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// A block `<name …>…</name>` whose name has a hyphen (no HTML element has one) at `at`: its end.
std::optional<std::size_t> own_tag_block_end(std::string_view text, std::size_t at) {
    std::size_t i = at + 1;
    while (i < text.size() && is_tag_char(text[i])) ++i;
    const std::string_view name = text.substr(at + 1, i - at - 1);
    // The name must end at '>' or a space, so attributes may follow it. "<b>" has no hyphen and "a
    // < b" gives an empty name; both stay in the text.
    if (name.find('-') == std::string_view::npos || i >= text.size() || (text[i] != '>' && text[i] != ' '))
        return std::nullopt;
    const std::string close = "</" + std::string(name) + ">";
    const std::size_t end = text.find(close, i);
    // A block that is never closed is left as it stands, so the rest of the message is not
    // swallowed.
    if (end == std::string_view::npos) return std::nullopt;
    return end + close.size();
}

// The "[Request interrupted by user…]" an agent adds when a request was stopped: its end.
std::optional<std::size_t> interruption_notice_end(std::string_view text, std::size_t at) {
    // The closing bracket is left out of the prefix because the wording may go on before it; the
    // search below finds where the notice ends.
    static constexpr std::string_view kNotice = "[Request interrupted by user";
    if (!text.substr(at).starts_with(kNotice)) return std::nullopt;
    const std::size_t end = text.find(']', at + kNotice.size());
    if (end == std::string_view::npos) return std::nullopt;
    return end + 1;
}

// One word of an argument list as a shell would need it written: as it is when
// it has nothing a shell reads, else in single quotes (a quote inside as '"'"').
void append_quoted(std::string& out, std::string_view word) {
    // An empty word is not plain: it is written as '' so that it still counts as an argument.
    const bool plain = !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up belong to characters outside ASCII, which a shell reads as ordinary
        // text, so an accented file name alone brings no quotes.
        return u >= 0x80 || std::isalnum(u) ||
               std::string_view("_@%+=:,./-").find(c) != std::string_view::npos;
    });
    if (plain) {
        out += word;
        return;
    }
    // Single quotes cannot hold a single quote, so each one closes the quotes, stands in double
    // quotes and opens them again: it's becomes 'it'"'"'s'.
    out += '\'';
    for (char c : word) {
        if (c == '\'')
            out += "'\"'\"'";
        else
            out += c;
    }
    out += '\'';
}

}  // namespace

namespace {

// A stored reply that only says the agent had nothing to answer (to an interrupted or bookkeeping
// message): not shown in a replay.
bool is_bookkeeping_reply(const Json& update) {
    const Json* content = detail::member(update, "content");
    const std::string* text = content && content->is_object() ? detail::string_at(*content, "text") : nullptr;
    // The whole reply must be this sentence once trimmed; one that says anything more is shown.
    return text && types::unicode::trim(*text) == "No response requested.";
}

}  // namespace

// Copies byte by byte and jumps over the blocks the two helpers recognise:
// "<my-note>x</my-note>hi" gives "hi". A '<' or '[' that starts no such block is copied like any
// other byte.
std::string users_words(std::string_view stored) {
    std::string out;
    out.reserve(stored.size());
    for (std::size_t i = 0; i < stored.size();) {
        std::optional<std::size_t> skip;
        if (stored[i] == '<') skip = own_tag_block_end(stored, i);
        if (stored[i] == '[') skip = interruption_notice_end(stored, i);
        if (skip) {
            i = *skip;
            continue;
        }
        out += stored[i++];
    }
    return out;
}

// True for the kinds that carry the talk and the work themselves. Titles, usage, modes, options
// and command lists give false, as does a malformed message.
bool tells_conversation(const Json& params) {
    const Json* update = params.is_object() ? detail::member(params, "update") : nullptr;
    const std::string* kind =
        update && update->is_object() ? detail::string_at(*update, "sessionUpdate") : nullptr;
    if (!kind) return false;
    return *kind == "user_message_chunk" || *kind == "agent_message_chunk" ||
           *kind == "agent_thought_chunk" || *kind == "tool_call" || *kind == "tool_call_update" ||
           *kind == "plan";
}

std::optional<std::string> scalar_text(const Json& v) {
    if (v.is_string()) return v.get<std::string>();
    if (v.is_boolean()) return v.get<bool>() ? std::string("true") : std::string("false");
    // A number is written as its JSON text, so the id 7 and the id "7" become the same key. Null,
    // arrays and objects have no scalar text.
    if (v.is_number()) return v.dump();
    return std::nullopt;
}

std::pair<std::uint32_t, std::uint32_t> line_change_counts(const std::optional<std::string>& old_text,
                                                           std::string_view new_text) {
    // Each line text gets a net count, so a line that only moved cancels out. Old "a\nb\n" against
    // new "b\nc\n" leaves a at -1, b at 0 and c at +1: one added, one removed. Without an old text
    // every line counts as added.
    std::unordered_map<std::string_view, long long> counts;
    count_lines(new_text, +1, counts);
    if (old_text) count_lines(*old_text, -1, counts);
    std::uint32_t added = 0, removed = 0;
    for (const auto& [line, n] : counts) {
        if (n > 0) added += static_cast<std::uint32_t>(n);
        if (n < 0) removed += static_cast<std::uint32_t>(-n);
    }
    return {added, removed};
}

std::optional<std::string> command_of(const Json& raw_input) {
    if (!raw_input.is_object()) return std::nullopt;
    const Json* v = detail::member(raw_input, "command");
    // "cmd" is asked for only when no "command" member is found; a "command" that is there but
    // blank or of another type is not replaced by it.
    if (!v) v = detail::member(raw_input, "cmd");
    if (!v) return std::nullopt;
    if (v->is_string()) {
        const auto& s = v->get_ref<const std::string&>();
        if (detail::is_blank(s)) return std::nullopt;
        return s;
    }
    // An argument list keeps its words apart: ["bash","-lc","ls | wc"] is bash -lc 'ls | wc', never a pipe.
    if (v->is_array()) {
        std::string joined;
        bool any = false;
        for (const auto& e : *v) {
            auto t = scalar_text(e);
            // Words that are not scalars are left out. The space is tied to the words already
            // written, so a skipped one leaves no double space.
            if (!t) continue;
            if (any) joined += ' ';
            append_quoted(joined, *t);
            any = true;
        }
        if (any) return joined;
    }
    return std::nullopt;
}

// A value that is missing or not an array gives an empty list, and entries without a name are
// skipped. A missing description stays unset, which the fingerprint tells apart from an empty one.
std::vector<AgentCommand> available_commands(const Json* value) {
    std::vector<AgentCommand> out;
    if (!value || !value->is_array()) return out;
    for (const auto& e : *value) {
        if (!e.is_object()) continue;
        const std::string* name = detail::string_at(e, "name");
        if (!name) continue;
        AgentCommand c;
        c.name = *name;
        if (const std::string* d = detail::string_at(e, "description")) c.description = *d;
        out.push_back(std::move(c));
    }
    return out;
}

// The outcome is nested in a member of the same name:
// {"outcome":{"outcome":"selected","optionId":"x"}}. No option id means that the question was
// cancelled.
Json permission_outcome(const std::optional<std::string>& option_id) {
    Json inner = Json::object();
    if (option_id) {
        inner["outcome"] = "selected";
        inner["optionId"] = *option_id;
    } else {
        inner["outcome"] = "cancelled";
    }
    Json body = Json::object();
    body["outcome"] = std::move(inner);
    return body;
}

std::string error_detail(const rpc::RpcError& e) {
    if (!e.data || !e.data->is_object()) return {};
    const std::string* found = nullptr;
    for (const char* name : {"details", "detail", "message"}) {
        auto it = e.data->find(name);
        // A blank text does not end the search, so an empty "details" still lets "message" be
        // used.
        if (it != e.data->end() && it->is_string() &&
            !types::unicode::trim(it->get_ref<const std::string&>()).empty()) {
            found = &it->get_ref<const std::string&>();
            break;
        }
    }
    if (!found) return {};
    // Shown to the user as it came, on one line and bounded.
    std::string text = types::unicode::repair_utf8(*found);
    // Working on single bytes cannot split a character here, since the bytes of a multi-byte UTF-8
    // character are all 0x80 or above.
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
    std::string_view trimmed = types::unicode::trim(text);
    if (types::unicode::count_chars(trimmed) <= kErrorDetailChars) return std::string(trimmed);
    // One character is kept free for the ellipsis, so the result stays within kErrorDetailChars.
    // Trimming the cut end avoids a space before the ellipsis.
    std::string out(types::unicode::trim_end(types::unicode::prefix_chars(trimmed, kErrorDetailChars - 1)));
    out += "\u2026";
    return out;
}

// The clock is kept by address, so it must outlive the mapper.
UpdateMapper::UpdateMapper(ConnectorKind kind, std::string cwd, const rt::Clock& clock)
    : clock_(&clock), kind_(kind), cwd_(std::move(cwd)) {}

// A replay comes before a running turn. With neither, the turn that ended last is used, so late
// events still have a turn to belong to.
TurnId UpdateMapper::turn_id() const {
    if (replaying_) return TurnId(std::string(kReplayTurn));
    if (turn_) return TurnId(*turn_);
    return TurnId(fallback_turn_);
}

bool UpdateMapper::commands_fingerprint(const std::vector<AgentCommand>& commands) {
    detail::SipHasher h(1, 3);
    // The count goes in first, and 0xff, a byte UTF-8 never uses, ends each text. Without these
    // borders the names "ab","c" and "a","bc" would feed the same bytes.
    h.write_u64(commands.size());
    for (const auto& c : commands) {
        h.write(c.name);
        h.write_u8(0xff);
        // The flag keeps a command without a description apart from one whose description is
        // empty.
        h.write_u8(c.description ? 1 : 0);
        if (c.description) {
            h.write(*c.description);
            h.write_u8(0xff);
        }
    }
    std::uint64_t value = h.finish();
    // With nothing remembered yet the first list counts as changed, even an empty one. The value
    // is stored on each call, so the comparison is with the previous list.
    bool changed = !commands_fingerprint_ || *commands_fingerprint_ != value;
    commands_fingerprint_ = value;
    return changed;
}

void UpdateMapper::end_message_into(std::vector<AgentEvent>& out) {
    if (std::holds_alternative<NoMessage>(open_message_)) return;
    std::optional<std::string> id;
    // The id is moved out before the state is overwritten on the next line, which would destroy
    // it.
    if (auto* w = std::get_if<WithId>(&open_message_)) id = std::move(w->id);
    open_message_ = NoMessage{};
    out.emplace_back(ev::AssistantMessageEnd{turn_id(), std::move(id)});
}

// Used where work interrupts the talk. Text without an id after a tool call would otherwise join
// the text before it, while a message with an id can be continued by its id and so stays open.
void UpdateMapper::end_anonymous_message_into(std::vector<AgentEvent>& out) {
    if (std::holds_alternative<Anonymous>(open_message_)) end_message_into(out);
}

void UpdateMapper::assistant_delta_into(std::optional<std::string> id, std::string text,
                                        std::vector<AgentEvent>& out) {
    // An empty delta neither opens a message nor closes the open one.
    if (text.empty()) return;
    // The open message goes on only if both have no id or both have the same one. Chunks with ids
    // A, A, B give delta A, delta A, end A, delta B.
    bool same = std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, NoMessage>)
                return false;
            else if constexpr (std::is_same_v<M, Anonymous>)
                return !id.has_value();
            else
                return id.has_value() && *id == m.id;
        },
        open_message_);
    if (!same) {
        end_message_into(out);
        if (id)
            open_message_ = WithId{*id};
        else
            open_message_ = Anonymous{};
    }
    out.emplace_back(ev::AssistantDelta{turn_id(), std::move(id), std::move(text)});
}

void UpdateMapper::set_title_into(std::string title, std::vector<AgentEvent>& out) {
    // Titles from outside and from the agent's updates pass through here, so the same title is
    // reported once however it arrives.
    if (last_title_ && *last_title_ == title) return;
    last_title_ = title;
    out.emplace_back(ev::Meta{AgentMeta{meta::Title{std::move(title)}}});
}

std::vector<AgentEvent> UpdateMapper::end_message() {
    std::vector<AgentEvent> out;
    end_message_into(out);
    return out;
}

std::vector<AgentEvent> UpdateMapper::assistant_delta(std::optional<std::string> message_id,
                                                      std::string text) {
    std::vector<AgentEvent> out;
    assistant_delta_into(std::move(message_id), std::move(text), out);
    return out;
}

std::vector<AgentEvent> UpdateMapper::set_title(std::string title) {
    std::vector<AgentEvent> out;
    set_title_into(std::move(title), out);
    return out;
}

// Call it after a tool call has been handled: it may erase entries, and references to those no
// longer hold.
void UpdateMapper::cap_tools() {
    const auto before = tools_dropped_;
    while (tools_.size() > kMaxOpenToolCalls && !tool_order_.empty()) {
        // erase returns 0 or 1, so an id that has already left the table is taken off the queue
        // without being counted as dropped.
        tools_dropped_ += tools_.erase(tool_order_.front());
        tool_order_.pop_front();
    }
    if (before == 0 && tools_dropped_ > 0)  // once a turn: a flood must not flood the log too
        updates_log().warn("too many unfinished tool calls; forgetting the oldest",
                           log::kv("kept", kMaxOpenToolCalls));
}

std::vector<AgentEvent> UpdateMapper::start_turn(const TurnId& turn) {
    std::vector<AgentEvent> out;
    end_message_into(out);
    // Finished steps are forgotten, while unfinished ones stay so that later updates still find
    // them. The queue is filtered after the table, because it keeps just the ids the table still
    // holds.
    std::erase_if(tools_, [](const auto& kv) { return step_is_terminal(kv.second.step.status); });
    std::erase_if(tool_order_, [this](const std::string& id) { return !tools_.contains(id); });
    tools_dropped_ = 0;
    turn_ = turn.text;
    cancel_requested_ = false;
    outside_turn_ = false;
    // Cleared at the start of a turn and not at its end, so a stop reason from an earlier turn
    // cannot settle this one.
    pending_stop_.reset();
    out.emplace_back(ev::TurnStarted{turn});
    return out;
}

std::vector<AgentEvent> UpdateMapper::end_turn(StopReason stop) {
    std::vector<AgentEvent> out;
    // Done before turn_ is cleared, so the end of the message carries the turn it was part of.
    end_message_into(out);
    std::string ended = turn_ ? std::move(*turn_) : fallback_turn_;
    turn_.reset();
    // Only a cancelled turn closes its unfinished steps. After any other stop they keep their
    // status and may still be updated.
    if (std::holds_alternative<stop::Cancelled>(stop)) {
        for (auto& [id, entry] : tools_) {
            // Steps begun in another turn are left alone, as are those that already have a result.
            if (entry.turn != ended || step_is_terminal(entry.step.status)) continue;
            entry.step.status = StepStatus::Cancelled;
            out.emplace_back(ev::Step{entry.step});
        }
    }
    // The ended turn becomes the fallback, so updates that arrive after it are still filed under
    // it.
    fallback_turn_ = ended;
    cancel_requested_ = false;
    outside_turn_ = false;
    out.emplace_back(ev::TurnEnded{TurnId(std::move(ended)), std::move(stop)});
    return out;
}

void UpdateMapper::note_work() {
    // Remembers work that came with no prompt running, so that end_work_outside_turn knows there
    // is something to close.
    if (!replaying_ && !turn_) outside_turn_ = true;
}

std::vector<AgentEvent> UpdateMapper::end_work_outside_turn() {
    // Does nothing while a turn runs or when no such work was noted. Otherwise end_turn closes it
    // under the fallback turn and clears the flag, so a second call gives no events.
    if (turn_ || !outside_turn_) return {};
    return end_turn(stop::Cancelled{true});
}

// Clears the state in silence: no end is sent for an open message or turn, and the tool table is
// kept. The running turn's id moves to the fallback first, so later events still have it.
void UpdateMapper::reset_turn_state() {
    if (turn_) fallback_turn_ = std::move(*turn_);
    turn_.reset();
    open_message_ = NoMessage{};
    cancel_requested_ = false;
    outside_turn_ = false;
}

StopReason UpdateMapper::stop_reason(const rpc::Outcome& outcome) const {
    if (!outcome) {
        const rpc::RpcError& e = outcome.error();
        // The code counts as a cancellation only if one was asked for here; otherwise it is
        // reported as an error like the rest.
        if (e.code == rpc::code::kRequestCancelled && cancel_requested_) return stop::Cancelled{true};
        if (auto detail = error_detail(e); !detail.empty())
            return stop::Error{fmt::format("{}: {} ({})", e.message, detail, e.code)};
        return stop::Error{fmt::format("{} ({})", e.message, e.code)};
    }
    std::optional<std::string> text;
    // The answer's own reason comes first. Only if it has none does the one noted by
    // session_info_into count, and with neither the turn ended normally.
    if (const std::string* s = detail::string_at(*outcome, "stopReason"))
        text = *s;
    else
        text = pending_stop_;
    if (!text) return stop::EndTurn{};
    const std::string& t = *text;
    if (t == "end_turn") return stop::EndTurn{};
    // Both spellings are accepted. The flag tells a stop that was asked for from one the agent
    // made by itself.
    if (t == "cancelled" || t == "canceled") return stop::Cancelled{cancel_requested_};
    if (t == "refusal") return stop::Refusal{};
    if (t == "max_tokens") return stop::MaxTokens{};
    if (t == "max_turns" || t == "max_turn_requests") return stop::MaxTurns{};
    if (t == "content_filtered") return stop::ContentFiltered{};
    if (t == "error") return stop::Error{"error"};
    // An unknown reason is passed on in the agent's words instead of being taken for a normal end.
    return stop::Other{t};
}

std::vector<AgentEvent> UpdateMapper::set_replaying(bool on) {
    std::vector<AgentEvent> out;
    if (on) {
        replaying_ = true;
        replay_turn_open_ = false;
        replay_user_.reset();
    } else if (replaying_) {
        // Everything is closed while replaying_ is still set, since turn_id() would name another
        // turn afterwards. Replaying{false} comes last, and is sent even if no replay was running.
        end_message_into(out);  // still under the turn "replay"
        end_replayed_turn_into(out);
        replaying_ = false;
        replay_user_.reset();
    }
    out.emplace_back(ev::Replaying{on});
    return out;
}

// A replayed turn is over: it ended as it did then, so it closes as done.
void UpdateMapper::end_replayed_turn_into(std::vector<AgentEvent>& out) {
    // With no open replayed turn this does nothing, so callers need not check first.
    if (!replay_turn_open_) return;
    end_message_into(out);
    replay_turn_open_ = false;
    std::erase_if(tools_, [](const auto& kv) { return step_is_terminal(kv.second.step.status); });
    out.emplace_back(ev::TurnEnded{TurnId(std::string(kReplayTurn)), stop::EndTurn{}});
}

// The user's own words in a replay start the replayed turn they began; more chunks of the same
// message (the same id) continue it. A chunk without an id is a stored message of its own: agents
// replay each message whole, so two of them in a row are two prompts. What the agent keeps beside
// the user's words in a message is not shown, and a chunk of nothing else is skipped.
void UpdateMapper::replayed_user_chunk_into(const Json& u, std::vector<AgentEvent>& out) {
    const Json* content = detail::member(u, "content");
    const std::string* stored =
        content && content->is_object() ? detail::string_at(*content, "text") : nullptr;
    if (!stored) return;
    std::string text = users_words(*stored);
    // Tested after the agent's own blocks are taken out, so a message made only of them starts no
    // turn.
    if (detail::is_blank(text)) return;
    std::optional<std::string> id;
    if (const Json* replay = detail::pointer(u, "/_meta/kiro/replayId")) id = scalar_text(*replay);
    if (!id)
        if (const Json* mid = detail::member(u, "messageId")) id = scalar_text(*mid);
    // An empty key stands for a chunk without an id. It never continues a message, even when the
    // one before it had no id either.
    const std::string key = id.value_or(std::string());
    if (!replay_user_ || key.empty() || *replay_user_ != key) {
        // The turn before is closed first. The second call matters when no replayed turn was open,
        // as the first then returns without ending the message.
        end_replayed_turn_into(out);
        end_message_into(out);
        out.emplace_back(ev::TurnStarted{TurnId(std::string(kReplayTurn))});
        replay_turn_open_ = true;
        replay_user_ = key;
    }
    out.emplace_back(ev::UserMessage{turn_id(), std::move(id), std::move(text)});
}

void UpdateMapper::session_info_into(const Json& update, std::vector<AgentEvent>& out) {
    if (const std::string* title = detail::string_at(update, "title"); title && !title->empty()) {
        set_title_into(*title, out);
    }
    auto info = kiro::session_info_meta(update);
    if (!info) return;
    std::visit(
        [&](auto& i) {
            using I = std::decay_t<decltype(i)>;
            if constexpr (std::is_same_v<I, kiro::info::ContextPct>) {
                out.emplace_back(ev::Meta{AgentMeta{meta::ContextPct{i.value}}});
            } else if constexpr (std::is_same_v<I, kiro::info::Credits>) {
                out.emplace_back(ev::Meta{AgentMeta{meta::Credits{i.value}}});
            } else if constexpr (std::is_same_v<I, kiro::info::Title>) {
                set_title_into(std::move(i.value), out);
            } else if constexpr (std::is_same_v<I, kiro::info::StopReason>) {
                // No event is sent for this one: the reason waits until stop_reason needs it.
                pending_stop_ = std::move(i.value);
            }
        },
        *info);
}

std::vector<AgentEvent> UpdateMapper::on_session_update(const Json& params) {
    std::vector<AgentEvent> out;
    if (!params.is_object()) return out;
    const Json* update = detail::member(params, "update");
    if (!update || !update->is_object()) return out;
    const std::string* kind_p = detail::string_at(*update, "sessionUpdate");
    if (!kind_p) return out;
    const std::string& kind = *kind_p;
    const Json& u = *update;
    // Tested before the replay state is touched, so a reply that is not shown neither opens a turn
    // nor ends the user's message.
    if (replaying_ && kind == "agent_message_chunk" && is_bookkeeping_reply(u)) return out;
    if (replaying_ && (kind == "agent_message_chunk" || kind == "agent_thought_chunk" ||
                       kind == "tool_call" || kind == "tool_call_update" || kind == "plan")) {
        // The agent's part of a replayed turn: the user's message is over.
        replay_user_.reset();
        // Also set when no user message came first, so that end_replayed_turn_into closes this
        // part as well.
        replay_turn_open_ = true;
    }
    if (kind == "agent_message_chunk" || kind == "agent_thought_chunk" || kind == "tool_call" ||
        kind == "tool_call_update" || kind == "plan")
        note_work();

    if (kind == "agent_message_chunk") {
        const Json* content = detail::member(u, "content");
        if (!content || !content->is_object()) return out;
        const std::string* type = detail::string_at(*content, "type");
        const std::string* text = detail::string_at(*content, "text");
        // Content other than text is passed over, and the open message stays open.
        if (!type || *type != "text" || !text) return out;
        std::optional<std::string> id;
        // The replay id wins over messageId, in the same order as for the user's chunks.
        if (const Json* replay = detail::pointer(u, "/_meta/kiro/replayId")) id = scalar_text(*replay);
        if (!id) {
            if (const Json* mid = detail::member(u, "messageId")) id = scalar_text(*mid);
        }
        assistant_delta_into(std::move(id), *text, out);
    } else if (kind == "agent_thought_chunk") {
        const Json* content = detail::member(u, "content");
        const std::string* text =
            content && content->is_object() ? detail::string_at(*content, "text") : nullptr;
        if (text && !text->empty()) out.emplace_back(ev::ThoughtDelta{turn_id(), *text});
    } else if (kind == "user_message_chunk") {
        // Live, the user's own words come back and are shown already; a replay has no other record of them.
        if (replaying_) replayed_user_chunk_into(u, out);
    } else if (kind == "tool_call" || kind == "tool_call_update") {
        // Sent ahead of the step, so the text before the tool call is closed when the step
        // appears.
        end_anonymous_message_into(out);
        // tool_step adds an entry only for an id it does not know, so a grown table means a new
        // call. Only those join the queue that cap_tools empties from the front.
        const auto known = tools_.size();
        if (auto step = tool_step(u, std::nullopt)) {
            if (tools_.size() > known) tool_order_.push_back(step->id);
            ToolEntry& entry = tools_.at(step->id);
            // The latest list replaces the earlier one. An update without a list keeps what is
            // there, so the call stays marked as a to-do tool.
            if (auto todos = todo_list(u)) entry.todos = std::move(todos);
            if (entry.todos) {
                // The list is shown as the plan, not as the tool's raw JSON under a count that
                // only counts the unfinished entries ("1 todos").
                entry.step.title = step->title = "Update the plan";
                // Both copies are changed: the one in the table feeds later events, and the other
                // is sent now.
                entry.step.output.reset();
                step->output.reset();
            }
            out.emplace_back(ev::Step{std::move(*step)});
            // The plan goes out once for each call, when the step completes. Until then the list
            // is only stored, so a call that fails does not alter the plan shown.
            if (entry.todos && !entry.plan_sent && entry.step.status == StepStatus::Completed) {
                entry.plan_sent = true;
                out.emplace_back(ev::Plan{turn_id(), *entry.todos});
            }
            // Agents ask before the report that says why (OpenCode: 1-5 ms before it): the open
            // question gets the reason once it is known, on the card.
            if (entry.asking && entry.open_request && !entry.open_request->why && entry.why) {
                entry.open_request->why = entry.why;
                out.emplace_back(
                    ev::PermissionAsked{PermKey(entry.open_request->request_id), *entry.open_request});
            }
            // Last in the branch, because it may erase the very entry used above.
            cap_tools();
        }
    } else if (kind == "plan") {
        std::vector<PlanEntry> entries;
        if (const Json* es = detail::member(u, "entries"); es && es->is_array()) {
            for (const auto& e : *es) {
                if (auto entry = plan_entry(e)) entries.push_back(std::move(*entry));
            }
        }
        // A plan is sent even when no entry could be read; an empty one replaces what was shown
        // before.
        out.emplace_back(ev::Plan{turn_id(), std::move(entries)});
    } else if (kind == "usage_update") {
        auto used = detail::non_negative_integer(detail::member(u, "used"));
        auto size = detail::non_negative_integer(detail::member(u, "size"));
        // Both numbers are needed; a missing or negative one drops the update.
        if (used && size) out.emplace_back(ev::Meta{AgentMeta{meta::Usage{*used, *size}}});
    } else if (kind == "current_mode_update") {
        const std::string* mode = detail::string_at(u, "currentModeId");
        if (!mode) return out;
        auto more = set_current_mode(*mode);
        for (auto& e : more) out.push_back(std::move(e));
    } else if (kind == "session_info_update") {
        session_info_into(u, out);
    } else if (kind == "config_option_update") {
        const Json* opts = detail::member(u, "configOptions");
        if (!opts) return out;
        // The new options replace the old set as a whole, and the event carries the full set.
        config_options_ = config_options_from(*opts);
        model_from_models_ = false;
        out.emplace_back(ev::Meta{AgentMeta{meta::ConfigOptions{config_options_}}});
    } else if (kind == "available_commands_update") {
        auto commands = available_commands(detail::member(u, "availableCommands"));
        // Agents may repeat the same list; only one that differs from the previous list is passed
        // on.
        if (commands_fingerprint(commands))
            out.emplace_back(ev::Meta{AgentMeta{meta::Commands{std::move(commands)}}});
    } else {
        updates_log().debug("ignoring unknown session/update kind", log::kv("kind", kind));
    }
    return out;
}

}  // namespace mrm::agents::acp::updates
