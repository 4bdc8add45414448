#pragma once
// The lossy background writer: lines are formatted on the emitting thread and queued; one
// thread ("mrm-log") hands them to the sink. A full queue drops the line at once; the count of
// dropped lines is reported in the log as soon as there is room again.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/line.hpp"

namespace mrm::log {

struct Line {
    WallTime time;
    std::string text;  // without the trailing newline
};

class LineWriter {
  public:
    using Sink = std::function<void(std::vector<Line>&)>;
    LineWriter(std::size_t capacity, Sink sink);
    ~LineWriter();

    // Never waits; false when the line was dropped (queue full or writer stopped).
    bool push(Line line);

    // Writes what is queued and stops the thread, waiting at most `drain` for it. False when the
    // writer did not finish in time (it is then left to finish on its own).
    bool stop(std::chrono::milliseconds drain);

    [[nodiscard]] std::uint64_t dropped() const;
    [[nodiscard]] bool on_writer_thread() const { return std::this_thread::get_id() == thread_id_; }

  private:
    void run();

    const std::size_t capacity_;
    Sink sink_;
    mutable std::mutex mu_;
    std::condition_variable wake_, finished_cv_;
    std::deque<Line> queue_;
    std::uint64_t dropped_total_ = 0;
    std::uint64_t dropped_unreported_ = 0;
    bool stopping_ = false;
    bool finished_ = false;
    std::thread thread_;
    std::thread::id thread_id_;
};

}  // namespace mrm::log
