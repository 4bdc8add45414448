// A command that may wait on the keyring, whose unlock prompt holds a call for as long as the user
// leaves it: the page has its answer within the keyring's wait, the call's own or, past the wait,
// that it waits for the keyring; a toast then tells what became of it.
#pragma once

#include <mrm/desktop/app/ui_commands.hpp>
#include <mrm/json.hpp>
#include <mrm/log/log.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/rt/oneshot.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/shell/invoke.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace mrm::desktop::app {

// How long the page waits for the keyring, and where what happened after is told.
struct KeyringWait {
    rt::Clock* clock = nullptr;  // none: the page waits for the keyring's answer
    std::chrono::milliseconds wait{2000};
    std::function<void(types::ui::Toast)> toast{};
};

// What the user is told of one kind of call.
template <class T>
struct KeyringTexts {
    std::string what;       // for the log
    std::string waits;      // the page's answer past the wait ("waiting for the keyring to be unlocked: …")
    std::string wait_text;  // the amber toast's text meanwhile
    std::string toast_id;
    std::string toast_key;
    // The toast once the keyring answered a call the page was told waits for it.
    std::function<types::ui::Toast(std::expected<T, CmdError> const&)> outcome;
};

// One call between the page's answer, the end of the wait and the keyring's answer.
struct KeyringCall {
    // The keyring answered: what the call does after it (a request, a file written) is answered to
    // the page whenever it ends.
    void settled() {
        std::lock_guard lock(mu);
        done_waiting = true;
        timer.cancel();
    }

    std::mutex mu;
    std::optional<shell::Reply> reply;
    rt::OneshotSender<bool> answered;  // wakes the command once the page has its answer
    rt::TimerHandle timer;
    bool done_waiting = false;
    bool waited = false;  // the page was told that the call waits for the keyring
};

template <class T>
void answer_with(shell::Reply& reply, std::expected<T, CmdError> const& r) {
    if (r)
        reply.ok(json::to_json(*r));
    else
        reply.err(json::to_json(r.error()));
}

namespace keyring_detail {

inline log::Logger const& log() {
    static log::Logger const l("murmel_lib::commands::settings");
    return l;
}

template <class T>
rt::Task<void> tell_waits(std::shared_ptr<KeyringWait const> w, std::shared_ptr<KeyringCall> call,
                          std::shared_ptr<KeyringTexts<T> const> t) {
    std::optional<shell::Reply> reply;
    rt::OneshotSender<bool> answered;
    {
        std::lock_guard lock(call->mu);
        if (!call->reply || call->done_waiting) co_return;
        reply = std::exchange(call->reply, std::nullopt);
        answered = std::move(call->answered);
        call->waited = true;
    }
    log().warn("the keyring has not answered; the call waits for it", log::kv("call", t->what),
               log::kv("waited_ms", w->wait.count()));
    answer_with<T>(*reply, std::unexpected(CmdError{ErrKind::Keyring, t->waits}));
    (void)answered.send(true);
    if (w->toast)
        w->toast(types::ui::Toast{t->toast_id, types::ui::ToastTone::Amber, "key", "Waiting for the keyring",
                                  t->wait_text, 120'000, t->toast_key});
}

template <class T>
rt::Task<void> finish(std::shared_ptr<KeyringWait const> w, std::shared_ptr<KeyringCall> call,
                      std::shared_ptr<KeyringTexts<T> const> t, rt::Task<std::expected<T, CmdError>> work) {
    auto r = co_await std::move(work);
    std::optional<shell::Reply> reply;
    rt::OneshotSender<bool> answered;
    bool waited = false;
    {
        std::lock_guard lock(call->mu);
        call->timer.cancel();
        reply = std::exchange(call->reply, std::nullopt);
        answered = std::move(call->answered);
        waited = call->waited;
    }
    if (reply) {
        answer_with(*reply, r);
        (void)answered.send(true);
        co_return;
    }
    if (!waited) co_return;
    log().info("the keyring answered", log::kv("call", t->what), log::kv("ok", r.has_value()));
    if (w->toast) w->toast(t->outcome(r));
}

}  // namespace keyring_detail

// Runs `work` (which calls `call->settled()` once the keyring has answered, when more follows) on a
// task of its own, and answers the page within the keyring's wait.
template <class T>
rt::Task<void> answer_in_time(KeyringWait w, shell::Reply reply, std::shared_ptr<KeyringCall> call,
                              rt::Task<std::expected<T, CmdError>> work, KeyringTexts<T> texts) {
    auto wait = std::make_shared<KeyringWait const>(std::move(w));
    auto t = std::make_shared<KeyringTexts<T> const>(std::move(texts));
    call->reply.emplace(std::move(reply));
    auto [answered_tx, answered_rx] = rt::oneshot<bool>();
    call->answered = std::move(answered_tx);
    rt::Executor ex = co_await boost::asio::this_coro::executor;
    if (wait->clock) {
        std::lock_guard lock(call->mu);
        call->timer = wait->clock->schedule(wait->clock->now() + wait->wait, [wait, call, t, ex] {
            rt::spawn(ex, keyring_detail::tell_waits<T>(wait, call, t));
        });
    }
    rt::spawn(ex, keyring_detail::finish<T>(wait, call, t, std::move(work)));
    (void)co_await answered_rx.async_recv();
}

}  // namespace mrm::desktop::app
