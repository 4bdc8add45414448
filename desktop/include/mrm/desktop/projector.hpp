// Between the conversation's display updates and the hub: transcript patches
// and work-step updates reach the hub at most once per 50 ms per item or
// step, merged so that nothing is lost; events whose position matters first
// flush everything held back.
#pragma once

#include <mrm/desktop/hub.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/rt/runtime.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace mrm::desktop::projector {

using types::ui::TranscriptPatch;

inline constexpr std::size_t kChannelCapacity = 1024;

struct Timings {
    // At most one event per transcript item or work step in this window.
    std::uint64_t throttle_ms = 50;
    // A key quiet this long after its last emission is forgotten.
    std::uint64_t forget_ms = 5000;
};

// An agent patch with both markdown and markdownAppend becomes one markdown;
// any other patch is returned unchanged.
TranscriptPatch fold_append(TranscriptPatch patch);

// One patch equal to applying `held` and then `newer` (both folded, one kind).
TranscriptPatch merge(TranscriptPatch const& held, TranscriptPatch const& newer);

// The throttle and merge rules as a plain value; times are milliseconds since
// the projector started. Each call returns the events to publish now, in order.
class Coalescer {
  public:
    explicit Coalescer(Timings t = {}) : t_(t) {}

    std::vector<UiEvent> coalesce(UiEvent event, std::uint64_t now);
    // Emits what is held once its window has passed; forgets quiet keys.
    std::vector<UiEvent> sweep(std::uint64_t now);
    // Emits everything held, in the order it became held.
    std::vector<UiEvent> flush_all(std::uint64_t now);
    // When the next sweep is due; none while nothing is held.
    [[nodiscard]] std::optional<std::uint64_t> deadline() const;
    [[nodiscard]] std::size_t keys() const { return entries_.size(); }

  private:
    // (0, item id, "") for a patch, (1, work id, step id) for a step.
    using Key = std::tuple<int, std::string, std::string>;
    struct Entry {
        std::optional<std::uint64_t> last_emit_ms;
        std::optional<UiEvent> pending;
        std::uint64_t order = 0;
    };
    std::vector<UiEvent> keyed(Key key, UiEvent event, std::uint64_t now);
    static std::vector<UiEvent> in_order(std::vector<std::pair<std::uint64_t, UiEvent>> out);

    Timings t_;
    std::uint64_t counter_ = 0;
    std::map<Key, Entry> entries_;
};

// The task: takes events from the channel, publishes the coalesced ones, and
// once every sender is gone publishes what it still holds and ends. The clock
// must outlive the task (the runtime's own, or a test's).
rt::Task<void> run(rt::Receiver<UiEvent> rx, std::shared_ptr<Hub> hub, rt::Clock& clock, Timings t = {});

// Captions and reactions only: a newer one replaces them soon anyway.
bool droppable(UiEvent const& event) noexcept;

// The senders' end of the projector channel. What the user must see waits for
// room; only droppable kinds are dropped when the channel is full, counted
// and logged at debug level.
class UiSender {
  public:
    UiSender() = default;
    explicit UiSender(rt::Sender<UiEvent> tx)
        : tx_(std::move(tx)), dropped_(std::make_shared<std::atomic<std::uint64_t>>(0)) {}

    // False when the projector has stopped or a droppable event was dropped.
    rt::Task<bool> send(UiEvent event) const;
    [[nodiscard]] std::uint64_t dropped() const { return dropped_ ? dropped_->load() : 0; }
    [[nodiscard]] bool valid() const { return tx_.valid(); }

  private:
    rt::Sender<UiEvent> tx_;
    std::shared_ptr<std::atomic<std::uint64_t>> dropped_;
};

// The channel of capacity 1024 with its sender wrapped.
std::pair<UiSender, rt::Receiver<UiEvent>> channel(std::size_t capacity = kChannelCapacity);

}  // namespace mrm::desktop::projector
