// Between the conversation's display updates and the hub: transcript patches
// and work-step updates reach the hub at most once per 50 ms per item or
// step, merged so that nothing is lost; events whose position matters first
// flush everything held back.
#pragma once

#include <mrm/desktop/hub.hpp>
#include <mrm/desktop/projector.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/rt/runtime.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace mrm::desktop::projector {

using types::ui::TranscriptPatch;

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

}  // namespace mrm::desktop::projector
