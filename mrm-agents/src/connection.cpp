/*
 * Puts one interface over two kinds of agent connection: an ACP handle or a Connector object, held
 * in a variant that the constructor fills. Most operations look at which one is there and forward
 * the call, and the two that only one side offers answer NotSupported on the other. The coroutines
 * reach the variant through `this`, so the Connection has to stay alive until an awaited call has
 * finished; start_set_config sees to that itself by holding a shared pointer.
 */
#include "mrm/agents/connection.hpp"

#include "co_return.hpp"
#include "connection_access.hpp"
#include "mrm/rt/runtime.hpp"

namespace mrm::agents {

namespace {

using Err = ConnectorError::Kind;

template <class T>
ConnResult<T> failure(Err kind) {
    return std::unexpected(ConnectorError::of(kind));
}

}  // namespace

Connection::Connection(acp::AcpHandle handle) : impl_(std::move(handle)) {}
// The pointer must not be null: the forwarding methods dereference it without a check.
Connection::Connection(std::unique_ptr<Connector> connector) : impl_(std::move(connector)) {}

// Each operation goes to the handle or to the connector; the awaited results are named locals
// (see co_return.hpp).

ConnectorKind Connection::kind() const {
    if (const auto* h = std::get_if<acp::AcpHandle>(&impl_)) return h->kind();
    return std::get<std::unique_ptr<Connector>>(impl_)->kind();
}

boost::asio::awaitable<ConnResult<TurnId>> Connection::send_prompt(std::string text, PromptKind kind) {
    if (auto* h = acp()) MRM_CO_RETURN_AWAIT(h->send_prompt(std::move(text), kind));
    MRM_CO_RETURN_AWAIT(std::get<std::unique_ptr<Connector>>(impl_)->send_prompt(std::move(text), kind));
}

// Follow-ups exist only on the connector side; with an ACP handle the text is dropped and the
// caller gets NotSupported.
boost::asio::awaitable<ConnResult<>> Connection::send_follow_up(std::string text, FollowUpDelivery delivery) {
    if (acp()) co_return failure<void>(Err::NotSupported);
    MRM_CO_RETURN_AWAIT(
        std::get<std::unique_ptr<Connector>>(impl_)->send_follow_up(std::move(text), delivery));
}

boost::asio::awaitable<ConnResult<>> Connection::cancel_turn() {
    if (auto* h = acp()) MRM_CO_RETURN_AWAIT(h->cancel_turn());
    MRM_CO_RETURN_AWAIT(std::get<std::unique_ptr<Connector>>(impl_)->cancel_turn());
}

boost::asio::awaitable<ConnResult<>> Connection::answer_permission(PermKey key, PermChoice choice) {
    if (auto* h = acp()) MRM_CO_RETURN_AWAIT(h->answer_permission(std::move(key), std::move(choice)));
    MRM_CO_RETURN_AWAIT(
        std::get<std::unique_ptr<Connector>>(impl_)->answer_permission(std::move(key), std::move(choice)));
}

boost::asio::awaitable<ConnResult<>> Connection::answer_question(QuestionKey key, QuestionAnswer answer) {
    if (auto* h = acp()) MRM_CO_RETURN_AWAIT(h->answer_question(std::move(key), std::move(answer)));
    MRM_CO_RETURN_AWAIT(
        std::get<std::unique_ptr<Connector>>(impl_)->answer_question(std::move(key), std::move(answer)));
}

boost::asio::awaitable<ConnResult<>> Connection::set_config(ConfigChange change) {
    auto* h = acp();
    if (!h) MRM_CO_RETURN_AWAIT(std::get<std::unique_ptr<Connector>>(impl_)->set_config(std::move(change)));
    // The handle answers in two stages: the call itself fails at once or yields a receiver, and
    // the receiver later brings the outcome of the change. Both failures reach the caller as an
    // ordinary error result.
    auto slot = h->set_config(std::move(change));
    if (!slot) co_return std::unexpected(std::move(slot.error()));
    auto outcome = co_await slot->async_recv();
    if (!outcome) co_return failure<void>(Err::Closed);  // the driver ended before answering
    co_return std::move(*outcome);
}

boost::asio::awaitable<ConnResult<>> Connection::close(bool hard) {
    if (auto* h = acp()) MRM_CO_RETURN_AWAIT(h->close(hard));
    MRM_CO_RETURN_AWAIT(std::get<std::unique_ptr<Connector>>(impl_)->close(hard));
}

boost::asio::awaitable<ConnResult<>> Connection::close_for_quit() {
    if (auto* h = acp()) MRM_CO_RETURN_AWAIT(h->close_for_quit());
    MRM_CO_RETURN_AWAIT(std::get<std::unique_ptr<Connector>>(impl_)->close_for_quit());
}

// The reverse of send_follow_up: only an ACP handle can restart, and a connector answers
// NotSupported.
boost::asio::awaitable<ConnResult<>> Connection::restart(acp::RestartOf of) {
    if (auto* h = acp()) MRM_CO_RETURN_AWAIT(h->restart(of));
    co_return failure<void>(Err::NotSupported);
}

rt::Receiver<AgentEvent> Connection::take_events() {
    if (auto* h = acp()) return h->take_events();
    return std::get<std::unique_ptr<Connector>>(impl_)->take_events();
}

// Empty for a connector, which has no runner status to watch; callers must allow for that.
std::optional<rt::WatchReceiver<acp::RunnerStatus>> Connection::status() const {
    if (const auto* h = std::get_if<acp::AcpHandle>(&impl_)) return h->status();
    return std::nullopt;
}

// Starts a change without waiting for it. With an ACP handle the request is made before this
// returns, so an early failure comes back as a finished result and otherwise the handle's own
// receiver is passed on. A connector offers only a coroutine, so that runs as a task on `ex` and
// reports through a oneshot channel.
PendingConfig start_set_config(const std::shared_ptr<Connection>& connection, ConfigChange change,
                               const boost::asio::any_io_executor& ex) {
    if (auto* h = ConnectionAccess::acp(*connection)) {
        auto slot = h->set_config(std::move(change));
        if (!slot) return ConnResult<>(std::unexpected(std::move(slot.error())));
        return std::move(*slot);
    }
    auto [tx, rx] = rt::oneshot<ConnResult<>>();
    // The task shares ownership of the connection, so the caller may let go of it before the
    // change is done. The captures live in the closure, not in the coroutine's frame, so the
    // closure must last as long as the task.
    auto call = [connection, change = std::move(change), tx = std::move(tx)]() mutable -> rt::Task<void> {
        auto outcome = co_await connection->set_config(std::move(change));
        (void)tx.send(std::move(outcome));
    };
    rt::spawn(ex, std::move(call));
    return std::move(rx);
}

}  // namespace mrm::agents
