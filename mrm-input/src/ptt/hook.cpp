/*
 * Starts the push-to-talk hook thread and gives its owner a movable handle to it. start() sets up
 * the shared status, an event channel, a command channel and an eventfd, launches the thread and
 * waits a limited time for its first word; a failed eventfd or thread launch comes back as a
 * handle with status Failed. Events then flow from the thread to events(), while record_key() and
 * stop() queue a command and ring the eventfd afterwards, so the thread finds the command when it
 * wakes.
 */
#include "mrm/input/ptt/hook.hpp"

#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "ascii.hpp"
#include "hook_thread.hpp"
#include "mrm/log/log.hpp"

namespace mrm::input::ptt {
namespace {

const log::Logger& lg() {
    static const log::Logger l("mrm_input::ptt::hook");
    return l;
}

void ring(const platform::UniqueFd& fd) {
    const std::uint64_t one = 1;
    // A full counter still wakes the reader; nothing else can fail here.
    [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
}

}  // namespace

// An unset variable, an empty one and any other word leave the hooks on: " Yes " disables them,
// "0" and "off" do not.
bool hooks_disabled_by(std::optional<std::string_view> v) {
    if (!v) return false;
    const std::string_view t = ascii::trim(*v);
    return ascii::iequals(t, "1") || ascii::iequals(t, "on") || ascii::iequals(t, "yes") ||
           ascii::iequals(t, "true");
}

struct PttHook::Impl {
    std::shared_ptr<detail::SharedStatus> status = std::make_shared<detail::SharedStatus>();
    rt::Sender<detail::Command> commands;
    rt::Receiver<PttEvent> events;
    std::optional<rt::Sender<PttEvent>> keep_open;  // only while disabled: the stream never ends
    std::shared_ptr<platform::UniqueFd> wake;
    std::mutex join_mu;
    std::thread thread;
    bool running = false;  // the thread said it runs
    std::shared_ptr<std::atomic<bool>> panicked = std::make_shared<std::atomic<bool>>(false);

    // May be called repeatedly: stop(), the move assignment and the destructor all end here, and a
    // later call finds no thread left to join.
    void stop() {
        std::thread t;
        {
            // The thread is moved out under the lock but joined outside it, so record_key(), which
            // takes the same lock, does not wait for the join.
            std::lock_guard lock(join_mu);
            t = std::move(thread);
        }
        if (t.joinable()) {
            (void)commands.try_send(detail::Command{detail::Command::Kind::Stop, {}});
            ring(*wake);
            t.join();
            if (panicked->load()) lg().error("PTT hook thread panicked");
        }
        // Disabled is kept because it says why there was no thread; other states, Failed included,
        // end as Inactive.
        if (status->get().kind != HookStatus::Kind::Disabled) status->set({HookStatus::Kind::Inactive, {}});
    }
};

PttHook::PttHook(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PttHook::PttHook(PttHook&&) noexcept = default;
PttHook& PttHook::operator=(PttHook&& o) noexcept {
    if (this != &o) {
        // The old thread must be joined before its Impl goes: destroying a std::thread that is
        // still joinable ends the process.
        if (impl_) impl_->stop();
        impl_ = std::move(o.impl_);
    }
    return *this;
}
PttHook::~PttHook() {
    if (impl_) impl_->stop();
}

void PttHook::stop() {
    if (impl_) impl_->stop();
}

HookStatus PttHook::status() const {
    return impl_->status->get();
}

rt::Receiver<PttEvent>& PttHook::events() {
    return impl_->events;
}

// The caller gets a receiver in each case: when no thread can take the request, Unavailable is
// already waiting in it. One slot is enough for that single answer.
rt::Receiver<KeyRecordOutcome> PttHook::record_key() {
    auto [tx, rx] = rt::channel<KeyRecordOutcome>(1);
    const auto st = impl_->status->get();
    bool has_thread;
    {
        std::lock_guard lock(impl_->join_mu);
        has_thread = impl_->thread.joinable() && impl_->running;
    }
    if (st.kind == HookStatus::Kind::Disabled || !has_thread) {
        (void)tx.try_send(KeyRecordOutcome::unavailable());
        return std::move(rx);
    }
    if (!impl_->commands.try_send(detail::Command{detail::Command::Kind::RecordKey, tx})) {
        (void)tx.try_send(KeyRecordOutcome::unavailable());
        return std::move(rx);
    }
    ring(*impl_->wake);
    return std::move(rx);
}

PttHook start(HookConfig config) {
    auto impl = std::make_unique<PttHook::Impl>();
    auto [ev_tx, ev_rx] = rt::channel<PttEvent>(64);
    auto [cmd_tx, cmd_rx] = rt::unbounded_channel<detail::Command>();
    impl->events = std::move(ev_rx);
    impl->commands = cmd_tx;

    const char* env = std::getenv("MURMEL_NO_HOOKS");
    if (hooks_disabled_by(env ? std::optional<std::string_view>(env) : std::nullopt)) {
        impl->status->set({HookStatus::Kind::Disabled, {}});
        impl->keep_open = std::move(ev_tx);
        lg().info("MURMEL_NO_HOOKS set: push-to-talk hooks disabled");
        return PttHook(std::move(impl));
    }

    const int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (efd < 0) {
        const std::string reason = fmt::format("spawn: eventfd: {}", std::strerror(errno));
        lg().error("cannot spawn the PTT hook thread", log::kv("error", reason));
        impl->status->set({HookStatus::Kind::Failed, reason});
        return PttHook(std::move(impl));
    }
    impl->wake = std::make_shared<platform::UniqueFd>(efd);

    // Read now, because the next statement moves config into args.
    const auto wait = std::chrono::milliseconds(config.intervals.start_wait_ms);
    detail::ThreadArgs args{std::move(config), impl->status, std::move(cmd_rx),
                            std::move(ev_tx),  impl->wake,   {}};
    // The future has to be taken before args, and the promise inside it, moves into the thread.
    auto started = args.started.get_future();
    try {
        impl->thread = std::thread([args = std::move(args), panicked = impl->panicked]() mutable {
            ::pthread_setname_np(::pthread_self(), "ptt-hook");
            try {
                detail::run_x11_hook(std::move(args));
            } catch (...) {
                panicked->store(true);
            }
        });
    } catch (const std::system_error& e) {
        const std::string reason = fmt::format("spawn: {}", e.what());
        lg().error("cannot spawn the PTT hook thread", log::kv("error", std::string_view(e.what())));
        impl->status->set({HookStatus::Kind::Failed, reason});
        return PttHook(std::move(impl));
    }
    // No answer in time marks the hook Failed and leaves running false, so record_key() answers
    // Unavailable; the thread stays joinable and stop() still ends it.
    if (started.wait_for(wait) != std::future_status::ready) {
        impl->status->set({HookStatus::Kind::Failed, "hook thread did not start"});
    } else {
        bool ok = false;
        try {
            ok = started.get();
        } catch (const std::future_error&) {
            ok = false;  // the thread ended before it said anything
        }
        impl->running = ok;
        // A thread that gave up has normally stored its reason before answering; only a status
        // still at Inactive gets the general text.
        if (!ok && impl->status->get().kind == HookStatus::Kind::Inactive)
            impl->status->set({HookStatus::Kind::Failed, "hook thread did not start"});
    }
    return PttHook(std::move(impl));
}

}  // namespace mrm::input::ptt
