/*
 * Plays scripted agents against the client side of an ACP connection and checks what the client
 * passes on, refuses or reports. A test hands over a JSON script, the child process plays it, and
 * the handlers from client_handlers push what they let through into a channel that the test reads
 * in the driver's place. What the agent got back is read from its log with logged(). The last test
 * leaves that channel alone and sends requests of its own through the same peer, with the outcomes
 * arriving on a separate response channel.
 */
#include "acp/client.hpp"
#include "acp/session.hpp"
#include "fake_agent.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace client_test {

using namespace mrm::agents;
using namespace mrm::agents::testing;
using rpc::Json;

namespace {

// start() gets explicit handlers here, so the base fixture's inbox_ and next() receive nothing;
// tests read driver_ instead.
class ClientTest : public FakeAgentTest {
  protected:
    // The channel has to exist before start(), because the script's onStart steps may send as soon
    // as the child runs.
    void start_client(const std::string& script) {
        auto [tx, rx] = mrm::rt::unbounded_channel<acp::AgentMessage>();
        to_driver_ = std::move(tx);
        driver_ = std::move(rx);
        start(script, acp::client_handlers(to_driver_));
    }
    mrm::rt::Sender<acp::AgentMessage> to_driver_;
    mrm::rt::Receiver<acp::AgentMessage> driver_;
};

}  // namespace

TEST_F(ClientTest, OnlyPermissionsAndQuestionsReachTheDriver) {
    start_client(R"({"onStart": [
        {"request": {"method": "fs/read_text_file", "params": {"path": "/etc/shadow"}}},
        {"request": {"method": "terminal/create", "params": {"command": "rm"}}},
        {"request": {"method": "vendor/anything", "params": {}}},
        {"request": {"method": "session/request_permission", "params": "not even an object"}},
        {"request": {"method": "_kiro/userInput", "params": {}}},
        {"notify": {"method": "$/cancel_request", "params": {"id": 1003}}},
        {"notify": {"method": "session/update", "params": {"sessionId": "s"}}}
    ]})");
    // Five requests and two notifications go out, yet three messages arrive: the first three
    // requests are answered by the client itself, so the first one received is the fourth one
    // sent.
    auto first = driver_.blocking_recv();
    ASSERT_TRUE(first);
    auto* perm = std::get_if<acp::msg::Request>(&*first);
    ASSERT_NE(perm, nullptr);
    EXPECT_EQ(perm->method, "session/request_permission");
    EXPECT_EQ(perm->params, Json("not even an object"));  // judging it is the driver's business
    auto second = driver_.blocking_recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<acp::msg::Request>(*second).method, "_kiro/userInput");
    auto third = driver_.blocking_recv();  // the cancel notification was filtered out
    ASSERT_TRUE(third);
    EXPECT_EQ(std::get<acp::msg::Notification>(*third).method, "session/update");

    auto lines = logged(3);
    ASSERT_GE(lines.size(), 3u);
    // Request ids count up from 1000 in script order, so i = 2 expects id 1002 refused with
    // vendor/anything as its data. By the same count the cancel for 1003 names the permission
    // request.
    for (auto [i, method] :
         {std::pair{0, "fs/read_text_file"}, {1, "terminal/create"}, {2, "vendor/anything"}}) {
        EXPECT_EQ(lines[i]["id"], 1000 + i);
        EXPECT_EQ(lines[i]["error"],
                  (Json{{"code", -32601}, {"message", "Method not found"}, {"data", method}}));
    }
}

TEST_F(ClientTest, ARequestAfterTheDriverEndedGetsInternalError) {
    // The 50 ms sleep gives the test time to drop the receiver first; without it the request could
    // still be queued for a living driver.
    start_client(
        R"({"onStart": [{"sleep": 50}, {"request": {"method": "session/request_permission", "params": {}}}]})");
    driver_.reset();
    auto lines = logged(1);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0]["error"], (Json{{"code", -32603}, {"message", "Internal error"}}));
}

TEST_F(ClientTest, OutcomesComeBackTaggedAndLostAnswersAreReported) {
    start_client(
        R"({"handlers": {"session/new": [{"reply": {"sessionId": "s1"}}], "session/prompt": [{"hang": true}]}})");
    auto [tx, rx] = mrm::rt::unbounded_channel<acp::Response>();
    auto [status_tx, status_rx] = mrm::rt::watch<acp::RunnerStatus>(acp::status::Resolving{});
    acp::SessionLink link{io_.get_executor(), peer_, tx,
                          std::make_shared<mrm::rt::WatchSender<acp::RunnerStatus>>(std::move(status_tx))};

    // The pending value travels with the request and returns as the first half of the outcome,
    // which is how a reader knows what was answered.
    acp::session::send_request(link, acp::pending::NewSession{}, "session/new",
                               {{"cwd", "/w"}, {"mcpServers", Json::array()}});
    auto got = rx.blocking_recv();
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::holds_alternative<acp::pending::NewSession>(got->first));
    ASSERT_TRUE(got->second);
    EXPECT_EQ((*got->second)["sessionId"], "s1");

    // The script hangs on this method, so closing the peer is what ends the request.
    acp::session::send_request(link, acp::pending::Prompt{}, "session/prompt", {{"sessionId", "s1"}});
    peer_->close();  // the answer will never come
    got = rx.blocking_recv();
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::holds_alternative<acp::pending::Prompt>(got->first));
    ASSERT_FALSE(got->second);
    EXPECT_EQ(got->second.error().code, -32603);
    EXPECT_EQ(got->second.error().message, "Internal error");
    ASSERT_TRUE(got->second.error().data);
    EXPECT_TRUE(got->second.error().data->get<std::string>().starts_with(
        "response to `session/prompt` never received: "));

    // Once closed, a request fails at once through the same path, with its own tag.
    acp::session::send_request(link, acp::pending::LoadSession{"s9"}, "session/load", {});
    got = rx.blocking_recv();
    ASSERT_TRUE(got);
    EXPECT_EQ(std::get<acp::pending::LoadSession>(got->first).session_id, "s9");
    EXPECT_FALSE(got->second);

    acp::session::publish_status(link, acp::status::Ready{"s1"});
    EXPECT_EQ(*status_rx.borrow(), acp::RunnerStatus(acp::status::Ready{"s1"}));
    // No message is passed in: the text is derived from the code alone.
    EXPECT_EQ(acp::session::error_code_and_message(rpc::RpcError::of(-32800)),
              (std::pair<std::int32_t, std::string>{-32800, "Request cancelled"}));
}

}  // namespace client_test
}  // namespace
