#include "mrm/agents/acp/client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <fmt/format.h>

#include "mrm/log/log.hpp"

namespace mrm::agents::acp {

using log::kv;

namespace {
const log::Logger& session_log() {
    static const log::Logger l("mrm_agents::acp::session");
    return l;
}
}  // namespace

rpc::Handlers client_handlers(rt::Sender<AgentMessage> to_driver) {
    rpc::Handlers h;
    h.on_request = [to_driver](std::string method, rpc::Json params, rpc::Responder responder) {
        if (method != "session/request_permission" && method != "_kiro/userInput") {
            responder.respond_error(rpc::RpcError::of(rpc::code::kMethodNotFound, rpc::Json(method)));
            return;
        }
        auto sent = to_driver.try_send(msg::Request{std::move(method), std::move(params), std::move(responder)});
        if (!sent) {
            // The driver has ended: the agent still gets an answer.
            std::get<msg::Request>(sent.error().value).responder.respond_error(rpc::RpcError::of(rpc::code::kInternalError));
        }
    };
    h.on_notification = [to_driver](std::string method, rpc::Json params) {
        if (method == "$/cancel_request") return;
        (void)to_driver.try_send(msg::Notification{std::move(method), std::move(params)});
    };
    return h;
}

namespace session {

void send_request(SessionLink& link, PendingReply tag, std::string method, rpc::Json params) {
    auto waiter = link.peer ? link.peer->request(method, std::move(params))
                            : std::expected<rpc::Waiter, rpc::PeerError>(std::unexpected(rpc::PeerError::Closed));
    auto task = [](rpc::Waiter waiter, std::string method, PendingReply tag,
                   rt::Sender<Response> responses) -> boost::asio::awaitable<void> {
        auto got = co_await waiter.async_recv();
        rpc::Outcome outcome = got ? std::move(*got)
                                   : rpc::Outcome(std::unexpected(rpc::RpcError::of(
                                         rpc::code::kInternalError,
                                         rpc::Json(fmt::format("response to `{}` never received: {}", method,
                                                               rt::to_text(got.error()))))));
        (void)responses.try_send(Response{std::move(tag), std::move(outcome)});
    };
    if (!waiter) {
        // Nothing was written: the answer can never come.
        (void)link.responses.try_send(Response{
            std::move(tag), std::unexpected(rpc::RpcError::of(
                                rpc::code::kInternalError,
                                rpc::Json(fmt::format("response to `{}` never received: {}", method,
                                                      rpc::to_text(waiter.error())))))});
        return;
    }
    boost::asio::co_spawn(link.executor, task(std::move(*waiter), std::move(method), std::move(tag), link.responses),
                          boost::asio::detached);
}

void send_notification(SessionLink& link, std::string method, rpc::Json params) {
    auto sent = link.peer ? link.peer->notify(method, std::move(params))
                          : std::expected<void, rpc::PeerError>(std::unexpected(rpc::PeerError::Closed));
    if (!sent) session_log().warn("notification failed", kv("e", rpc::to_text(sent.error())), kv("method", method));
}

void publish_status(SessionLink& link, RunnerStatus status) {
    if (link.status) link.status->send(std::move(status));
}

std::pair<std::int32_t, std::string> error_code_and_message(const rpc::RpcError& e) {
    return {static_cast<std::int32_t>(e.code), e.message};
}

}  // namespace session

}  // namespace mrm::agents::acp
