#include "acp/out.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "mrm/log/log.hpp"

namespace mrm::agents::acp::out {

namespace {
const log::Logger lg("mrm_agents::acp::out");
}  // namespace

namespace {

// Appends `event` to `pending` when both belong to the same stream of text.
bool merge_into(AgentEvent& pending, AgentEvent& event) {
    if (auto* a = std::get_if<ev::AssistantDelta>(&event)) {
        auto* p = std::get_if<ev::AssistantDelta>(&pending);
        if (p == nullptr || p->turn != a->turn || p->message_id != a->message_id) return false;
        p->text += a->text;
        return true;
    }
    if (auto* t = std::get_if<ev::ThoughtDelta>(&event)) {
        auto* p = std::get_if<ev::ThoughtDelta>(&pending);
        if (p == nullptr || p->turn != t->turn) return false;
        p->text += t->text;
        return true;
    }
    return false;
}

bool is_delta(const AgentEvent& e) {
    return std::holds_alternative<ev::AssistantDelta>(e) || std::holds_alternative<ev::ThoughtDelta>(e);
}

}  // namespace

boost::asio::awaitable<void> EventSink::emit(AgentEvent event) {
    if (window_.count() == 0) {
        co_await send(std::move(event));
        co_return;
    }
    if (is_delta(event)) {
        if (pending_ && merge_into(*pending_, event)) co_return;
        co_await flush();
        pending_ = std::move(event);
        deadline_ = clock_->now() + window_;
        co_return;
    }
    co_await flush();
    co_await send(std::move(event));
}

boost::asio::awaitable<void> EventSink::emit_all(std::vector<AgentEvent> events) {
    for (auto& e : events) co_await emit(std::move(e));
}

boost::asio::awaitable<void> EventSink::flush() {
    if (!pending_) co_return;
    AgentEvent e = std::move(*pending_);
    pending_.reset();
    co_await send(std::move(e));
}

namespace {
struct Handoff {
    std::atomic<bool> done{false};
    std::atomic<bool> refused{false};
};

// Waits for room on its own, so the sink can stop waiting while the event stays queued in order.
boost::asio::awaitable<void> hand_over(rt::Sender<AgentEvent> sender, AgentEvent event,
                                       std::shared_ptr<Handoff> h, std::shared_ptr<SendGate> gate) {
    auto sent = co_await sender.async_send(std::move(event));
    if (!sent) h->refused.store(true);
    h->done.store(true);
    gate->bell().ring();
}
}  // namespace

boost::asio::awaitable<void> EventSink::send(AgentEvent event) {
    if (!sender_) co_return;
    auto first = sender_->try_send(std::move(event));
    if (first) co_return;
    if (first.error().kind == rt::SendErrorKind::closed) {
        sender_.reset();  // the consumer is gone: stop trying
        co_return;
    }
    if (gate_->is_open()) {
        if (dropped_++ == 0)
            lg.warn("the event consumer reads nothing while the connection closes; dropping events");
        co_return;
    }
    // A waiting send queues behind the full channel and keeps its place; later sends cannot
    // overtake it, as a full channel admits waiting senders first.
    auto handoff = std::make_shared<Handoff>();
    auto ex = co_await boost::asio::this_coro::executor;
    boost::asio::co_spawn(ex, hand_over(*sender_, std::move(first.error().value), handoff, gate_),
                          boost::asio::detached);
    while (!handoff->done.load() && !gate_->is_open()) co_await gate_->bell().wait();
    if (handoff->refused.load()) sender_.reset();
}

boost::asio::awaitable<void> EventSink::set_sender(std::optional<rt::Sender<AgentEvent>> sender) {
    co_await flush();
    sender_ = std::move(sender);
}

std::optional<rt::SteadyTime> EventSink::deadline() const {
    if (!pending_) return std::nullopt;
    return deadline_;
}

}  // namespace mrm::agents::acp::out
