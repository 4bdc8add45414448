/*
 * Runs one libpulse context on its own thread and turns asynchronous requests into calls that
 * block up to a deadline. connect builds loop and context, starts the thread and sleeps in wait
 * until the context is ready or has failed; run sleeps the same way until an operation ends. The
 * state, timer and operation callbacks signal from the loop thread, and since a signal does not
 * say what happened, a woken waiter tests its own condition again.
 */
#include "loop.hpp"

#include <pulse/rtclock.h>

namespace mrm::voice::audio::pulse {

namespace {

struct TimerState {
    Loop* loop;
    bool fired = false;
};

void timer_cb(pa_mainloop_api* /*api*/, pa_time_event* /*e*/, const struct timeval* /*tv*/, void* ud) {
    auto* t = static_cast<TimerState*>(ud);
    t->fired = true;
    t->loop->signal();
}

void op_state_cb(pa_operation* /*op*/, void* ud) {
    static_cast<Loop*>(ud)->signal();
}

}  // namespace

std::string server_error(int err) {
    return std::string("sound server: ") + pa_strerror(err);
}

std::map<std::string, std::string, std::less<>> properties(const pa_proplist* p) {
    std::map<std::string, std::string, std::less<>> out;
    if (p == nullptr) return out;
    void* state = nullptr;
    while (const char* key = pa_proplist_iterate(p, &state)) {
        // pa_proplist_gets gives null for a value that is not valid text, so binary entries are
        // left out.
        if (const char* v = pa_proplist_gets(p, key)) out.emplace(key, v);
    }
    return out;
}

void Loop::state_cb(pa_context* c, void* self) {
    auto* l = static_cast<Loop*>(self);
    const auto st = pa_context_get_state(c);
    if (st == PA_CONTEXT_READY) l->was_ready_ = true;
    // Only a connection that once worked can be lost: a refused first attempt reaches just the
    // waiter in connect. Clearing the flag first makes one loss call lost_ once.
    if ((st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) && l->was_ready_) {
        l->was_ready_ = false;
        if (l->lost_) l->lost_();
    }
    l->signal();
}

std::expected<std::unique_ptr<Loop>, std::string> Loop::connect(const PulseOptions& options,
                                                                const char* thread_name) {
    // The constructor is private, out of make_unique's reach. From here an early return runs the
    // destructor, which therefore has to cope with a missing loop or context.
    std::unique_ptr<Loop> l(new Loop());
    l->loop_ = pa_threaded_mainloop_new();
    if (l->loop_ == nullptr) return std::unexpected(std::string("sound server: cannot create a main loop"));
    pa_threaded_mainloop_set_name(l->loop_, thread_name);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, options.app_name.c_str());
    pa_proplist_sets(props, PA_PROP_APPLICATION_ICON_NAME, "audio-input-microphone");
    l->ctx_ =
        pa_context_new_with_proplist(pa_threaded_mainloop_get_api(l->loop_), options.app_name.c_str(), props);
    // The context has taken its own copy of the list.
    pa_proplist_free(props);
    if (l->ctx_ == nullptr) return std::unexpected(std::string("sound server: cannot create a context"));
    pa_context_set_state_callback(l->ctx_, &Loop::state_cb, l.get());
    if (pa_threaded_mainloop_start(l->loop_) < 0)
        return std::unexpected(std::string("sound server: cannot start the main loop thread"));

    // The thread is running, so the context may only be touched under the lock from here on. Being
    // declared after l, the lock is released before an early return destroys the Loop, whose
    // destructor takes the lock itself and must stop the thread without it.
    Lock lock(*l);
    const char* server = options.server ? options.server->c_str() : nullptr;
    // Never start a server of our own: a missing one is reported, not replaced.
    if (pa_context_connect(l->ctx_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return std::unexpected(server_error(pa_context_errno(l->ctx_)));
    pa_context* c = l->ctx_;
    const bool settled = l->wait(
        [c] {
            const auto st = pa_context_get_state(c);
            return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
        },
        after(options.connect_timeout));
    if (!settled) return std::unexpected(std::string("sound server: connection timed out"));
    if (pa_context_get_state(c) != PA_CONTEXT_READY)
        return std::unexpected(server_error(pa_context_errno(c)));
    return l;
}

Loop::~Loop() {
    if (loop_ != nullptr && ctx_ != nullptr) {
        pa_threaded_mainloop_lock(loop_);
        // Disconnecting moves the context to TERMINATED, which would call lost_ in the middle of
        // destruction; both callbacks are removed first.
        lost_ = nullptr;
        pa_context_set_state_callback(ctx_, nullptr, nullptr);
        pa_context_disconnect(ctx_);
        pa_threaded_mainloop_unlock(loop_);
    }
    // Joins the loop thread, so it must run without the lock, and a Loop must not be destroyed on
    // its own loop thread, for instance from the on_lost handler.
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (ctx_ != nullptr) pa_context_unref(ctx_);
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

bool Loop::alive() const {
    return ctx_ != nullptr && pa_context_get_state(ctx_) == PA_CONTEXT_READY;
}

std::string Loop::error() const {
    return server_error(ctx_ != nullptr ? pa_context_errno(ctx_) : PA_ERR_UNKNOWN);
}

bool Loop::wait(const std::function<bool()>& done, Deadline deadline) {
    // Tested before the deadline, so a condition that already holds succeeds even when no time is
    // left.
    if (done()) return true;
    TimerState t{this};
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    // The timer wants an absolute time on libpulse's clock, so the time left is added to that
    // clock's now: a deadline 250 ms away becomes pa_rtclock_now() + 250000.
    pa_time_event* ev =
        pa_context_rttime_new(ctx_, pa_rtclock_now() + static_cast<pa_usec_t>(left.count()), &timer_cb, &t);
    bool ok = false;
    for (;;) {
        // Tested before the timer flag: a result that arrives together with the deadline still
        // counts.
        if (done()) {
            ok = true;
            break;
        }
        if (t.fired) break;
        // Gives up the lock while asleep and holds it again on return; without that the loop
        // thread could not run the callbacks waited for.
        pa_threaded_mainloop_wait(loop_);
    }
    // The event points at t on this stack, so it has to go before the return.
    if (ev != nullptr) api->time_free(ev);
    return ok;
}

bool Loop::run(pa_operation* op, Deadline deadline) {
    if (op == nullptr) return false;
    pa_operation_set_state_callback(op, &op_state_cb, this);
    pa_context* c = ctx_;
    const bool done = wait(
        [op, c] {
            return pa_operation_get_state(op) != PA_OPERATION_RUNNING ||
                   !PA_CONTEXT_IS_GOOD(pa_context_get_state(c));
        },
        deadline);
    // A failed context ends the wait too, so the operation's own state decides whether it
    // succeeded.
    const bool ok = done && pa_operation_get_state(op) == PA_OPERATION_DONE;
    // After a timeout the caller's collector is about to vanish; cancelling keeps a late reply
    // from being written into it.
    if (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_operation_cancel(op);
    pa_operation_set_state_callback(op, nullptr, nullptr);
    pa_operation_unref(op);
    return ok;
}

}  // namespace mrm::voice::audio::pulse
