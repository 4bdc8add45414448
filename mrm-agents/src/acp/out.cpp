#include "mrm/agents/acp/out.hpp"

namespace mrm::agents::acp::out {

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

boost::asio::awaitable<void> EventSink::send(AgentEvent event) {
    if (!sender_) co_return;
    auto sent = co_await sender_->async_send(std::move(event));
    if (!sent) sender_.reset();  // the consumer is gone: stop trying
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
