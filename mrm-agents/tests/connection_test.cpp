// The one connection type over each shape it holds.
#include <chrono>
#include <memory>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "acp/connect.hpp"
#include "connection_access.hpp"
#include "fake/connector.hpp"
#include "mrm/agents/connection.hpp"

namespace mrm::agents {
namespace {

namespace asio = boost::asio;
using Kind = ConnectorError::Kind;

class ConnectionTest : public ::testing::Test {
  protected:
    template <class T>
    T call(asio::awaitable<T> op) {
        auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
        io_.restart();
        io_.poll();
        return f.get();
    }
    // An ACP handle whose command queue the test reads in place of a runner.
    Connection acp_connection(AgentSpec spec) {
        auto [commands_tx, commands_rx] = rt::unbounded_channel<acp::SessionCommand>();
        auto [events_tx, events_rx] = rt::channel<AgentEvent>(8);
        commands_.emplace(std::move(commands_rx));
        events_.emplace(std::move(events_tx));
        return Connection(
            acp::make_handle(std::move(commands_tx), acp::RunnerShared::make(spec), std::move(events_rx)));
    }

    asio::io_context io_;
    rt::ManualClock clock_;
    std::optional<rt::Receiver<acp::SessionCommand>> commands_;
    std::optional<rt::Sender<AgentEvent>> events_;
};

TEST_F(ConnectionTest, AConnectorBehindItGetsEveryOperation) {
    fake::FakeConfig cfg;
    cfg.caps.steer = true;
    cfg.kind = ConnectorKind::KiroMrm;
    auto fake = std::make_unique<fake::FakeConnector>(io_.get_executor(), clock_, cfg);
    auto* seen = fake.get();
    Connection c(std::move(fake));
    EXPECT_EQ(c.kind(), ConnectorKind::KiroMrm);
    EXPECT_FALSE(c.status());
    EXPECT_FALSE(ConnectionAccess::acp(c));
    auto events = c.take_events();
    EXPECT_FALSE(events.is_closed());
    EXPECT_TRUE(c.take_events().is_closed());

    auto turn = call(c.send_prompt("hello", PromptKind::Typed));
    ASSERT_TRUE(turn);
    EXPECT_EQ(*turn, TurnId("fake-turn-1"));
    EXPECT_TRUE(call(c.set_config(change::Mode{"plan"})));
    EXPECT_TRUE(call(c.cancel_turn()));
    EXPECT_TRUE(call(c.close(true)));
    const auto log = seen->log();
    ASSERT_EQ(log.prompts.size(), 1u);
    EXPECT_EQ(log.prompts[0].first, "hello");
    ASSERT_EQ(log.config_changes.size(), 1u);
    EXPECT_EQ(log.cancels, 1u);
    EXPECT_EQ(log.closed, true);
}

TEST_F(ConnectionTest, AnAcpHandleBehindItTakesNoFollowUpAndAnswersConfigLater) {
    auto c = acp_connection(spec::Kiro{KiroEngine::V2});
    EXPECT_EQ(c.kind(), ConnectorKind::KiroAcpV2);
    ASSERT_TRUE(c.status());
    EXPECT_EQ(*c.status()->borrow(), acp::RunnerStatus{acp::status::Resolving{}});
    ASSERT_TRUE(ConnectionAccess::acp(c));

    auto follow_up = call(c.send_follow_up("also this", FollowUpDelivery::Steer));
    EXPECT_EQ(follow_up.error().display(), "not supported by this connector");
    EXPECT_FALSE(commands_->try_recv());  // nothing reached the driver

    // The change goes out as a command; the operation completes with the driver's answer.
    auto f = asio::co_spawn(io_, c.set_config(change::Model{"fast"}), asio::use_future);
    io_.restart();
    io_.poll();
    auto command = commands_->try_recv();
    ASSERT_TRUE(command);
    auto* set = std::get_if<acp::session::cmd::SetConfig>(&*command);
    ASSERT_TRUE(set);
    EXPECT_EQ(set->change, ConfigChange(change::Model{"fast"}));
    (void)set->reply.send(std::unexpected(ConnectorError::of(Kind::OptionNotOffered)));
    io_.restart();
    io_.poll();
    EXPECT_EQ(f.get().error(), ConnectorError::of(Kind::OptionNotOffered));

    // The driver gone: every operation fails with Closed, a close succeeds.
    commands_.reset();
    EXPECT_EQ(call(c.set_config(change::Mode{"plan"})).error().kind, Kind::Closed);
    EXPECT_EQ(call(c.send_prompt("x", PromptKind::Voice)).error().kind, Kind::Closed);
    EXPECT_TRUE(call(c.close(false)));
}

// What only an ACP agent has (a restart, a kind its ready event refines) and a config change
// started without waiting, through the same calls for either shape.
TEST_F(ConnectionTest, RestartKindAndAStartedConfigChangeForEitherShape) {
    auto fake = std::make_unique<fake::FakeConnector>(io_.get_executor(), clock_, fake::FakeConfig{});
    auto connector = std::make_shared<Connection>(std::move(fake));
    EXPECT_TRUE(connector->kind_is_final());
    EXPECT_EQ(call(connector->restart()).error().kind, Kind::NotSupported);
    // The connector's change runs as a task of its own, which keeps the connection alive.
    auto pending = start_set_config(connector, change::Mode{"plan"}, io_.get_executor());
    auto* slot = std::get_if<rt::OneshotReceiver<ConnResult<>>>(&pending);
    ASSERT_TRUE(slot);
    std::weak_ptr<Connection> alive = connector;
    connector.reset();
    EXPECT_FALSE(alive.expired());
    io_.restart();
    io_.poll();
    auto outcome = slot->try_recv();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(*outcome);
    EXPECT_TRUE(alive.expired());

    auto acp = std::make_shared<Connection>(acp_connection(spec::OpenCode{}));
    EXPECT_FALSE(acp->kind_is_final());
    // The ACP change is queued before the call returns, ahead of any later command.
    auto queued = start_set_config(acp, change::Model{"fast"}, io_.get_executor());
    auto command = commands_->try_recv();
    ASSERT_TRUE(command);
    auto* set = std::get_if<acp::session::cmd::SetConfig>(&*command);
    ASSERT_TRUE(set);
    (void)set->reply.send(ConnResult<>{});
    auto* reply = std::get_if<rt::OneshotReceiver<ConnResult<>>>(&queued);
    ASSERT_TRUE(reply);
    auto answered = reply->try_recv();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(*answered);
    // A restart is a command to the driver.
    auto f = asio::co_spawn(io_, acp->restart(), asio::use_future);
    io_.restart();
    io_.poll();
    auto restart = commands_->try_recv();
    ASSERT_TRUE(restart);
    auto* r = std::get_if<acp::session::cmd::Restart>(&*restart);
    ASSERT_TRUE(r);
    (void)r->reply.send(ConnResult<>{});
    io_.restart();
    io_.poll();
    EXPECT_TRUE(f.get());
    // With the driver gone, the change is known to fail at once.
    commands_.reset();
    auto closed = start_set_config(acp, change::Mode{"plan"}, io_.get_executor());
    ASSERT_TRUE(std::holds_alternative<ConnResult<>>(closed));
    EXPECT_EQ(std::get<ConnResult<>>(closed).error().kind, Kind::Closed);
}

}  // namespace
}  // namespace mrm::agents
