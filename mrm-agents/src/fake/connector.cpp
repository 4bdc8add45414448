/*
 * Plays scripted agent turns in place of a real agent and records what the caller did. send_prompt
 * picks a script, marks the turn as current and starts a detached Player, which emits the steps as
 * events and stops at permissions and questions until an answer comes. Answers and cancels are
 * checked against the shared log, then reach the player as signals on a control channel made anew
 * for each turn. The log's mutex guards the state both sides touch and is released before each
 * co_await, since a coroutine may resume on another thread.
 */
#include "fake/connector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "mrm/rt/doorbell.hpp"

namespace mrm::agents::fake {

namespace asio = boost::asio;
using Kind = ConnectorError::Kind;

FakeScript& FakeScript::permission_asked(std::uint64_t delay_ms, PermissionRequest request) {
    // The key is copied out first, because the request is then moved into the event.
    PermKey key(request.request_id);
    steps.push_back({delay_ms, ev::PermissionAsked{std::move(key), std::move(request)}});
    return *this;
}

FakeScript& FakeScript::assistant_text(std::uint64_t delay_ms, std::string text) {
    // The turn isn't known while a script is written, so a blank TurnId stands here until the
    // player puts in its own.
    steps.push_back({delay_ms, ev::AssistantDelta{TurnId(), std::nullopt, std::move(text)}});
    return *this;
}

FakeScript& FakeScript::then(std::uint64_t delay_ms, AgentEvent event) {
    steps.push_back({delay_ms, std::move(event)});
    return *this;
}

// One turn's player: everything it needs, shared with the connector only through the log, the
// channels and the abort flag.
struct FakeConnector::Player {
    bool honour_cancel = true;
    std::uint64_t cancel_delay_ms = 0;
    TurnId turn;
    rt::Sender<AgentEvent> events;
    rt::Receiver<FakeSignal> control;
    std::shared_ptr<SharedLog> log;
    FakeScript script;
    rt::Clock* clock = nullptr;
    rt::Doorbell bell;
    std::atomic<bool> aborted{false};

    // The flag is set before the bell rings, so a woken wait finds it and ends. An aborted turn
    // stops silently, with no TurnEnded event.
    void abort() {
        aborted = true;
        bell.ring();
    }

    // Waits while the event channel is full, so a slow reader holds the script back. The abort
    // flag is read only before the send.
    asio::awaitable<void> emit(AgentEvent e) {
        if (aborted) co_return;
        (void)co_await events.async_send(std::move(e));  // a gone receiver drops it
    }

    // Clears the current turn only if it is still this player's, so a later turn's mark is left
    // alone.
    void end_turn() {
        std::lock_guard lock(log->mu);
        if (log->log.current_turn == turn) log->log.current_turn.reset();
    }

    enum class Waited { Done, Cancelled, Aborted };

    // Waits until `deadline` (or, without one, for an answer), listening to the control channel.
    asio::awaitable<Waited> wait(std::optional<rt::SteadyTime> deadline) {
        bool control_open = true;
        for (;;) {
            if (aborted) co_return Waited::Aborted;
            // Empties the channel before sleeping, as one ring may stand for several signals. A
            // closed channel is not polled again, but the deadline and an abort still end the
            // wait.
            while (control_open) {
                auto sig = control.try_recv();
                if (!sig) {
                    control_open = sig.error() != rt::RecvError::closed;
                    break;
                }
                // Signals that don't apply are taken and forgotten: a cancel when cancels are
                // ignored, or an answer while only a step's delay is running.
                if (*sig == FakeSignal::Cancel && honour_cancel) co_return Waited::Cancelled;
                if (*sig == FakeSignal::Answered && !deadline) co_return Waited::Done;
            }
            // Signals are looked at before the clock, so a cancel already queued wins over a
            // deadline that has passed.
            if (deadline && clock->now() >= *deadline) co_return Waited::Done;
            co_await bell.wait(*clock, deadline);
        }
    }

    asio::awaitable<void> cancelled(std::optional<PermKey> open_permission) {
        if (cancel_delay_ms != 0) {
            // The bell also rings for further signals, so the time is checked again after each
            // wake-up; only an abort cuts the delay short.
            auto until = clock->now() + std::chrono::milliseconds(cancel_delay_ms);
            while (!aborted && clock->now() < until) co_await bell.wait(*clock, until);
            if (aborted) co_return;
        }
        if (open_permission) {
            {
                std::lock_guard lock(log->mu);
                log->log.pending_permission.reset();
            }
            // A named local keeps the event from being a temporary inside the co_await expression,
            // which g++ 12 may destroy twice (see co_return.hpp).
            AgentEvent resolved = ev::PermissionResolved{*open_permission, PermResolution::Cancelled};
            co_await emit(std::move(resolved));
        }
        // The turn is cleared before TurnEnded goes out, so a caller that sends its next prompt on
        // seeing the event does not get TurnInFlight.
        end_turn();
        AgentEvent ended = ev::TurnEnded{turn, stop::Cancelled{true}};
        co_await emit(std::move(ended));
    }

    // `self` is taken by value: the coroutine's own reference keeps the player alive after the
    // connector has let go of it.
    static asio::awaitable<void> run(std::shared_ptr<Player> self) {
        // Ties the channel to the bell, so that a signal wakes wait(); this has to come before the
        // first wait.
        control_attach(*self);
        AgentEvent started = ev::TurnStarted{self->turn};
        co_await self->emit(std::move(started));
        for (auto& step : self->script.steps) {
            // Each delay counts from the end of the step before, including time spent waiting for
            // an answer: delays of 10 and 20 ms put the second event about 30 ms after the start.
            auto until = self->clock->now() + std::chrono::milliseconds(step.delay_ms);
            auto w = co_await self->wait(until);
            if (w == Waited::Aborted) co_return;
            if (w == Waited::Cancelled) {
                co_await self->cancelled(std::nullopt);
                co_return;
            }
            AgentEvent event = AgentEvent::with_turn(std::move(step.event), self->turn);
            if (auto* asked = std::get_if<ev::PermissionAsked>(&event)) {
                // Copied because the event is moved away below, while a cancel still needs the key
                // for PermissionResolved.
                PermKey key = asked->key;
                {
                    std::lock_guard lock(self->log->mu);
                    // Recorded before the event goes out, so an answer sent as soon as the event
                    // is seen finds its permission pending.
                    self->log->log.pending_permission = std::pair{asked->key, asked->req};
                }
                co_await self->emit(std::move(event));
                // Without a deadline this lasts until an answer, a cancel or an abort. An answer
                // makes no event of its own; the script simply goes on, so a PermissionResolved
                // after it must be a step.
                auto answered = co_await self->wait(std::nullopt);
                if (answered == Waited::Aborted) co_return;
                if (answered == Waited::Cancelled) {
                    co_await self->cancelled(std::move(key));
                    co_return;
                }
            } else if (auto* q = std::get_if<ev::QuestionAsked>(&event)) {
                {
                    std::lock_guard lock(self->log->mu);
                    self->log->log.pending_question = q->key;
                }
                co_await self->emit(std::move(event));
                auto answered = co_await self->wait(std::nullopt);
                if (answered == Waited::Aborted) co_return;
                if (answered == Waited::Cancelled) {
                    {
                        // A cancelled question is only cleared from the log; unlike a permission
                        // it gets no resolved event, just the TurnEnded that follows.
                        std::lock_guard lock(self->log->mu);
                        self->log->log.pending_question.reset();
                    }
                    co_await self->cancelled(std::nullopt);
                    co_return;
                }
            } else if (std::holds_alternative<ev::TurnEnded>(event)) {
                // A scripted TurnEnded finishes the turn there, and the steps after it are not
                // played.
                self->end_turn();
                co_await self->emit(std::move(event));
                co_return;
            } else {
                co_await self->emit(std::move(event));
            }
        }
        // A script that runs out without its own TurnEnded ends as a normal EndTurn.
        self->end_turn();
        AgentEvent ended = ev::TurnEnded{self->turn, stop::EndTurn{}};
        co_await self->emit(std::move(ended));
    }

    static void control_attach(Player& p) { p.control.attach(p.bell); }
};

FakeConnector::FakeConnector(asio::any_io_executor ex, rt::Clock& clock, FakeConfig config)
    : FakeConnector(std::move(ex), clock, std::move(config), rt::channel<AgentEvent>(kEventCapacity)) {}

FakeConnector::FakeConnector(asio::any_io_executor ex, rt::Clock& clock, FakeConfig config,
                             std::pair<rt::Sender<AgentEvent>, rt::Receiver<AgentEvent>> channel)
    : ex_(std::move(ex)),
      clock_(&clock),
      config_(std::move(config)),
      log_(std::make_shared<SharedLog>()),
      events_(std::move(channel.first)),
      tap_(std::move(channel.second)) {
    if (config_.announce_ready)
        (void)events_->try_send(
            ev::Ready{config_.session_id, config_.agent, config_.caps});  // empty: always fits
}

// The player runs detached and could otherwise wait for an answer for ever. It also uses the clock
// through a plain pointer, so the clock must outlive it.
FakeConnector::~FakeConnector() {
    stop_player();
}

void FakeConnector::stop_player() {
    if (player_) player_->abort();
    player_.reset();
}

FakeLog FakeConnector::log() const {
    std::lock_guard lock(log_->mu);
    return log_->log;
}

asio::awaitable<ConnResult<TurnId>> FakeConnector::send_prompt(std::string text, PromptKind kind) {
    if (!open()) co_return std::unexpected(ConnectorError::of(Kind::Closed));
    TurnId turn;
    FakeScript script;
    {
        std::lock_guard lock(log_->mu);
        // The check and the marking share one lock, so two prompts can't both start a turn. The
        // refused one is neither logged nor given a script.
        if (log_->log.current_turn) co_return std::unexpected(ConnectorError::of(Kind::TurnInFlight));
        turn = TurnId("fake-turn-" + std::to_string(++turn_counter_));
        log_->log.current_turn = turn;
        log_->log.prompts.emplace_back(std::move(text), kind);
        // Queued scripts are used up one per prompt; after that `config_.script` is copied for
        // each further turn. With two queued, the third prompt is the first to play it.
        if (!config_.scripts.empty()) {
            script = std::move(config_.scripts.front());
            config_.scripts.pop_front();
        } else {
            script = config_.script;
        }
    }
    auto [tx, rx] = rt::unbounded_channel<FakeSignal>();
    control_ = std::move(tx);  // the previous turn's channel closes
    auto player = std::make_shared<Player>();
    player->honour_cancel = config_.ignore_cancel == 0;
    player->cancel_delay_ms = config_.cancel_delay_ms;
    player->turn = turn;
    player->events = *events_;
    player->control = std::move(rx);
    player->log = log_;
    player->script = std::move(script);
    player->clock = clock_;
    player_ = player;  // a previous player still finishing its last emit is left to end on its own
    asio::co_spawn(ex_, Player::run(std::move(player)), asio::detached);
    co_return turn;
}

asio::awaitable<ConnResult<>> FakeConnector::send_follow_up(std::string text, FollowUpDelivery delivery) {
    if (!open()) co_return std::unexpected(ConnectorError::of(Kind::Closed));
    std::lock_guard lock(log_->mu);
    // A connector without steering answers NotSupported even when no turn is running. An accepted
    // follow-up is only logged; the player is not told.
    if (!config_.caps.steer) co_return std::unexpected(ConnectorError::of(Kind::NotSupported));
    if (!log_->log.current_turn) co_return std::unexpected(ConnectorError::of(Kind::NoTurnInFlight));
    log_->log.follow_ups.emplace_back(std::move(text), delivery);
    co_return ConnResult<>{};
}

asio::awaitable<ConnResult<>> FakeConnector::cancel_turn() {
    if (!open()) co_return std::unexpected(ConnectorError::of(Kind::Closed));
    bool running;
    {
        std::lock_guard lock(log_->mu);
        // Counted even when no turn is running, and that case succeeds too. Success means the
        // cancel was passed on, not that the turn has ended; TurnEnded tells that.
        ++log_->log.cancels;
        running = log_->log.current_turn.has_value();
    }
    if (running && control_) (void)control_->try_send(FakeSignal::Cancel);
    co_return ConnResult<>{};
}

asio::awaitable<ConnResult<>> FakeConnector::answer_permission(PermKey key, PermChoice choice) {
    if (!open()) co_return std::unexpected(ConnectorError::of(Kind::Closed));
    {
        std::lock_guard lock(log_->mu);
        auto& pending = log_->log.pending_permission;
        if (!pending || pending->first != key)
            co_return std::unexpected(ConnectorError::of(Kind::UnknownPermission, key.text));
        // A wrong key or an option that wasn't offered leaves the permission pending, so the
        // caller can answer again.
        if (!choice.resolve_option(pending->second.options))
            co_return std::unexpected(ConnectorError::of(Kind::OptionNotOffered));
        pending.reset();
        log_->log.permission_answers.emplace_back(std::move(key), std::move(choice));
    }
    // Sent only after the log is updated, so the player goes on with the permission already
    // cleared.
    if (control_) (void)control_->try_send(FakeSignal::Answered);
    co_return ConnResult<>{};
}

asio::awaitable<ConnResult<>> FakeConnector::answer_question(QuestionKey key, QuestionAnswer answer) {
    if (!open()) co_return std::unexpected(ConnectorError::of(Kind::Closed));
    {
        std::lock_guard lock(log_->mu);
        auto& pending = log_->log.pending_question;
        // Only the key is checked; the answer's content is logged as it came.
        if (!pending || *pending != key)
            co_return std::unexpected(ConnectorError::of(Kind::UnknownQuestion, key.text));
        pending.reset();
        log_->log.question_answers.emplace_back(std::move(key), std::move(answer));
    }
    if (control_) (void)control_->try_send(FakeSignal::Answered);
    co_return ConnResult<>{};
}

asio::awaitable<ConnResult<>> FakeConnector::set_config(ConfigChange change) {
    if (!open()) co_return std::unexpected(ConnectorError::of(Kind::Closed));
    if (!config_.caps.set_config) co_return std::unexpected(ConnectorError::of(Kind::NotSupported));
    std::lock_guard lock(log_->mu);
    log_->log.config_changes.push_back(std::move(change));
    co_return ConnResult<>{};
}

asio::awaitable<ConnResult<>> FakeConnector::close(bool hard) {
    if (!open()) co_return std::unexpected(ConnectorError::of(Kind::Closed));
    // The player is stopped before the log is cleared, and the open turn gets no closing events.
    stop_player();
    {
        std::lock_guard lock(log_->mu);
        log_->log.closed = hard;
        log_->log.current_turn.reset();
        log_->log.pending_permission.reset();
        log_->log.pending_question.reset();
    }
    control_.reset();
    // The player has its own copy of the sender, so the event stream ends only when that coroutine
    // is gone as well.
    events_.reset();
    co_return ConnResult<>{};
}

}  // namespace mrm::agents::fake
