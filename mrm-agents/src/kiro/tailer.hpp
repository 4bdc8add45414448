#pragma once
// Follows one session's messages.jsonl while Kiro appends to it: a task that reads on a timer and
// on file-system change notices, and hands each batch of newly completed records to its owner.
// It never writes to the store. Dropping the handle stops the task.
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "mrm/agents/kiro/tail_options.hpp"
#include "mrm/agents/kiro/tail_read.hpp"
#include "mrm/rt/channel.hpp"
#include "mrm/rt/clock.hpp"
#include "mrm/rt/doorbell.hpp"
#include "mrm/rt/runtime.hpp"

namespace mrm::agents::kiro {

using TailBatch = std::vector<TailedRecord>;  // never empty, in file order
inline constexpr std::size_t kTailBatches = 256;

class TailHandle {
  public:
    struct Stop {
        std::atomic<bool> stop{false};
        rt::Doorbell bell;
    };
    TailHandle(fs::path path, rt::Receiver<TailBatch> batches, std::shared_ptr<Stop> stop)
        : path_(std::move(path)), batches_(std::move(batches)), stop_(std::move(stop)) {}
    TailHandle(TailHandle&&) noexcept = default;
    TailHandle& operator=(TailHandle&&) noexcept = default;
    ~TailHandle();

    const fs::path& path() const { return path_; }
    rt::Receiver<TailBatch>& batches() { return batches_; }

  private:
    fs::path path_;
    rt::Receiver<TailBatch> batches_;
    std::shared_ptr<Stop> stop_;
};

/// Starts at the file's current end (or 0 with `from_start`, or when the file does not exist yet).
TailHandle spawn_tailer(const rt::Runtime& rt, rt::Clock& clock, fs::path path, TailOptions options);

}  // namespace mrm::agents::kiro
