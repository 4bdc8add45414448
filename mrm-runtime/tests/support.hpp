#pragma once
// Helpers to drive coroutines from a test's main thread.
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "mrm/rt/runtime.hpp"

namespace mrm::rt::testing {

// Runs `task` on `ex` and waits for its result.
template <class T>
T run(Executor ex, Task<T> task) {
    return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future).get();
}

// Starts `task` on `ex`; the future becomes ready when it ends.
template <class T>
std::future<T> start(Executor ex, Task<T> task) {
    return boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future);
}

template <class T>
bool ready(const std::future<T>& f, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    return f.wait_for(wait) == std::future_status::ready;
}

// Generous bound for "this must happen": never an assertion on timing, only a hang guard.
inline constexpr auto kEventually = std::chrono::seconds(20);

// Polls `pred` until true or the hang guard expires.
template <class P>
bool eventually(P pred) {
    const auto until = std::chrono::steady_clock::now() + kEventually;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

inline long env_number(const char* name, long fallback) {
    const char* v = std::getenv(name);
    if (!v || !*v) return fallback;
    return std::strtol(v, nullptr, 10);
}

}  // namespace mrm::rt::testing
