#pragma once
// Helpers for an actor's wait loop (see docs/runtime.md): take from every source with
// non-blocking takes, in a fixed order or a freshly shuffled one, then wait on the doorbell
// with the earliest deadline.
#include <algorithm>
#include <array>
#include <cstddef>
#include <numeric>
#include <optional>
#include <random>

#include "mrm/rt/clock.hpp"

namespace mrm::rt {

// A fresh random order of N sources, for loops in which no source has priority.
template <std::size_t N>
std::array<std::size_t, N> shuffled_order() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    std::array<std::size_t, N> order;
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::shuffle(order.begin(), order.end(), rng);
    return order;
}

// The earliest of some optional deadlines (none: wait without a deadline).
inline std::optional<SteadyTime> earliest(std::initializer_list<std::optional<SteadyTime>> ds) {
    std::optional<SteadyTime> best;
    for (const auto& d : ds)
        if (d && (!best || *d < *best)) best = d;
    return best;
}

}  // namespace mrm::rt
