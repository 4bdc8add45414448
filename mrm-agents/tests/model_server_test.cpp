// The scripted model the real-peer tests run agents against: its wire format and its rules.
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "model-server/model_server.hpp"

namespace mrm::agents::testing {
namespace {
namespace model_server_test {

namespace http = boost::beast::http;
using Json = ModelServer::Json;

// What the tests keep of an HTTP response, copied out so that it outlives the connection.
struct Reply {
    unsigned status = 0;
    std::string content_type;
    std::string body;
};

// Sends one request over a new connection to the server's port on loopback and waits for the full
// answer. Every step blocks the calling thread and nothing here runs the server, so it has to
// answer from elsewhere. A transport failure throws, while an HTTP error status comes back in the
// Reply for the test to check.
Reply call(const ModelServer& server, http::verb verb, const std::string& target,
           const Json& body = nullptr) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    // 11 is Beast's way of writing HTTP/1.1.
    http::request<http::string_body> req{verb, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    if (!body.is_null()) req.body() = body.dump();
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    req.prepare_payload();
    http::write(socket, req);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> res;
    // Returns once the whole message is in, so a streamed answer is checked for its content and
    // order, not for its timing.
    http::read(socket, buffer, res);
    return {res.result_int(), std::string(res[http::field::content_type]), res.body()};
}

// Builds a chat request whose user content is an array of parts, while the system content is a
// plain string. Only the role "tool" changes anything: it adds a tool result after the user's
// message, so the last role and the last user text then come from different messages.
Json chat(std::string text, bool stream, std::string role = "user", bool tools = true) {
    Json body{
        {"model", "fake-model"},
        {"stream", stream},
        {"messages",
         Json::array({{{"role", "system"}, {"content", "be brief"}},
                      {{"role", "user"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}})}};
    if (role == "tool")
        body["messages"].push_back({{"role", "tool"}, {"tool_call_id", "call_1"}, {"content", "done"}});
    // Without tools the key is left out altogether, which is the case the has_tools rule below
    // answers.
    if (tools) body["tools"] = Json::array({{{"type", "function"}, {"function", {{"name", "bash"}}}}});
    return body;
}

// The JSON of every "data:" event of a stream, and whether it ended with [DONE].
std::vector<Json> events(const std::string& sse, bool& done) {
    std::vector<Json> out;
    // Reset on entry, since a test may pass the same variable for a second stream.
    done = false;
    std::size_t at = 0;
    // For "data: {}\n\ndata: [DONE]\n\n" the first event starts at 0 and ends at 8, giving "{}",
    // and the search goes on from 8. Resuming at the event's end keeps a "data: " inside its JSON
    // from counting as another event. An event with no blank line after it runs to the end of the
    // body and ends the loop.
    while ((at = sse.find("data: ", at)) != std::string::npos) {
        const auto end = sse.find("\n\n", at);
        const std::string data = sse.substr(at + 6, end - at - 6);
        if (data == "[DONE]")
            done = true;
        else
            out.push_back(Json::parse(data));
        at = end;
    }
    return out;
}

TEST(ModelServer, StreamsTextThenToolCallsAsOpenAIChunks) {
    ModelServer server(Json{
        {"rules", Json::array({{{"when", {{"contains", "list"}}},
                                {"reply",
                                 {{"text", "Let me look: \xC3\xA9t\xC3\xA9."},
                                  {"chunk_chars", 4},
                                  {"tool_calls", Json::array({{{"name", "bash"},
                                                               {"arguments", {{"command", "ls"}}}}})}}}}})}});
    const auto r = call(server, http::verb::post, "/v1/chat/completions", chat("list the files", true));
    ASSERT_EQ(r.status, 200u);
    EXPECT_EQ(r.content_type, "text/event-stream");
    bool done = false;
    const auto chunks = events(r.body, done);
    EXPECT_TRUE(done);
    // Stops the test here if there are too few chunks, as front() and back() below need some.
    ASSERT_GE(chunks.size(), 4u);
    std::string text;
    std::vector<Json> calls;
    for (const auto& c : chunks) {
        EXPECT_EQ(c["object"], "chat.completion.chunk");
        const Json& delta = c["choices"][0]["delta"];
        // The chunks are const, and operator[] on a const Json needs the key to exist, so
        // contains() is asked first.
        if (delta.contains("content")) text += delta["content"].get<std::string>();
        if (delta.contains("tool_calls")) calls.push_back(delta["tool_calls"][0]);
    }
    EXPECT_EQ(chunks.front()["choices"][0]["delta"]["role"], "assistant");
    // Half a character would have failed earlier, as the JSON parser refuses malformed UTF-8; this
    // checks that the pieces join up in order.
    EXPECT_EQ(text, "Let me look: \xC3\xA9t\xC3\xA9.");  // pieces never split a character
    // Two deltas for a single call: the first brings its id, type and name with empty arguments,
    // the second the argument text.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["index"], 0);
    EXPECT_EQ(calls[0]["type"], "function");
    EXPECT_EQ(calls[0]["function"]["name"], "bash");
    EXPECT_EQ(calls[0]["function"]["arguments"], "");
    EXPECT_EQ(Json::parse(calls[1]["function"]["arguments"].get<std::string>()), (Json{{"command", "ls"}}));
    EXPECT_EQ(chunks.back()["choices"][0]["finish_reason"], "tool_calls");
    EXPECT_TRUE(chunks.back().contains("usage"));
    // Every call the server makes gets an id of its own.
    const auto again = call(server, http::verb::post, "/v1/chat/completions", chat("list them again", true));
    const auto second = events(again.body, done);
    std::string ids;
    for (const auto& c : second)
        if (c["choices"][0]["delta"].contains("tool_calls") &&
            c["choices"][0]["delta"]["tool_calls"][0].contains("id"))
            ids = c["choices"][0]["delta"]["tool_calls"][0]["id"];
    // Without this, an answer lacking an id would pass the next check, as an empty string differs
    // from the first id.
    EXPECT_FALSE(ids.empty());
    EXPECT_NE(ids, calls[0]["id"].get<std::string>());
}

TEST(ModelServer, RulesAnswerInOrderWithinTheirLimitsThenTheFallback) {
    // The order of the rules matters: the first request below has no tools and also says "GO" as
    // the user, so it fits the first two rules, and the earlier one answers.
    ModelServer server(
        Json{{"models", {"m1", "m2"}},
             {"rules", Json::array({{{"when", {{"has_tools", false}}}, {"reply", {{"text", "A title"}}}},
                                    {{"when", {{"last_role", "user"}, {"contains", "GO"}}},
                                     {"reply", {{"text", "first"}}},
                                     {"times", 1}},
                                    {{"when", {{"last_role", "tool"}, {"last_user_contains", "GO"}}},
                                     {"reply", {{"text", "after the tool"}}}},
                                    {{"when", {{"contains", "FAIL"}}},
                                     {"reply", {{"status", 429}, {"error", "slow down"}}}}})},
             {"fallback", {{"text", "default"}}}});
    auto text = [&](const Json& body) {
        const auto r = call(server, http::verb::post, "/v1/chat/completions", body);
        EXPECT_EQ(r.status, 200u) << r.body;
        return Json::parse(r.body)["choices"][0]["message"]["content"].get<std::string>();
    };
    EXPECT_EQ(text(chat("GO now", false, "user", false)), "A title");
    EXPECT_EQ(text(chat("GO now", false)), "first");
    EXPECT_EQ(text(chat("GO now", false)), "default");  // the rule answered its one time
    // The last message is now the tool's "done", so "GO" has to be found in the user message
    // before it.
    EXPECT_EQ(text(chat("GO now", false, "tool")), "after the tool");
    // A stream is asked for, yet the refusal comes as one plain JSON body.
    const auto refused = call(server, http::verb::post, "/v1/chat/completions", chat("FAIL", true));
    EXPECT_EQ(refused.status, 429u);
    EXPECT_EQ(Json::parse(refused.body)["error"]["message"], "slow down");
    const auto models = Json::parse(call(server, http::verb::get, "/v1/models").body);
    EXPECT_EQ(models["data"].size(), 2u);
    EXPECT_EQ(models["data"][1]["id"], "m2");
    EXPECT_EQ(call(server, http::verb::get, "/v1/other").status, 404u);

    // Rules are counted from 0, so this is the "first" rule; the repeat that went to the fallback
    // is not counted for it.
    EXPECT_EQ(server.answered(1), 1u);
    const auto seen = server.requests();
    // Five chat requests and two GETs: the record also takes in the model list and the 404.
    ASSERT_EQ(seen.size(), 7u);
    EXPECT_EQ(seen[0].rule, 0);
    // -1 marks an answer from the fallback, here the second "GO now".
    EXPECT_EQ(seen[2].rule, -1);
    EXPECT_EQ(seen[3].body["messages"].back()["role"], "tool");
}

// A bad script throws when the server is constructed, before any request could meet it.
TEST(ModelServer, AMalformedScriptIsRefused) {
    EXPECT_THROW(ModelServer(Json::array()), std::invalid_argument);
    EXPECT_THROW(ModelServer(Json{{"rules", Json::array({Json{{"when", Json{{"contains", "x"}}}}})}}),
                 std::invalid_argument);  // no reply
    // The reply is present this time, but the text to look for is a number.
    EXPECT_THROW(
        ModelServer(
            Json{{"rules", Json::array({Json{{"when", Json{{"contains", 3}}}, {"reply", Json::object()}}})}}),
        std::invalid_argument);
    EXPECT_THROW(ModelServer(Json{{"rules", "none"}}), std::invalid_argument);
    // A script file that cannot be read gives the same exception type as a malformed one.
    EXPECT_THROW(ModelServer::from_file("/nonexistent/script.json"), std::invalid_argument);
}

}  // namespace model_server_test
}  // namespace
}  // namespace mrm::agents::testing
