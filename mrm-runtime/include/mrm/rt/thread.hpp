#pragma once
// Named OS threads (names are cut to the 15 bytes Linux keeps).
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "mrm/rt/error.hpp"

namespace mrm::rt {

inline constexpr std::string_view kRuntimeThreadName = "mrm-rt";

void set_current_thread_name(std::string_view name);
// The calling thread's name as the OS keeps it.
std::string current_thread_name();

// Starts a thread that names itself before running `fn`.
template <class F>
std::jthread spawn_thread(std::string name, F&& fn) {
    return std::jthread([name = std::move(name), fn = std::forward<F>(fn)]() mutable {
        set_current_thread_name(name);
        std::move(fn)();
    });
}

// Runs `fn` on a new named thread with the given stack size and waits for it.
std::expected<void, RtError> run_on_thread(std::string_view name, std::size_t stack_bytes,
                                           std::move_only_function<void()> fn);

}  // namespace mrm::rt
