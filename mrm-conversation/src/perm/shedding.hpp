#pragma once
// Which waiting utterance an overfull speech queue drops first.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

namespace mrm::conv::speak {

// The two keys that decide: the first-speech flag (set on permission
// questions and reminders) and the utterance kind (Progress 0, Reply 1,
// Urgent 2). Smaller is weaker; position breaks ties, earlier first.
struct ShedKey {
    bool first = false;
    std::uint8_t kind = 0;
};

constexpr bool weaker(ShedKey a, ShedKey b) {
    if (a.first != b.first) return !a.first;
    return a.kind < b.kind;
}

// Position of the weakest waiting utterance in queue order; nullopt when none
// waits. `key` maps a pending record to its ShedKey.
template <class Range, class KeyFn>
std::optional<std::size_t> weakest_pending(const Range& waiting, KeyFn&& key) {
    std::optional<std::size_t> best;
    ShedKey best_key{};
    std::size_t i = 0;
    for (const auto& item : waiting) {
        const ShedKey k = key(item);
        if (!best || weaker(k, best_key)) {
            best = i;
            best_key = k;
        }
        ++i;
    }
    return best;
}

}  // namespace mrm::conv::speak
