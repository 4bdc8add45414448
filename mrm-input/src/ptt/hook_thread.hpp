// What the handle and the hook thread share.
#pragma once

#include <future>
#include <memory>
#include <mutex>

#include "mrm/input/ptt/hook.hpp"
#include "mrm/platform/fd.hpp"

namespace mrm::input::ptt::detail {

struct SharedStatus {
    mutable std::mutex mu;
    HookStatus status;
    void set(HookStatus s) {
        std::lock_guard lock(mu);
        status = std::move(s);
    }
    HookStatus get() const {
        std::lock_guard lock(mu);
        return status;
    }
};

struct Command {
    enum class Kind : std::uint8_t { RecordKey, Stop };
    Kind kind = Kind::Stop;
    rt::Sender<KeyRecordOutcome> reply;
};

struct ThreadArgs {
    HookConfig config;
    std::shared_ptr<SharedStatus> status;
    rt::Receiver<Command> commands;
    rt::Sender<PttEvent> events;
    std::shared_ptr<platform::UniqueFd> wake;  // eventfd: commands are waiting
    std::promise<bool> started;                // true: running; false: gave up (status says why)
};

// The thread body; returns when stopped or when it cannot run.
void run_x11_hook(ThreadArgs args);

}  // namespace mrm::input::ptt::detail
