// The way to the projector, which stands between the conversation's display updates and the
// hub (src/projector/coalescer.hpp): the channel its senders write to.
#pragma once

#include <mrm/desktop/hub.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/runtime.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace mrm::desktop::projector {

inline constexpr std::size_t kChannelCapacity = 1024;

// Captions and reactions only: a newer one replaces them soon anyway. A caption taken back
// (no text) is not: nothing later clears the withdrawn line.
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
