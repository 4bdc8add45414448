/*
 * Carries messages both ways between one agent connection and the session driver. What the agent
 * starts goes through the handlers, which drop, refuse or queue it for the driver, with one shared
 * slot for a message the queue had no room for. What the driver starts goes out through the link's
 * peer, and each request leaves with a tag that comes back beside its outcome on the responses
 * queue. The session functions treat a link without a peer like a closed connection.
 */
#include "acp/client.hpp"
#include "acp/session.hpp"

#include <optional>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mrm/log/log.hpp"

namespace mrm::agents::acp {

using log::kv;

namespace {
const log::Logger& session_log() {
    static const log::Logger l("mrm_agents::acp::session");
    return l;
}

// The arguments are the frame's own: the handlers may be dropped while this waits.
boost::asio::awaitable<void> deliver_held(rt::Sender<AgentMessage> to_driver,
                                          std::shared_ptr<std::optional<AgentMessage>> held) {
    if (!*held) co_return;
    AgentMessage m = std::move(**held);
    // Moving from the value leaves the optional engaged, so it is emptied by hand before the wait;
    // otherwise a later call would deliver the moved-from message.
    held->reset();
    auto sent = co_await to_driver.async_send(std::move(m));
    if (!sent) {
        // A failed send gives the message back in its error. A request still holds its responder
        // and can be answered; a notification is dropped.
        if (auto* r = std::get_if<msg::Request>(&sent.error().value))
            r->responder.respond_error(rpc::RpcError::of(rpc::code::kInternalError));
    }
}

}  // namespace

rpc::Handlers client_handlers(rt::Sender<AgentMessage> to_driver) {
    // A message that found the driver's queue full waits here; the peer's reader awaits
    // `wait_room` before it reads on, so at most one waits and the agent is held back meanwhile.
    auto held = std::make_shared<std::optional<AgentMessage>>();
    rpc::Handlers h;
    auto refuse = [](AgentMessage& m) {
        // The driver has ended: the agent still gets an answer.
        if (auto* r = std::get_if<msg::Request>(&m))
            r->responder.respond_error(rpc::RpcError::of(rpc::code::kInternalError));
    };
    auto pass_on = [to_driver, held, refuse](AgentMessage m) {
        auto sent = to_driver.try_send(std::move(m));
        if (sent) return;
        // Only a full queue is worth waiting for; any other send error means the message cannot be
        // delivered, so a request is answered at once.
        if (sent.error().kind == rt::SendErrorKind::full)
            held->emplace(std::move(sent.error().value));
        else
            refuse(sent.error().value);
    };
    h.on_request = [pass_on](std::string method, rpc::Json params, rpc::Responder responder) {
        if (method != "session/request_permission" && method != "_kiro/userInput") {
            responder.respond_error(
                rpc::RpcError::of(rpc::code::kMethodNotFound, rpc::Json(rpc::clip_text(method))));
            return;
        }
        pass_on(msg::Request{std::move(method), std::move(params), std::move(responder)});
    };
    // Taken as the call's own values: GCC 12 misreads a by-value copy of them as unset.
    h.on_notification = [pass_on](std::string&& method, rpc::Json&& params) {
        if (method == "$/cancel_request") return;
        pass_on(msg::Notification{std::move(method), std::move(params)});
    };
    h.wait_room = [to_driver, held] { return deliver_held(to_driver, held); };
    return h;
}

namespace session {

// Failure to send and failure to get an answer both arrive as a `Response` carrying `tag`, so the
// driver handles them where it handles real answers.
void send_request(SessionLink& link, PendingReply tag, std::string method, rpc::Json params) {
    auto waiter = link.peer
                      ? link.peer->request(method, std::move(params))
                      : std::expected<rpc::Waiter, rpc::PeerError>(std::unexpected(rpc::PeerError::Closed));
    // The lambda captures nothing on purpose: its closure dies when this function returns, while
    // the coroutine keeps its parameters in its own frame.
    auto task = [](rpc::Waiter waiter, std::string method, PendingReply tag,
                   rt::Sender<Response> responses) -> boost::asio::awaitable<void> {
        auto got = co_await waiter.async_recv();
        rpc::Outcome outcome =
            got ? std::move(*got)
                : rpc::Outcome(std::unexpected(rpc::RpcError::of(
                      rpc::code::kInternalError, rpc::Json(fmt::format("response to `{}` never received: {}",
                                                                       method, rt::to_text(got.error()))))));
        (void)responses.try_send(Response{std::move(tag), std::move(outcome)});
    };
    if (!waiter) {
        // Nothing was written: the answer can never come.
        (void)link.responses.try_send(Response{
            std::move(tag),
            std::unexpected(rpc::RpcError::of(
                rpc::code::kInternalError, rpc::Json(fmt::format("response to `{}` never received: {}",
                                                                 method, rpc::to_text(waiter.error())))))});
        return;
    }
    // Detached, so the caller goes on at once and answers may arrive in another order than the
    // requests; `tag` tells them apart.
    boost::asio::co_spawn(link.executor,
                          task(std::move(*waiter), std::move(method), std::move(tag), link.responses),
                          boost::asio::detached);
}

// A notification has no answer to carry an error, so a failure is only logged.
void send_notification(SessionLink& link, std::string method, rpc::Json params) {
    auto sent = link.peer ? link.peer->notify(method, std::move(params))
                          : std::expected<void, rpc::PeerError>(std::unexpected(rpc::PeerError::Closed));
    if (!sent)
        session_log().warn("notification failed", kv("e", rpc::to_text(sent.error())), kv("method", method));
}

void publish_status(SessionLink& link, RunnerStatus status) {
    if (link.status) link.status->send(std::move(status));
}

std::pair<std::int32_t, std::string> error_code_and_message(const rpc::RpcError& e) {
    return {static_cast<std::int32_t>(e.code), e.message};
}

}  // namespace session

}  // namespace mrm::agents::acp
