/*
 * Supplies the fallbacks for connectors without follow-ups or a special quit, which becomes a hard
 * close, and hands out the event stream once.
 */
#include "mrm/agents/connector.hpp"

namespace mrm::agents {

boost::asio::awaitable<ConnResult<>> Connector::send_follow_up(std::string, FollowUpDelivery) {
    co_return std::unexpected(ConnectorError::of(ConnectorError::Kind::NotSupported));
}

boost::asio::awaitable<ConnResult<>> Connector::close_for_quit() {
    auto r = co_await close(true);
    co_return r;
}

rt::Receiver<AgentEvent> EventTap::take() {
    if (rx_) {
        // Moving from an optional's value leaves it engaged, so the reset marks the stream as
        // taken.
        auto rx = std::move(*rx_);
        rx_.reset();
        return rx;
    }
    auto [tx, rx] = rt::channel<AgentEvent>(1);
    return std::move(rx);  // tx dropped here: the stream has ended
}

}  // namespace mrm::agents
