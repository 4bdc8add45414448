#pragma once
// Time source of every timed behaviour. Production code uses the runtime's SystemClock; tests
// hand a ManualClock to the code under test and advance it, so timed behaviour runs in
// milliseconds. Code that waits must take a Clock& rather than reading std::chrono clocks.
#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

namespace mrm::rt {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
using Duration = SteadyClock::duration;

namespace detail {
struct TimerEntry;
}

// A scheduled callback; cancel() makes sure it will not run (unless it is running already).
class TimerHandle {
  public:
    TimerHandle() = default;
    explicit TimerHandle(std::shared_ptr<detail::TimerEntry> e) : entry_(std::move(e)) {}
    void cancel();
    [[nodiscard]] bool valid() const { return entry_ != nullptr; }

  private:
    std::shared_ptr<detail::TimerEntry> entry_;
};

class Clock {
  public:
    virtual ~Clock() = default;
    [[nodiscard]] virtual SteadyTime now() const = 0;
    [[nodiscard]] virtual WallTime wall_now() const = 0;
    // Runs `fire` once, on some thread, when now() has reached `deadline`. `fire` must be short
    // and must not block (typically it posts to an executor).
    virtual TimerHandle schedule(SteadyTime deadline, std::move_only_function<void()> fire) = 0;
};

// The real clocks; timers run on the given executor.
class SystemClock final : public Clock {
  public:
    explicit SystemClock(boost::asio::any_io_executor ex);
    ~SystemClock() override;
    [[nodiscard]] SteadyTime now() const override { return SteadyClock::now(); }
    [[nodiscard]] WallTime wall_now() const override { return WallClock::now(); }
    TimerHandle schedule(SteadyTime deadline, std::move_only_function<void()> fire) override;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// A clock that moves only when told. Due timers fire inside advance()/set(), in deadline order.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(SteadyTime start = SteadyTime(std::chrono::hours(1)),
                         WallTime wall_start = WallTime(std::chrono::seconds(1'700'000'000)));
    ~ManualClock() override;
    [[nodiscard]] SteadyTime now() const override;
    [[nodiscard]] WallTime wall_now() const override;
    TimerHandle schedule(SteadyTime deadline, std::move_only_function<void()> fire) override;

    // Moves both clocks forward by `d`, firing every timer that falls due, earliest first.
    void advance(Duration d);
    // Sets the wall clock alone (steady time is unaffected).
    void set_wall(WallTime t);
    // Number of timers scheduled and not yet fired or cancelled.
    [[nodiscard]] std::size_t pending() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace mrm::rt
