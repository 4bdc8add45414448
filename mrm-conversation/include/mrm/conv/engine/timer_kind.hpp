#pragma once
// The engine's timer kinds. The engine keeps at most one due time per kind;
// a tick runs the due kinds in ascending order, so the numbers are an order.
#include <cstdint>

namespace mrm::conv::engine {

enum class TimerKind : std::uint32_t {
    SlowAnswer = 0,
    QuietAgent = 1,
    CancelWatchdog = 2,
    BargePauseCheck = 3,  // 3, 4 and 5 belong to the barge-in detector
    BargeGiveUp = 4,
    BargeQuietTail = 5,
    Permission = 6,
    CommandConfirm = 8,
    PendingQuestion = 9,
    Nudge = 10,
    SpeechQueue = 12,
};

constexpr std::uint32_t timer_number(TimerKind k) noexcept {
    return static_cast<std::uint32_t>(k);
}

}  // namespace mrm::conv::engine
