/*
 * Opens connections to an agent and gives the caller a handle on each. `connect` first tries to
 * take over a parked runner from the warm pool and otherwise starts a new supervised one; either
 * way the handle holds the sending end of the command queue and the receiving end of the events.
 * Handle calls queue a command with a oneshot reply, and a command that cannot be queued or is
 * never answered counts as `Closed`. Closing opens the event gate before it queues its command and
 * takes `Closed` as success. `close_parked` ends the runners left in the pool.
 */
#include "acp/connect.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/strand.hpp>

#include "acp/runner/supervise.hpp"
#include "acp/warm.hpp"
#include "digest.hpp"
#include "mrm/log/log.hpp"
#include "mrm/log/logging.hpp"

namespace mrm::agents::acp {

namespace {

const log::Logger client_log("mrm_agents::acp::client");
const log::Logger warm_log("mrm_agents::acp::warm");

// A warm key holds every environment value (tokens among them): logs get a short digest only.
std::string key_digest(std::string_view key) {
    return sha256_hex16(key);
}

using Err = ConnectorError::Kind;

template <class T>
ConnResult<T> closed_error() {
    return std::unexpected(ConnectorError::of(Err::Closed));
}

}  // namespace

// Takes the command by value, so its reply sender is used up here. Send results are ignored
// because nobody may be waiting for the answer any more.
void fail_command(SessionCommand command, ConnectorError error) {
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, session::cmd::Prompt>) {
                (void)c.reply.send(std::unexpected(std::move(error)));
            } else if constexpr (std::is_same_v<C, session::cmd::Close>) {
                if (c.reply) (void)c.reply->send(std::unexpected(std::move(error)));
            } else {
                (void)c.reply.send(std::unexpected(std::move(error)));
            }
        },
        command);
}

AcpHandle make_handle(rt::Sender<SessionCommand> commands, std::shared_ptr<RunnerShared> shared,
                      rt::Receiver<AgentEvent> events) {
    return AcpHandle(
        std::make_unique<AcpHandle::State>(std::move(commands), std::move(shared), std::move(events)));
}

AcpHandle::AcpHandle(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The move operations and the destructor are defined here because `unique_ptr` needs the complete
// `State`, which the public header does not have to show.
AcpHandle::AcpHandle(AcpHandle&&) noexcept = default;
AcpHandle& AcpHandle::operator=(AcpHandle&&) noexcept = default;
AcpHandle::~AcpHandle() = default;

// The accessors from here to `kind` read `state_` directly, so the handle must not have been moved
// from.
rt::Receiver<AgentEvent> AcpHandle::take_events() {
    return state_->events.take();
}
const std::shared_ptr<RunnerShared>& AcpHandle::shared() const {
    return state_->shared;
}
rt::WatchReceiver<RunnerStatus> AcpHandle::status() const {
    return state_->shared->subscribe();
}
ConnectorKind AcpHandle::kind() const {
    return state_->shared->kind.get();
}

// A moved-from handle (no state) behaves as a closed one.

template <class T, class Make>
boost::asio::awaitable<ConnResult<T>> AcpHandle::ask(Make make) {
    if (!state_ || state_->closed) co_return closed_error<T>();
    auto [tx, rx] = rt::oneshot<ConnResult<T>>();
    // `make` wraps the reply sender in the command. Once queued, the sender belongs to the
    // command, so dropping the command unanswered wakes the wait below with an error instead of
    // leaving it hanging.
    SessionCommand command = make(std::move(tx));
    if (!state_->commands.try_send(std::move(command))) co_return closed_error<T>();
    auto got = co_await rx.async_recv();
    if (!got) co_return closed_error<T>();  // the driver ended before answering
    co_return std::move(*got);
}

boost::asio::awaitable<ConnResult<TurnId>> AcpHandle::send_prompt(std::string text, PromptKind kind) {
    // Capturing by reference is fine here: the parameters live in this coroutine's frame, which
    // stays until `ask` is done.
    auto make = [&](rt::OneshotSender<ConnResult<TurnId>> reply) {
        return SessionCommand{session::cmd::Prompt{std::move(text), kind, std::move(reply)}};
    };
    auto r = co_await ask<TurnId>(make);
    co_return r;
}

boost::asio::awaitable<ConnResult<>> AcpHandle::cancel_turn() {
    auto make = [](rt::OneshotSender<ConnResult<>> reply) {
        return SessionCommand{session::cmd::Cancel{std::move(reply)}};
    };
    auto r = co_await ask<void>(make);
    co_return r;
}

boost::asio::awaitable<ConnResult<>> AcpHandle::answer_permission(PermKey key, PermChoice choice) {
    auto make = [&](rt::OneshotSender<ConnResult<>> reply) {
        return SessionCommand{
            session::cmd::AnswerPermission{std::move(key), std::move(choice), std::move(reply)}};
    };
    auto r = co_await ask<void>(make);
    co_return r;
}

boost::asio::awaitable<ConnResult<>> AcpHandle::answer_question(QuestionKey key, QuestionAnswer answer) {
    auto make = [&](rt::OneshotSender<ConnResult<>> reply) {
        return SessionCommand{
            session::cmd::AnswerQuestion{std::move(key), std::move(answer), std::move(reply)}};
    };
    auto r = co_await ask<void>(make);
    co_return r;
}

boost::asio::awaitable<ConnResult<>> AcpHandle::close(bool hard) {
    auto r = co_await close_as(hard, false);
    co_return r;
}

boost::asio::awaitable<ConnResult<>> AcpHandle::close_for_quit() {
    auto r = co_await close_as(true, true);
    co_return r;
}

boost::asio::awaitable<ConnResult<>> AcpHandle::close_as(bool hard, bool quitting) {
    // Closing twice, or closing a moved-from handle, succeeds without sending anything.
    if (!state_ || state_->closed) co_return ConnResult<>{};
    open_event_gate();
    auto make = [&](rt::OneshotSender<ConnResult<>> reply) {
        return SessionCommand{session::cmd::Close{std::move(reply), hard, quitting}};
    };
    auto r = co_await ask<void>(make);
    // The handle may have been moved from during the wait, so `state_` is tested again. It must
    // not be destroyed while this runs. The flag is set whatever the answer was, so later commands
    // fail at once.
    if (state_) state_->closed = true;
    // A driver that is already gone is what the close wanted, so this counts as success.
    if (!r && r.error().kind == Err::Closed) co_return ConnResult<>{};
    co_return r;
}

void AcpHandle::open_event_gate() {
    // The driver may be waiting for room in our event channel right now; nothing it still sends
    // may hold the close or the restart back.
    if (state_ && state_->shared && state_->shared->event_gate) state_->shared->event_gate->open();
}

boost::asio::awaitable<ConnResult<>> AcpHandle::restart(RestartOf of) {
    open_event_gate();
    auto make = [of](rt::OneshotSender<ConnResult<>> reply) {
        return SessionCommand{session::cmd::Restart{std::move(reply), of}};
    };
    auto r = co_await ask<void>(make);
    co_return r;
}

// Queues the change now and leaves the waiting to the caller. The outer result says whether the
// command was queued, the inner one how the change went.
ConnResult<rt::OneshotReceiver<ConnResult<>>> AcpHandle::set_config(ConfigChange change) {
    if (!state_ || state_->closed) return closed_error<rt::OneshotReceiver<ConnResult<>>>();
    auto [tx, rx] = rt::oneshot<ConnResult<>>();
    SessionCommand command = session::cmd::SetConfig{std::move(change), std::move(tx)};
    if (!state_->commands.try_send(std::move(command)))
        return closed_error<rt::OneshotReceiver<ConnResult<>>>();
    return std::move(rx);
}

AcpHandle connect(RunnerConfig config, const rt::Executor& executor, rt::Clock& clock) {
    auto pool = config.warm_pool ? config.warm_pool : WarmPool::process_wide();
    auto [events_tx, events_rx] = rt::channel<AgentEvent>(kEventCapacity);
    // The key is taken while `config` is still whole; it is moved into the runner further down.
    const auto key = warm::key(config);

    // Asks the pool again after each runner that turns out to have ended, until one accepts the
    // reattach or none is offered.
    for (;;) {
        auto taken = pool->take(key, config.resume_session);
        for (auto& holder : taken.holders) {
            warm_log.debug("closing warm process that holds the resumed session",
                           log::kv("key", key_digest(holder.key)),
                           log::kv("session", config.resume_session.value_or("")));
            // Closed hard and without a reply slot, since nobody here waits for the end.
            SessionCommand close = session::cmd::Close{std::nullopt, true};
            (void)holder.commands.try_send(std::move(close));
        }
        if (!taken.reuse) break;
        // The receiver is dropped, so the outcome of the reattach is not seen here. `events_tx` is
        // copied into the command because a failed attempt needs it again, as does a new runner.
        auto [reply, ignored] = rt::oneshot<ConnResult<>>();
        SessionCommand reattach =
            session::cmd::Reattach{events_tx, std::move(reply), config.resume_session.has_value()};
        if (!taken.reuse->commands.try_send(std::move(reattach))) continue;  // its runner just ended
        client_log.info("reattached to a warm agent process");
        return make_handle(std::move(taken.reuse->commands), std::move(taken.reuse->shared),
                           std::move(events_rx));
    }

    // Reads `config.spec`, so it has to come before the move of `config` into the runner.
    auto shared = RunnerShared::make(config.spec);
    auto [commands_tx, commands_rx] = rt::unbounded_channel<SessionCommand>();
    // The queue gets a weak sender: a strong one would keep the channel open from the inside, and
    // the runner could not notice that the last outside sender is gone.
    auto queue =
        std::make_shared<CommandQueue>(CommandQueue{std::move(commands_rx), rt::WeakSender(commands_tx)});
    AcpRunner runner(std::move(config), clock, std::move(queue), std::move(events_tx), shared);
    // The strand keeps the runner's steps from running at the same time, even if several threads
    // serve the executor.
    rt::spawn(boost::asio::make_strand(executor), runner::supervise(std::move(runner)));
    return make_handle(std::move(commands_tx), std::move(shared), std::move(events_rx));
}

boost::asio::awaitable<void> close_parked(std::shared_ptr<WarmPool> pool) {
    if (!pool) pool = WarmPool::process_wide();
    auto entries = pool->take_all();
    if (entries.empty()) co_return;
    warm_log.info("closing parked agents", log::kv("count", entries.size()));
    // All closes are sent before the first wait, so the agents shut down side by side. If three
    // need 1, 2 and 3 seconds, the wait is about 3 seconds, not 6.
    std::vector<rt::OneshotReceiver<ConnResult<>>> ends;
    for (auto& entry : entries) {
        auto [reply, end] = rt::oneshot<ConnResult<>>();
        // One still in the turn it was closed in is killed at once; the others get a hard close's grace.
        SessionCommand close = session::cmd::Close{std::move(reply), true, true};
        // A hard close is answered when its runner has ended, its teardown done.
        if (entry.commands.try_send(std::move(close))) ends.push_back(std::move(end));
    }
    entries.clear();
    for (auto& end : ends) {
        auto got = co_await end.async_recv();
        (void)got;  // a runner that ended first dropped the reply: it is gone as well
    }
}

AcpHandle connect(RunnerConfig config) {
    auto* rt = rt::current();
    if (!rt) log::panic("acp::connect needs the installed runtime");
    return connect(std::move(config), rt->executor(), rt->clock());
}

}  // namespace mrm::agents::acp
