/*
 * Serves scripted model answers in the chat-completions format over a loopback HTTP server. The
 * connection coroutine reads a request, has a complete Plan worked out for it, and only then
 * writes it, as one JSON body or as a paced event stream. For a completion, choose picks the first
 * fitting rule and completion turns its reply into the Plan. Rule counts, id counters and the
 * record of requests sit behind one mutex, so tests can query them while requests are served. The
 * constructor checks the script and starts the server last.
 */
#include "model_server.hpp"

#include <fstream>
#include <mutex>
#include <set>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>
#include <mrm/net/testing/event_stream.hpp>
#include <mrm/net/testing/loopback.hpp>

namespace mrm::agents::testing {

namespace nt = mrm::net::testing;
using Json = ModelServer::Json;

namespace {

bool ends_with(std::string_view s, std::string_view tail) {
    return s.size() >= tail.size() && s.ends_with(tail);
}

// A message's text: string content, or the text of its parts.
std::string text_of(const Json& message) {
    if (!message.is_object() || !message.contains("content")) return {};
    const Json& c = message["content"];
    if (c.is_string()) return c.get<std::string>();
    // Parts are joined without a separator, and parts that are not text are skipped.
    std::string out;
    if (c.is_array())
        for (const auto& part : c)
            if (part.is_object() && part.value("type", "") == "text" && part.contains("text") &&
                part["text"].is_string())
                out += part["text"].get<std::string>();
    return out;
}

void check_object(const Json& j, const char* what) {
    if (!j.is_object())
        throw std::invalid_argument(std::string("model script: ") + what + " must be an object");
}

// UTF-8-safe pieces of at most `size` bytes (a longer character stays whole).
std::vector<std::string> pieces(const std::string& text, std::size_t size) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        // At least one byte is taken, so a size of 0 still makes progress. The next loop moves the
        // end past UTF-8 continuation bytes: "aé" is three bytes, and with size 2 the cut would
        // fall inside the é, so all three stay together.
        std::size_t end = std::min(text.size(), at + std::max<std::size_t>(size, 1));
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        out.push_back(text.substr(at, end - at));
        at = end;
    }
    return out;
}

// What one request gets, worked out before the connection's coroutine writes it.
struct Plan {
    bool stream = false;
    unsigned status = 200;
    std::string body;                 // a whole answer
    std::vector<std::string> events;  // "data: …\n\n" of a stream
    unsigned delay_ms = 0;
    unsigned chunk_delay_ms = 0;
};

}  // namespace

struct ModelServer::Impl {
    mutable std::mutex mu;
    Json script;
    // Runs parallel to script["rules"]; choose compares it with a rule's `times`.
    std::vector<std::size_t> answered;  // per rule
    std::vector<Seen> seen;
    std::size_t next_call = 0;
    std::size_t next_completion = 0;
    std::unique_ptr<nt::LoopbackServer> server;
    std::ofstream log;  // the script's "log", when given

    // Under the lock.
    void write_log(const Seen& s) {
        if (!log.is_open()) return;
        Json messages = Json::array();
        if (s.body.is_object() && s.body.contains("messages") && s.body["messages"].is_array())
            for (const auto& m : s.body["messages"]) {
                const std::string role = m.is_object() ? m.value("role", "") : "";
                // System messages are left out, and of the others only role and text are logged.
                if (role != "system") messages.push_back(Json{{"role", role}, {"text", text_of(m)}});
            }
        const bool tools = s.body.is_object() && s.body.contains("tools") && s.body["tools"].is_array() &&
                           !s.body["tools"].empty();
        const std::string model = s.body.is_object() ? s.body.value("model", "") : "";
        // Method and target come straight from the request, so invalid UTF-8 is replaced instead
        // of making dump throw. endl flushes, so a test can read the line while the server runs.
        log << Json{{"method", s.method}, {"target", s.target}, {"rule", s.rule},
                    {"model", model},     {"has_tools", tools}, {"messages", std::move(messages)}}
                   .dump(-1, ' ', false, Json::error_handler_t::replace)
            << std::endl;
    }

    // Every condition present must hold and absent ones are not looked at, so an empty `when` fits
    // any request. plan passes only bodies that are objects, which value() needs.
    bool holds(const Json& when, const Json& body) const {
        if (!when.is_object()) return true;
        const Json messages =
            body.contains("messages") && body["messages"].is_array() ? body["messages"] : Json::array();
        // The last message of whatever role; `last_role` and `contains` look at this one alone.
        const Json last = messages.empty() ? Json::object() : messages.back();
        if (when.contains("last_role") && last.value("role", "") != when["last_role"].get<std::string>())
            return false;
        if (when.contains("contains") &&
            text_of(last).find(when["contains"].get<std::string>()) == std::string::npos)
            return false;
        if (when.contains("last_user_contains")) {
            std::string user;
            // Walks back to the newest user message, so the condition still holds once tool
            // results follow it. After user, assistant and tool messages, `contains` tests the
            // tool's text and this tests the user's.
            for (auto it = messages.rbegin(); it != messages.rend(); ++it)
                if (it->value("role", "") == "user") {
                    user = text_of(*it);
                    break;
                }
            if (user.find(when["last_user_contains"].get<std::string>()) == std::string::npos) return false;
        }
        if (when.contains("any_contains")) {
            const auto needle = when["any_contains"].get<std::string>();
            bool found = false;
            for (const auto& m : messages) found = found || text_of(m).find(needle) != std::string::npos;
            if (!found) return false;
        }
        if (when.contains("model") && body.value("model", "") != when["model"].get<std::string>())
            return false;
        if (when.contains("has_tools")) {
            // An empty tools list counts as none, so has_tools false fits both a missing list and
            // [].
            const bool tools = body.contains("tools") && body["tools"].is_array() && !body["tools"].empty();
            if (tools != when["has_tools"].get<bool>()) return false;
        }
        return true;
    }

    // Under the lock: the reply for a completion request, and the rule that gave it.
    std::pair<Json, int> choose(const Json& body) {
        const Json& rules = script["rules"];
        // Script order decides. A rule whose `times` is used up is passed over, so the next
        // fitting one takes its turn: with two rules that both fit and times 1 on the first,
        // request one gets rule 0 and request two gets rule 1.
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const Json& r = rules[i];
            if (r.contains("times") && answered[i] >= r["times"].get<std::size_t>()) continue;
            if (!holds(r.value("when", Json::object()), body)) continue;
            ++answered[i];
            return {r["reply"], static_cast<int>(i)};
        }
        // Index -1 marks the fallback in the log and in the recorded request.
        return {script.value("fallback", Json{{"text", "OK."}}), -1};
    }

    Plan completion(const Json& body, const Json& reply) {
        Plan p;
        const std::string model = body.value("model", "fake-model");
        // An error reply ends here as a plain JSON body, even when the request asked for a stream.
        if (reply.contains("status")) {
            p.status = reply["status"].get<unsigned>();
            p.body = Json{{"error",
                           {{"message", reply.value("error", "scripted error")}, {"type", "server_error"}}}}
                         .dump();
            return p;
        }
        const std::string text = reply.value("text", "");
        std::vector<std::string> parts;
        // Scripted chunks are sent exactly as cut and take the place of `text`. Otherwise the text
        // is cut by chunk_chars, which pieces counts in bytes; empty text gives no pieces.
        if (reply.contains("chunks")) {
            for (const auto& c : reply["chunks"]) parts.push_back(c.get<std::string>());
        } else {
            parts = pieces(text, reply.value("chunk_chars", std::size_t{24}));
        }
        Json calls = Json::array();
        if (reply.contains("tool_calls")) {
            for (const auto& c : reply["tool_calls"]) {
                const Json& args = c.contains("arguments") ? c["arguments"] : Json::object();
                calls.push_back(
                    Json{{"id", c.value("id", "call_" + std::to_string(++next_call))},
                         {"type", "function"},
                         {"function",
                          {{"name", c.value("name", "")},
                           {"arguments", args.is_string() ? args.get<std::string>() : args.dump()}}}});
            }
        }
        const std::string finish = reply.value("finish_reason", calls.empty() ? "stop" : "tool_calls");
        const std::string id = "chatcmpl-" + std::to_string(++next_completion);
        const Json usage{{"prompt_tokens", 10}, {"completion_tokens", 5}, {"total_tokens", 15}};
        p.delay_ms = reply.value("delay_ms", 0u);
        p.chunk_delay_ms = reply.value("chunk_delay_ms", 0u);
        if (!body.value("stream", false)) {
            std::string joined;
            for (const auto& s : parts) joined += s;
            Json message{{"role", "assistant"},
                         {"content", joined.empty() && !calls.empty() ? Json() : Json(joined)}};
            if (!calls.empty()) message["tool_calls"] = calls;
            p.body = Json{
                {"id", id},
                {"object", "chat.completion"},
                {"created", 1700000000},
                {"model", model},
                {"choices", Json::array({{{"index", 0}, {"message", message}, {"finish_reason", finish}}})},
                {"usage",
                 usage}}.dump();
            return p;
        }
        p.stream = true;
        // Adds one chunk to the plan. The chunks of an answer share the id taken above.
        auto event = [&](Json delta, Json finish_reason, bool with_usage) {
            Json c{{"id", id},
                   {"object", "chat.completion.chunk"},
                   {"created", 1700000000},
                   {"model", model},
                   {"choices", Json::array({{{"index", 0},
                                             {"delta", std::move(delta)},
                                             {"finish_reason", std::move(finish_reason)}}})}};
            if (with_usage) c["usage"] = usage;
            p.events.push_back("data: " + c.dump() + "\n\n");
        };
        // Shared by both loops below, so the role appears only in the first delta, whether that
        // holds text or a tool call.
        bool first = true;
        for (const auto& s : parts) {
            Json delta{{"content", s}};
            if (first) delta["role"] = "assistant";
            first = false;
            event(std::move(delta), nullptr, false);
        }
        // Each call becomes two events: one with id, name and empty arguments, then one with the
        // full arguments. The index ties them together for the client.
        for (std::size_t k = 0; k < calls.size(); ++k) {
            const Json& c = calls[k];
            Json opening{
                {"tool_calls",
                 Json::array({{{"index", k},
                               {"id", c["id"]},
                               {"type", "function"},
                               {"function", {{"name", c["function"]["name"]}, {"arguments", ""}}}}})}};
            if (first) opening["role"] = "assistant";
            first = false;
            event(std::move(opening), nullptr, false);
            event(Json{{"tool_calls",
                        Json::array(
                            {{{"index", k}, {"function", {{"arguments", c["function"]["arguments"]}}}}})}},
                  nullptr, false);
        }
        // The closing chunk has an empty delta and carries the finish reason and the usage; it is
        // sent even when the reply has neither text nor calls.
        event(Json::object(), finish, true);
        return p;
    }

    // A reply field of the wrong type answers 500 with the reason instead of ending the server.
    Plan plan_or_error(const nt::Request& req) {
        try {
            // When completion throws, the request reaches neither the log nor `seen`, though
            // choose has already counted its rule.
            return plan(req);
        } catch (const std::exception& e) {
            Plan p;
            p.status = 500;
            p.body = Json{{"error", {{"message", std::string("model script: ") + e.what()}}}}.dump();
            return p;
        }
    }

    Plan plan(const nt::Request& req) {
        // Routing ignores the query: "/v1/models?x=1" is matched as "/v1/models", while the record
        // keeps the full target. Without a '?' find returns npos and substr takes everything.
        const std::string path = req.target.substr(0, req.target.find('?'));
        Json body = Json::parse(req.body, nullptr, false);
        // An unparsable body becomes null, so a completion request with one falls through to the
        // 404 branch.
        if (body.is_discarded()) body = Json();
        // Held over choosing, logging and recording, so parallel connections cannot both take a
        // rule's last use, and log lines keep the order of `seen`.
        std::lock_guard lock(mu);
        Seen s{req.method, req.target, body, -1};
        Plan p;
        if (req.method == "GET" && ends_with(path, "/models")) {
            Json data = Json::array();
            for (const auto& m : script.value("models", Json::array({"fake-model"})))
                data.push_back(Json{{"id", m}, {"object", "model"}, {"owned_by", "test"}});
            p.body = Json{{"object", "list"}, {"data", data}}.dump();
        } else if (req.method == "POST" && ends_with(path, "/chat/completions") && body.is_object()) {
            auto [reply, rule] = choose(body);
            s.rule = rule;
            p = completion(body, reply);
        } else {
            p.status = 404;
            p.body = Json{{"error", {{"message", "no route " + req.method + " " + path}}}}.dump();
        }
        // Has to come before the move on the next line, which empties the record.
        write_log(s);
        seen.push_back(std::move(s));
        return p;
    }
};

// Refuses a bad script with invalid_argument before any request is served. The types of a reply's
// own fields are not checked here; those surface as a 500 through plan_or_error.
ModelServer::ModelServer(Json script) : impl_(std::make_unique<Impl>()) {
    check_object(script, "the script");
    if (!script.contains("rules")) script["rules"] = Json::array();
    if (!script["rules"].is_array()) throw std::invalid_argument("model script: rules must be a list");
    for (const auto& r : script["rules"]) {
        check_object(r, "a rule");
        // A missing reply reads as null and fails the check, so choose can index r["reply"]
        // without testing for it.
        check_object(r.value("reply", Json()), "a rule's reply");
        if (r.contains("when")) {
            check_object(r["when"], "a rule's when");
            for (const auto& [key, value] : r["when"].items()) {
                static const std::set<std::string> kKeys{"last_role",    "contains", "last_user_contains",
                                                         "any_contains", "model",    "has_tools"};
                // holds would ignore an unknown key, and a misspelt condition would let the rule
                // fit too many requests.
                if (!kKeys.contains(key)) throw std::invalid_argument("model script: unknown when." + key);
                const bool ok = key == "has_tools" ? value.is_boolean() : value.is_string();
                if (!ok) throw std::invalid_argument("model script: when." + key + " has the wrong type");
            }
        }
        if (r.contains("times") && !(r["times"].is_number_integer() && r["times"].get<std::int64_t>() >= 0))
            throw std::invalid_argument("model script: times must be a count");
    }
    if (script.contains("fallback")) check_object(script["fallback"], "the fallback");
    if (script.contains("log")) {
        if (!script["log"].is_string()) throw std::invalid_argument("model script: log must be a path");
        impl_->log.open(script["log"].get<std::string>(), std::ios::app);
        if (!impl_->log)
            throw std::invalid_argument("model script: cannot write " + script["log"].get<std::string>());
    }
    // Sized while `script` still holds the rules; the next line moves it away.
    impl_->answered.assign(script["rules"].size(), 0);
    impl_->script = std::move(script);
    // The handler captures the Impl, not `this`: the heap object keeps its address when a
    // ModelServer is moved, whereas `this` would point at the old one.
    Impl* impl = impl_.get();
    auto handler = [impl](nt::Conn& c) -> boost::asio::awaitable<void> {
        // One connection can carry several requests; the loop ends when no further one can be read
        // or a write fails.
        for (;;) {
            auto req = co_await c.read_request();
            if (!req) co_return;
            Plan p = impl->plan_or_error(*req);
            if (!p.stream) {
                nt::Response r;
                r.status = p.status;
                r.headers.emplace_back("content-type", "application/json");
                r.body = std::move(p.body);
                if (!co_await c.respond(r)) co_return;
                continue;
            }
            // The first delay comes before the response head, so the client waits for the headers
            // as well.
            if (p.delay_ms) co_await c.idle(p.delay_ms);
            const std::string head(nt::kEventStreamHead);
            bool ok = co_await c.write_raw(head);
            for (std::size_t i = 0; ok && i < p.events.size(); ++i) {
                // The pause falls only between events: three events at 100 ms take 200 ms.
                if (i && p.chunk_delay_ms) co_await c.idle(p.chunk_delay_ms);
                const std::string piece = nt::http_chunk(p.events[i]);
                ok = co_await c.write_raw(piece);
            }
            // The zero-length chunk ends the chunked body, which lets the connection serve another
            // request.
            const std::string done = nt::http_chunk("data: [DONE]\n\n") + "0\r\n\r\n";
            if (ok) ok = co_await c.write_raw(done);
            // A stream that broke off cannot be followed by another response, so the connection is
            // dropped.
            if (!ok) {
                c.drop();
                co_return;
            }
        }
    };
    // Comes last because requests may arrive as soon as the server exists, and by then the script
    // and the counts must be in place.
    impl_->server = std::make_unique<nt::LoopbackServer>(std::move(handler));
}

ModelServer ModelServer::from_file(const std::filesystem::path& script) {
    std::ifstream in(script);
    if (!in) throw std::invalid_argument("model script: cannot read " + script.string());
    Json j = Json::parse(in, nullptr, false);
    if (j.is_discarded()) throw std::invalid_argument("model script: " + script.string() + " is not JSON");
    return ModelServer(std::move(j));
}

// Defaulted here because unique_ptr needs the complete Impl to delete it.
ModelServer::~ModelServer() = default;
ModelServer::ModelServer(ModelServer&&) noexcept = default;

std::uint16_t ModelServer::port() const {
    return impl_->server->port();
}

std::string ModelServer::base_url() const {
    return impl_->server->base() + "/v1";
}

std::vector<ModelServer::Seen> ModelServer::requests() const {
    std::lock_guard lock(impl_->mu);
    // Returns a copy made under the lock, since connections may go on adding to the record.
    return impl_->seen;
}

std::size_t ModelServer::answered(std::size_t index) const {
    std::lock_guard lock(impl_->mu);
    // An index beyond the rules gives 0, not an error.
    return index < impl_->answered.size() ? impl_->answered[index] : 0;
}

}  // namespace mrm::agents::testing
