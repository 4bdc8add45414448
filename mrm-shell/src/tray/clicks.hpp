// Tray hosts report every left click on the icon as one Activate call and have no double click;
// two clicks within the desktop's double-click time make one, as they do on the other systems.
#pragma once

#include <chrono>
#include <optional>

namespace mrm::shell::tray {

class ClickCounter {
  public:
    using Clock = std::chrono::steady_clock;

    // True when this click completes a double click; the click after it starts afresh.
    bool click(Clock::time_point at, std::chrono::milliseconds window) noexcept {
        if (last_ && at >= *last_ && at - *last_ <= window) {
            last_.reset();
            return true;
        }
        last_ = at;
        return false;
    }

  private:
    std::optional<Clock::time_point> last_;
};

}  // namespace mrm::shell::tray
