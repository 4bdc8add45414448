#pragma once
// One threaded main loop with one context on it: the unit every stream and watcher of the
// libpulse backend owns. Waits are bounded: a time event on the loop wakes the waiter at the
// deadline, so a server that stops answering costs at most the timeout.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "mrm/voice/audio/pulse.hpp"

namespace mrm::voice::audio::pulse {

using Deadline = std::chrono::steady_clock::time_point;

inline Deadline after(std::chrono::milliseconds d) {
    return std::chrono::steady_clock::now() + d;
}

class Loop {
  public:
    // Starts the loop thread under `thread_name` and connects; fails with the server's reason
    // ("sound server: Connection refused") when that does not succeed before the timeout.
    static std::expected<std::unique_ptr<Loop>, std::string> connect(const PulseOptions& options,
                                                                     const char* thread_name);
    ~Loop();
    Loop(const Loop&) = delete;
    Loop& operator=(const Loop&) = delete;

    class Lock {
      public:
        explicit Lock(Loop& l) : m_(l.loop_) { pa_threaded_mainloop_lock(m_); }
        ~Lock() { pa_threaded_mainloop_unlock(m_); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

      private:
        pa_threaded_mainloop* m_;
    };

    // With the lock held: waits until `done` holds, the context fails, or the deadline passes.
    // True when `done` holds.
    bool wait(const std::function<bool()>& done, Deadline deadline);
    // With the lock held: runs an operation to its end (the operation is unreferenced). False on
    // timeout (the operation is cancelled) or a failed context.
    bool run(pa_operation* op, Deadline deadline);
    // Wakes every waiter; callbacks call it after storing their result.
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }

    [[nodiscard]] bool alive() const;         // the context is ready (lock held, or a racy glance)
    [[nodiscard]] std::string error() const;  // the context's last error
    [[nodiscard]] pa_context* context() const { return ctx_; }
    [[nodiscard]] pa_threaded_mainloop* mainloop() const { return loop_; }
    [[nodiscard]] bool in_loop_thread() const { return pa_threaded_mainloop_in_thread(loop_) != 0; }

    // Called on the loop thread when the context fails or ends after having been ready.
    void on_lost(std::function<void()> f) { lost_ = std::move(f); }

  private:
    Loop() = default;
    static void state_cb(pa_context* c, void* self);
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    bool was_ready_ = false;
    std::function<void()> lost_;
};

// A server proplist as a map.
std::map<std::string, std::string, std::less<>> properties(const pa_proplist* p);

// "sound server: <text of the error>".
std::string server_error(int err);

}  // namespace mrm::voice::audio::pulse
