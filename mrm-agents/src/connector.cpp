#include "mrm/agents/connector.hpp"

#include <fmt/format.h>

namespace mrm::agents {

std::string ConnectorError::display() const {
    switch (kind) {
        case Kind::NotSupported: return "not supported by this connector";
        case Kind::NotReady: return "connector is not ready";
        case Kind::TurnInFlight: return "a turn is already in flight";
        case Kind::NoTurnInFlight: return "no turn in flight";
        case Kind::UnknownPermission: return "unknown permission " + text;
        case Kind::UnknownQuestion: return "unknown question " + text;
        case Kind::OptionNotOffered: return "the requested option is not offered";
        case Kind::UnknownConfigOption: return "unknown config option " + text;
        case Kind::Closed: return "connector closed";
        case Kind::TimedOut: return "timed out: " + text;
        case Kind::RejectedByTerminal: return "rejected by the terminal: " + text;
        case Kind::Agent: return fmt::format("agent error {}: {}", code, message);
        case Kind::Protocol: return "protocol error: " + text;
        case Kind::Io: return "i/o error: " + text;
    }
    return "connector closed";
}

boost::asio::awaitable<ConnResult<>> Connector::send_follow_up(std::string, FollowUpDelivery) {
    co_return std::unexpected(ConnectorError::of(ConnectorError::Kind::NotSupported));
}

AgentEvent AgentEvent::with_turn(AgentEvent event, const TurnId& turn) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, ev::TurnStarted> || std::is_same_v<E, ev::AssistantDelta> ||
                          std::is_same_v<E, ev::AssistantMessageEnd> || std::is_same_v<E, ev::ThoughtDelta> ||
                          std::is_same_v<E, ev::Plan> || std::is_same_v<E, ev::TurnEnded>)
                e.turn = turn;
        },
        static_cast<AgentEvent::variant&>(event));
    return event;
}

rt::Receiver<AgentEvent> EventTap::take() {
    if (rx_) {
        auto rx = std::move(*rx_);
        rx_.reset();
        return rx;
    }
    auto [tx, rx] = rt::channel<AgentEvent>(1);
    return std::move(rx);  // tx dropped here: the stream has ended
}

}  // namespace mrm::agents
