#pragma once
// The process's asynchronous runtime: one io_context run by worker threads named "mrm-rt",
// a blocking pool (also "mrm-rt" threads) for work that must not stall the workers, strands for
// actors, detached tasks, and the real clock.
#include <chrono>
#include <concepts>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mrm/rt/clock.hpp"
#include "mrm/rt/detail/completion.hpp"
#include "mrm/rt/error.hpp"

namespace mrm::rt {

using Executor = boost::asio::any_io_executor;
template <class T>
using Task = boost::asio::awaitable<T>;

struct RuntimeOptions {
    unsigned workers = 4;
    std::string thread_name = "mrm-rt";
    unsigned max_blocking_threads = 64;
    // An idle blocking thread ends after this long.
    std::chrono::milliseconds blocking_keep_alive{10'000};
};

class Runtime {
  public:
    explicit Runtime(RuntimeOptions opts = {});
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The io_context's executor (no ordering between handlers).
    Executor executor() const;
    // A fresh strand: handlers posted to it never run concurrently. One per actor.
    Executor make_strand() const;
    // The real clock, with timers on this runtime.
    Clock& clock() const;

    // Runs `fn` on a blocking-pool thread. Exceptions escaping `fn` are defects (panic).
    void post_blocking(std::move_only_function<void()> fn) const;

    // True on one of this runtime's worker or blocking threads.
    [[nodiscard]] bool in_runtime_thread() const;

    // Stops the workers and waits for them; tasks still suspended are abandoned. Idempotent.
    // Never call it from a runtime thread.
    void shutdown();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The process-wide runtime, installed once.
std::expected<Runtime*, RtError> install(RuntimeOptions opts = {});
// The installed runtime, or nullptr.
Runtime* current();

namespace detail {
// A task or blocking job let an exception escape: a defect, logged as a panic (never returns).
[[noreturn]] void task_escaped(std::exception_ptr e);
inline auto detached_handler() {
    return [](std::exception_ptr e) {
        if (e) task_escaped(e);
    };
}
}  // namespace detail

// Starts a detached task on `ex` (use a strand for an actor).
inline void spawn(Executor ex, Task<void> task) {
    boost::asio::co_spawn(std::move(ex), std::move(task), detail::detached_handler());
}

// Starts `fn()` as a detached task; `fn` (a lambda with its captures, say) is moved into the
// task and lives until it ends, so the captures stay valid across suspensions.
template <class F>
requires std::invocable<F&> && std::same_as<std::invoke_result_t<F&>, Task<void>>
void spawn(Executor ex, F fn) {
    boost::asio::co_spawn(
        ex, [](F f) -> Task<void> { co_await f(); }(std::move(fn)), detail::detached_handler());
}

// Runs `fn` on the blocking pool and resumes the awaiting task on its own executor with the
// result. `fn` reports failures as values; an exception escaping it is a defect (panic).
template <class F>
auto blocking(const Runtime& rt, F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
        // A named initiation: GCC 12 destroys lambda temporaries inside co_await twice.
        auto initiation = [&rt, fn = std::move(fn)](auto handler) mutable {
            auto done = detail::posting<bool>(std::move(handler));
            rt.post_blocking([fn = std::move(fn), done = std::move(done)]() mutable {
                fn();
                done(true);
            });
        };
        co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(bool)>(
            std::move(initiation), boost::asio::use_awaitable);
    } else {
        // A named initiation: GCC 12 destroys lambda temporaries inside co_await twice.
        auto initiation = [&rt, fn = std::move(fn)](auto handler) mutable {
            auto done = detail::posting<R>(std::move(handler));
            rt.post_blocking([fn = std::move(fn), done = std::move(done)]() mutable { done(fn()); });
        };
        co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(R)>(
            std::move(initiation), boost::asio::use_awaitable);
    }
}

}  // namespace mrm::rt
