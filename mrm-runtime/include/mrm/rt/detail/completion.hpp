#pragma once
// Turns an Asio completion handler into a plain callable that may be invoked from any thread:
// the handler itself always runs on its associated executor (an actor's strand, say), never inline.
//
// A handler parked in one of our waiter lists is registered with its execution context, so that
// when the context shuts down (the runtime goes away with tasks still waiting) the handler is
// destroyed like Asio's own pending operations. Without that, a task waiting on a channel it
// also holds would keep itself alive forever.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace mrm::rt::detail {

struct ParkedBase {
    virtual ~ParkedBase() = default;
    virtual void abandon() = 0;  // destroys the handler without running it
};

class ParkedHandlers final : public boost::asio::execution_context::service {
  public:
    static boost::asio::execution_context::id id;
    explicit ParkedHandlers(boost::asio::execution_context& ctx) : service(ctx) {}

    // False once the context has shut down.
    bool add(const std::shared_ptr<ParkedBase>& p);
    void remove(const std::shared_ptr<ParkedBase>& p);

  private:
    void shutdown() override;
    std::mutex mu_;
    std::unordered_set<std::shared_ptr<ParkedBase>> parked_;
    bool down_ = false;
};

template <class Handler, class Executor>
struct Parked final : ParkedBase, std::enable_shared_from_this<Parked<Handler, Executor>> {
    Parked(Handler&& h, Executor e, ParkedHandlers* r)
        : handler(std::move(h)), ex(std::move(e)), registry(r) {}

    std::optional<Handler> take() {
        std::optional<Handler> out;
        ParkedHandlers* reg = nullptr;
        {
            std::lock_guard lock(mu);
            if (handler) {
                out.emplace(std::move(*handler));
                handler.reset();
                reg = std::exchange(registry, nullptr);
            }
        }
        if (reg) reg->remove(this->shared_from_this());
        return out;
    }
    void abandon() override {
        std::optional<Handler> gone;  // destroyed after the lock is released
        std::lock_guard lock(mu);
        if (handler) {
            gone.emplace(std::move(*handler));
            handler.reset();
        }
        registry = nullptr;
    }

    std::mutex mu;
    std::optional<Handler> handler;
    Executor ex;
    ParkedHandlers* registry;
};

template <class R, class Handler>
std::move_only_function<void(R)> posting(Handler&& handler) {
    using H = std::decay_t<Handler>;
    auto ex = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                  boost::asio::execution::outstanding_work.tracked);
    auto& ctx = boost::asio::query(ex, boost::asio::execution::context);
    auto* registry = &boost::asio::use_service<ParkedHandlers>(ctx);
    auto parked = std::make_shared<Parked<H, decltype(ex)>>(std::forward<Handler>(handler), ex, registry);
    if (!registry->add(parked)) {
        std::lock_guard lock(parked->mu);
        parked->registry = nullptr;
    }
    return [parked = std::move(parked)](R result) mutable {
        auto h = parked->take();
        if (!h) return;  // abandoned at shutdown
        boost::asio::post(
            parked->ex, [h = std::move(*h), r = std::move(result)]() mutable { std::move(h)(std::move(r)); });
    };
}

}  // namespace mrm::rt::detail
