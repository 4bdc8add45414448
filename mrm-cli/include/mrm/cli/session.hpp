// The wrapped session: the agent in a pseudo-terminal sized like ours, the user's keys passed in
// (and watched for an unsent draft), its output passed out (without the win32-input-mode request,
// never cutting a character) and watched for the approval prompt; one event loop owns the state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "mrm/cli/console.hpp"
#include "mrm/cli/draft.hpp"
#include "mrm/cli/kiro.hpp"
#include "mrm/cli/pty.hpp"
#include "mrm/cli/screen.hpp"

namespace mrm::cli {

// An unbounded queue between threads; `close` ends it for the receiver after what is queued.
template <class T>
class Queue {
  public:
    bool push(T v) {
        std::lock_guard lock(mu_);
        if (closed_) return false;
        q_.push_back(std::move(v));
        cv_.notify_one();
        return true;
    }
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    // Closed, with nothing left to take.
    bool finished() {
        std::lock_guard lock(mu_);
        return closed_ && q_.empty();
    }
    // The next item, or none after `within` (or at the end).
    std::optional<T> pop_for(std::chrono::milliseconds within) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, within, [&] { return !q_.empty() || closed_; });
        if (q_.empty()) return std::nullopt;
        T v = std::move(q_.front());
        q_.pop_front();
        return v;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> q_;
    bool closed_ = false;
};

using SizeQuery = std::function<std::optional<std::pair<std::uint16_t, std::uint16_t>>()>;

// The companion's own one-line notices in the user's terminal, in the banner's style
// ("murmel ▸ …"), put between the agent's writes by the thread that writes them.
class Notices {
  public:
    void post(std::string text);
    // The bytes of every waiting notice, each on a line of its own, also fed to `model` (the user's
    // screen holds them as well); nothing while the agent's output stands inside a sequence or a
    // character, unless `force` (the agent's output has ended).
    std::string take(screen::ScreenModel& model, bool force = false);

  private:
    std::mutex mu_;
    std::deque<std::string> waiting_;
};

// Runs the agent in a pseudo-terminal until it exits: the terminal passed through both ways, the
// facts murmel needs (ready, turn, draft, approval prompt, terminal-interface process) reported
// over the pipe client when the configuration has one, murmel's prompts and keys carried out and
// answered. Returns the agent's exit code, or why it did not start.
std::expected<int, StartError> run_session(ChildSpawner& spawner, const WrapperConfig& config,
                                           Queue<console::ConsoleEvent>& events, console::StdoutWriter& out,
                                           SizeQuery size = {});

}  // namespace mrm::cli
