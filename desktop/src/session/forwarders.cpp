// The small tasks that feed the session inbox. Each waits for room rather
// than drop, and ends when its source ends or the actor has stopped.
#include "session/actor.hpp"

#include <mrm/rt/doorbell.hpp>

namespace mrm::desktop::session {

namespace st = agents::acp::status;

EngineInput engine_input(VoiceEvent event, EngineClock const& clock) {
    auto on_clock = [&](TimeMs& ms) { ms = clock.at_steady_ms(ms); };
    if (auto* stt = std::get_if<conv::engine::SttEvent>(&event)) {
        if (auto* start = std::get_if<conv::engine::stt::StartOfTurn>(stt)) on_clock(start->at_ms);
    } else if (auto* mic = std::get_if<conv::engine::MicEvent>(&event)) {
        if (auto* onset = std::get_if<conv::engine::mic::VoiceActivity>(mic)) on_clock(onset->at_ms);
    }
    return std::visit([](auto&& e) { return EngineInput{std::move(e)}; }, std::move(event));
}

rt::Task<void> forward_voice_events(rt::Receiver<VoiceEvent> events, rt::Sender<SessionMsg> inbox,
                                    EngineClock clock) {
    for (;;) {
        auto event = co_await events.async_recv();
        if (!event) co_return;
        EngineInput input = engine_input(std::move(*event), clock);
        SessionMsg m = msg::Input{std::move(input)};
        auto sent = co_await inbox.async_send(std::move(m));
        if (!sent) co_return;
    }
}

rt::Task<void> forward_connector_events(rt::Receiver<AgentEvent> events, rt::Sender<SessionMsg> inbox,
                                        std::uint64_t generation) {
    for (;;) {
        auto event = co_await events.async_recv();
        if (!event) co_return;
        SessionMsg m = msg::Agent{std::move(*event), generation};
        auto sent = co_await inbox.async_send(std::move(m));
        if (!sent) co_return;
    }
}

rt::Task<void> drain_events(rt::Receiver<AgentEvent> events) {
    for (;;) {
        auto event = co_await events.async_recv();
        if (!event) co_return;
    }
}

rt::Task<void> watch_runner_state(rt::WatchReceiver<agents::acp::RunnerStatus> state,
                                  rt::Sender<SessionMsg> inbox, std::uint64_t generation) {
    // Copied under the watch's lock, never held across a wait.
    agents::acp::RunnerStatus current = *state.borrow_and_update();
    for (;;) {
        // A runner that failed waits for a restart on the same connection: its next start and
        // its outcome are followed too, so the failure shown is the last one, not the first.
        const bool last =
            std::holds_alternative<st::Ready>(current) || std::holds_alternative<st::Closed>(current);
        SessionMsg m = msg::RunnerState{current, generation};
        auto sent = co_await inbox.async_send(std::move(m));
        if (!sent || last) co_return;
        auto changed = co_await state.changed();
        if (!changed) co_return;
        current = *state.borrow_and_update();
    }
}

rt::Task<void> forward_hook_messages(rt::Receiver<agents::kiro::HookTurn> turns,
                                     rt::Sender<SessionMsg> inbox) {
    for (;;) {
        auto turn = co_await turns.async_recv();
        if (!turn) co_return;
        SessionMsg m = msg::Hook{std::move(*turn)};
        auto sent = co_await inbox.async_send(std::move(m));
        if (!sent) {
            // The actor has stopped: a hook fired during shutdown is answered
            // at once instead of waiting for its own limit.
            std::get<msg::Hook>(sent.error().value).turn.release("murmel is shutting down");
        }
    }
}

rt::Task<void> forward_settings_changes(rt::WatchReceiver<types::settings::Settings> settings,
                                        rt::Sender<SessionMsg> inbox) {
    for (;;) {
        auto changed = co_await settings.changed();
        if (!changed) co_return;
        // The latest value only: changes made meanwhile are in it.
        types::ui::UiCommand c = types::ui::cmd::SettingsChanged{settings.borrow_and_update()};
        SessionMsg m = msg::Input{EngineInput{std::move(c)}};
        auto sent = co_await inbox.async_send(std::move(m));
        if (!sent) co_return;
    }
}

rt::Task<void> await_config_reply(ConfigChange change, PendingConfig pending, rt::Sender<SessionMsg> inbox,
                                  std::uint64_t generation, rt::Clock& clock,
                                  std::chrono::milliseconds limit) {
    ConnResult<> outcome;
    if (auto* known = std::get_if<ConnResult<>>(&pending)) {
        outcome = std::move(*known);
    } else {
        auto& slot = std::get<rt::OneshotReceiver<ConnResult<>>>(pending);
        rt::Doorbell bell;
        slot.attach(bell);
        const auto deadline = clock.now() + limit;
        for (;;) {
            auto got = slot.try_recv();
            if (got) {
                outcome = std::move(*got);
                break;
            }
            if (got.error() == rt::RecvError::closed) {
                // The protocol session ended before answering.
                outcome = std::unexpected(
                    types::agent::ConnectorError::of(types::agent::ConnectorError::Kind::Closed));
                break;
            }
            if (clock.now() >= deadline) {
                outcome = std::unexpected(
                    types::agent::ConnectorError::of(types::agent::ConnectorError::Kind::TimedOut,
                                                     "the agent did not answer the config change"));
                break;
            }
            auto woke = co_await bell.wait(clock, deadline);
            (void)woke;
        }
    }
    SessionMsg m = msg::ConfigResult{std::move(change), std::move(outcome), generation};
    auto sent = co_await inbox.async_send(std::move(m));
    (void)sent;
}

}  // namespace mrm::desktop::session
