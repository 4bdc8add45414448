/*
 * Moves queued log lines to a sink on a background thread. push() appends under mu_ or counts a
 * drop; run() takes the whole queue as one batch and releases mu_ before calling the sink, so a
 * slow sink does not block the pushing threads. After stop() has set stopping_, push() refuses
 * lines and run() leaves once the queue is empty and the drops are reported.
 */
#include "log/writer.hpp"

#include <fmt/format.h>

#include "mrm/rt/thread.hpp"

namespace mrm::log {

LineWriter::LineWriter(std::size_t capacity, Sink sink)
    : capacity_(capacity == 0 ? 1 : capacity), sink_(std::move(sink)) {
    // run() needs mu_ before it touches the queue, so it cannot reach the sink until thread_id_ is
    // set.
    std::lock_guard lock(mu_);
    thread_ = std::thread([this] { run(); });
    thread_id_ = thread_.get_id();
}

LineWriter::~LineWriter() {
    stop(std::chrono::milliseconds(1000));
    if (thread_.joinable()) thread_.detach();
}

bool LineWriter::push(Line line) {
    std::lock_guard lock(mu_);
    if (stopping_ || queue_.size() >= capacity_) {
        ++dropped_total_;
        ++dropped_unreported_;
        return false;
    }
    const bool was_empty = queue_.empty();
    queue_.push_back(std::move(line));
    // The writer sleeps only on an empty queue, so lines added behind another need no wake-up.
    if (was_empty) wake_.notify_one();
    return true;
}

std::uint64_t LineWriter::dropped() const {
    std::lock_guard lock(mu_);
    return dropped_total_;
}

void LineWriter::run() {
    rt::set_current_thread_name("mrm-log");
    std::vector<Line> batch;
    std::unique_lock lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty() && dropped_unreported_ == 0) {
            if (stopping_) break;
            continue;
        }
        batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(queue_.end()));
        queue_.clear();
        const auto lost = std::exchange(dropped_unreported_, 0);
        lock.unlock();
        if (lost > 0) {
            const auto t = batch.empty() ? std::chrono::system_clock::now() : batch.front().time;
            // The report goes ahead of the batch and borrows the time of its first line, so it is
            // not dated later than the line after it.
            batch.insert(batch.begin(),
                         Line{t, format_line(t, Level::warn, "mrm-log", "mrm_runtime::log",
                                             fmt::format("log lines dropped count={}", lost))});
        }
        sink_(batch);
        batch.clear();
        lock.lock();
    }
    finished_ = true;
    finished_cv_.notify_all();
}

bool LineWriter::stop(std::chrono::milliseconds drain) {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) return true;
    stopping_ = true;
    wake_.notify_one();
    // A call from inside the sink would wait here for the very thread it runs on.
    if (on_writer_thread()) return false;
    const bool done = finished_cv_.wait_for(lock, drain, [&] { return finished_; });
    lock.unlock();
    if (done) {
        thread_.join();
        return true;
    }
    return false;
}

}  // namespace mrm::log
