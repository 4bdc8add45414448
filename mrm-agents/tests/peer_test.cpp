#include <string>
#include <vector>

#include "fake_agent.hpp"
#include "log_child.hpp"
#include "rpc/line_splitter.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace peer_test {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace mrm::agents;
using rpc::Json;

using namespace mrm::agents::testing;

TEST_F(FakeAgentTest, RequestsGetTheirOwnAnswers) {
    start(R"({"handlers": {"session/new": [{"reply": {"sessionId": "$params.cwd"}}],
                           "session/set_mode": [{"error": {"code": -32602, "message": "bad mode", "data": "x"}}]}})");
    auto a = peer_->request("session/new", {{"cwd", "/w"}});
    auto b = peer_->request("session/set_mode", {{"modeId", "zzz"}});
    auto c = peer_->request("initialize", {{"protocolVersion", 1}});
    ASSERT_TRUE(a && b && c);
    auto ra = a->blocking_recv();
    auto rb = b->blocking_recv();
    auto rc = c->blocking_recv();
    ASSERT_TRUE(ra && *ra);
    EXPECT_EQ((**ra)["sessionId"], "/w");
    ASSERT_TRUE(rb && !*rb);
    EXPECT_EQ(rb->error().code, -32602);
    EXPECT_EQ(rb->error().message, "bad mode");
    EXPECT_EQ(rb->error().data, Json("x"));
    ASSERT_TRUE(rc && *rc);
    EXPECT_EQ((**rc)["protocolVersion"], 1);

    auto lines = logged(3);
    ASSERT_EQ(lines.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(lines[i]["jsonrpc"], "2.0");
        EXPECT_EQ(lines[i]["id"], i);  // increasing integer ids
    }
}

TEST_F(FakeAgentTest, IncomingRequestsNotificationsAndCancellation) {
    start(R"({"onStart": [
        {"write": "this is not json"},
        {"write": "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]"},
        {"notify": {"method": "session/update", "params": {"n": 1}}},
        {"request": {"method": "fs/read_text_file", "params": {"path": "/etc/passwd"}}, "await": true},
        {"request": {"method": "session/request_permission", "params": {"options": []}}},
        {"notify": {"method": "$/cancel_request", "params": {"requestId": 1001}}}
    ]})");
    // The broken and the too-deep line are skipped; the notification after them arrives.
    auto n = next();
    EXPECT_EQ(n.method, "session/update");
    EXPECT_EQ(n.params, (Json{{"n", 1}}));
    EXPECT_FALSE(n.responder);

    auto fsreq = next();
    ASSERT_TRUE(fsreq.responder);
    EXPECT_EQ(fsreq.method, "fs/read_text_file");
    EXPECT_EQ(fsreq.responder->id(), 1000);
    EXPECT_TRUE(fsreq.responder->respond_error(
        rpc::RpcError::of(rpc::code::kMethodNotFound, Json("fs/read_text_file"))));

    auto perm = next();
    ASSERT_TRUE(perm.responder);
    EXPECT_EQ(rpc::request_id_text(perm.responder->id()), "1001");
    auto signal = perm.responder->take_cancel_signal();
    auto cancel = next();
    EXPECT_EQ(cancel.method, "$/cancel_request");
    EXPECT_TRUE(signal.blocking_recv().has_value());  // the agent withdrew request 1001

    auto lines = logged(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["error"],
              (Json{{"code", -32601}, {"message", "Method not found"}, {"data", "fs/read_text_file"}}));
}

// The child's log in a scratch folder of its own, removed when the child ends.
void log_to_scratch(LogChild& child) {
    std::string tmpl = (fs::temp_directory_path() / "mrm-peer-log-XXXXXX").string();
    const fs::path logs = ::mkdtemp(tmpl.data());
    child.remove_at_end(logs);
    child.log_to(logs);
}

// An agent that prints its own chatter on standard output: every line is skipped, the messages
// among them still arrive, and the log gets a few lines of it and the total, not one per line.
// Logging is process-wide and once per process, so the check runs in a child of its own.
TEST_F(FakeAgentTest, AFloodOfUnparsableLinesIsLoggedInAFewLines) {
    in_log_child([&](LogChild& child) {
        log_to_scratch(child);
        start(R"({"onStart": [
            {"flood": {"line": "debug: step {n} of the agent's own log", "count": 3000}},
            {"notify": {"method": "session/update", "params": {"n": 1}}},
            {"flood": {"line": "not json {n}", "count": 2000}},
            {"exit": 0}
        ]})");
        child.remove_at_end(dir_);
        auto n = next();
        if (n.method != "session/update") child.fail("the message among the chatter was lost");
        for (int i = 0; i < 2000 && !peer_->is_closed(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!peer_->is_closed()) child.fail("the agent's output did not end");
        const std::string text = child.logged();
        std::vector<std::string> told;
        for (std::size_t at = 0; (at = text.find("unparsable", at)) != std::string::npos; ++at)
            told.push_back(text.substr(at, text.find('\n', at) - at));
        // The 1st to 4th, the 8th, 16th, … 4096th, and the total.
        if (told.size() != 15) child.fail("logged " + std::to_string(told.size()) + " times:\n" + text);
        if (!told.back().ends_with("skipped=5000")) child.fail("the total: " + told.back());
        if (text.find("debug: step") != std::string::npos) child.fail("the agent's text is in the log");
    });
}

// An agent that is gone (killed by a restart, or exited) still gets what was already on its way,
// a stop or an answer to its card: that write fails, as expected, and is no warning in the log.
TEST_F(FakeAgentTest, WritingToAnAgentThatHasEndedIsNoWarning) {
    in_log_child([&](LogChild& child) {
        log_to_scratch(child);
        start(R"({"onStart": [{"exit": 0}]})");
        child.remove_at_end(dir_);
        for (int i = 0; i < 2000 && !peer_->is_closed(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!peer_->is_closed()) child.fail("the agent's output did not end");
        bool refused = false;
        for (int i = 0; i < 2000 && !refused; ++i) {
            refused = !peer_->notify("session/cancel", {{"sessionId", "s"}}).has_value();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!refused) child.fail("writing to the ended agent never failed");
        const std::string text = child.logged();
        if (text.find("writing to the agent failed") == std::string::npos) child.fail("not logged:\n" + text);
        if (text.find(" WARN ") != std::string::npos) child.fail("a warning:\n" + text);
    });
}

TEST_F(FakeAgentTest, EndOfInputFailsPendingWaitersAsTransportClosed) {
    start(R"({"handlers": {"session/prompt": [{"sleep": 20}, {"exit": 0}]}})");
    auto w = peer_->request("session/prompt", {{"sessionId", "s"}});
    ASSERT_TRUE(w);
    auto got = w->blocking_recv();
    ASSERT_TRUE(got && !*got);
    EXPECT_EQ(got->error().code, -32603);
    EXPECT_EQ(got->error().message, "Internal error");
    EXPECT_TRUE(got->error().is_transport_closed());
    // Once the input has ended, nothing more can be sent.
    for (int i = 0; i < 200 && !peer_->is_closed(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_FALSE(peer_->request("initialize", {}).has_value());
}

TEST_F(FakeAgentTest, ClosingThePeerDropsPendingWaiters) {
    start(R"({"handlers": {"session/prompt": [{"hang": true}]}})");
    auto w = peer_->request("session/prompt", {});
    ASSERT_TRUE(w);
    peer_->close();
    auto got = w->blocking_recv();
    EXPECT_FALSE(got.has_value());  // closed: the request task turns this into "never received"
    EXPECT_FALSE(peer_->notify("session/cancel", {}).has_value());
}

TEST(PeerHelpers, IdsMessagesAndDepth) {
    EXPECT_EQ(rpc::request_id_text(Json("abc")), "abc");
    EXPECT_EQ(rpc::request_id_text(Json(42)), "42");
    EXPECT_EQ(rpc::request_id_text(Json(nullptr)), "null");
    EXPECT_EQ(rpc::default_message(-32800), "Request cancelled");
    EXPECT_EQ(rpc::default_message(-32002), "Resource not found");
    EXPECT_EQ(rpc::default_message(7), "Unknown error");
    std::string ok(127, '['), deep(129, '[');
    ok += std::string(127, ']');
    deep += std::string(129, ']');
    EXPECT_TRUE(rpc::parse_line(ok));
    EXPECT_FALSE(rpc::parse_line(deep));
    EXPECT_FALSE(rpc::parse_line("{\"a\":"));
}

TEST(LineSplitter, OversizedLinesAreReportedOnceWithTheirRealSize) {
    struct Case {
        std::vector<std::string> chunks;
        std::vector<std::string> want;  // "=line" or "dropped N"
        std::size_t unfinished = 0;     // bytes of an oversized line still open at the end
    };
    const Case cases[] = {
        {{"ab\ncd\n"}, {"=ab", "=cd"}},
        {{"ab", "c\nd"}, {"=abc"}},
        {{"abcd\n\n"}, {"=abcd", "="}},  // exactly the cap is kept
        {{"abcdefg\nok\n"}, {"dropped 7", "=ok"}},
        // A line many caps long, in pieces: one report, with the whole size.
        {{"abcdef", "ghij", "klmnop", "qr\nok\n"}, {"dropped 18", "=ok"}},
        {{"abcde", "\nx\n"}, {"dropped 5", "=x"}},
        {{"ok\nabcdef", "gh"}, {"=ok"}, 8},
    };
    for (const auto& c : cases) {
        rpc::LineSplitter lines(4);
        std::vector<std::string> got;
        for (const auto& chunk : c.chunks) {
            lines.append(chunk);
            while (auto p = lines.next())
                got.push_back(p->dropped ? "dropped " + std::to_string(p->dropped)
                                         : "=" + std::string(p->line));
        }
        EXPECT_EQ(got, c.want) << c.chunks.front();
        EXPECT_EQ(lines.dropping(), c.unfinished) << c.chunks.front();
    }
}

}  // namespace peer_test
}  // namespace
