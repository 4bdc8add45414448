// The session actor's own state and the routines of its task. Only the
// actor's task touches an `Actor`; the tasks it starts reach it through its
// inbox.
#pragma once

#include <mrm/desktop/session/session.hpp>
#include <mrm/log/log.hpp>
#include <mrm/log/logging.hpp>
#include <mrm/rt/doorbell.hpp>
#include <mrm/rt/oneshot.hpp>
#include <mrm/rt/runtime.hpp>

#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "session/conversation_log.hpp"
#include "session/kiro_ide.hpp"
#include "session/registry.hpp"

namespace mrm::desktop::session {

using conv::engine::EngineAction;
using conv::engine::EngineActions;
using conv::engine::TimeMs;
using conv::engine::UiUpdate;

extern const log::Logger session_log;

// The Kiro IDE chat followed through a Kiro IDE connector.
struct FollowedChat {
    std::uint64_t generation = 0;
    std::string session_id;
    rt::Sender<agents::kiro::HookReplySender> hooks;
};

// The resume a connect asked for, compared with the session the agent opens.
struct PendingResume {
    std::string session_id;
    types::ui::AgentBrand agent{};
};

// An agent as the windows name it before it has said its own name.
std::string_view brand_label(types::ui::AgentBrand brand) noexcept;

class Actor {
  public:
    Actor(SessionConfig config, rt::Executor strand, rt::Receiver<SessionMsg> inbox,
          rt::Sender<SessionMsg> self);

    rt::Task<void> run();

    // ---- the engine step and its actions ----
    rt::Task<void> step(EngineInput input);
    // `synthetic`: a run the actor made up (a failed send, a local turn end);
    // its connection actions are dropped, everything else is carried out.
    rt::Task<void> carry_out(EngineActions actions, TimeMs now, bool synthetic);
    rt::Task<void> carry_out_now(EngineActions actions, TimeMs now, bool synthetic);
    // Callers build the update as a named local: g++ 12 may destroy a
    // temporary of an awaiting expression twice.
    rt::Task<void> publish_update(UiUpdate update);

    // ---- connections ----
    rt::Task<void> connect(msg::Connect m);
    rt::Task<void> attach(msg::Attach m);
    rt::Task<void> replace(agents::Connection connection, ConnectorInfo info,
                           std::optional<CompanionId> companion = std::nullopt);
    // Takes the current connection out of the slot for `incoming`: a companion's is kept aside,
    // any other is closed hard.
    rt::Task<void> replace_current(std::optional<CompanionId> incoming);
    void keep_aside(std::shared_ptr<agents::Connection> connection, CompanionId id);
    // Moves the slot's companion connection aside and empties the slot.
    void set_current_aside();
    // A companion row's attach: finds the companion whose agent holds the session's lock on the
    // blocking pool and answers when that comes back (`companion_found`).
    void look_up_companion(msg::Attach m);
    rt::Task<void> companion_found(msg::CompanionFound f);
    rt::Task<void> take_back(std::uint32_t mrm_pid);
    // Lets go of a held connection whose companion's connection ended.
    void companion_ended(CompanionId const& id);
    // Where the companions' Kiro sessions are looked up (the companion server's attach options).
    std::optional<std::filesystem::path> companion_kiro_home_;
    agents::kiro::DescendantsFn companion_descendants_;

  private:
    // `clear_transcript` false: the same conversation goes on over the new connection.
    rt::Task<std::uint64_t> new_generation(bool connected, bool clear_transcript = true);
    rt::Task<void> show_connecting();
    // What is being connected, for every window: whoever asked, the connecting screen names it.
    rt::Task<void> show_target(types::ui::ConnectTarget target);
    void install(agents::Connection connection, ConnectorInfo info, std::uint64_t generation);
    /// `quitting`: the program's quit, whose close of an ACP agent ends within the quit's grace.
    rt::Task<void> close_current(bool hard, bool quitting = false);
    rt::Task<void> runner_phase(const agents::acp::RunnerStatus& state);
    rt::Task<void> config_result(msg::ConfigResult m);
    rt::Task<void> config_refused(std::string id, types::ui::ToastTone tone, std::string title,
                                  std::string text);
    rt::Task<void> hook(msg::Hook m);
    // The facts of a hook as the actor stands now (the store's side-session mark left false).
    IdeHookFacts hook_facts(agents::kiro::HookTurn const& turn);
    rt::Task<void> decide_hook(agents::kiro::HookTurn turn, IdeHookFacts facts);
    rt::Task<void> hook_checked(msg::HookChecked c);
    // A connect once its run configuration (and a continued Kiro chat's model) is known.
    rt::Task<void> start_connect(msg::Connect m, std::optional<std::string> chat_model);
    rt::Task<void> chat_model_read(msg::ChatModelRead r);
    // Runs `job` (a read of Kiro's store) on the blocking pool and sends its answer, made into a
    // message by `answer`, back to the inbox. Until that answer is handled the connects, attaches,
    // companions and hooks that come meanwhile wait in `after_lookup_`, so they are still decided in
    // the order they came; everything else (the user's input, the agent's events) goes on.
    template <class Job, class Answer>
    void look_up_store(Job job, Answer answer);
    // The lookup's answer is in: what waited for it is handled next, before the inbox.
    void lookup_done();
    static bool waits_for_lookup(SessionMsg const& m);

    // Waits for `op` while keeping the inbox drained into the backlog, so a
    // source that fills the inbox cannot stall what `op` waits for.
    template <class T>
    rt::Task<T> serving(rt::Task<T> op);
    // The same for an answer, up to `deadline` (none: however long it takes); none when it did
    // not come by then.
    template <class T>
    rt::Task<std::optional<T>> serve_until(rt::OneshotReceiver<T>& rx,
                                           std::optional<rt::SteadyTime> deadline);

    TimeMs now_ms() const;
    std::uint64_t wall_ms() const;

    // Exposed for tests.
    std::uint64_t generation() const { return generation_; }

  private:
    rt::Task<bool> dispatch(SessionMsg m);
    rt::Task<void> deadline_step();
    void wind_up();
    // `words`: the prompt as the user gave it, back to the composer.
    rt::Task<void> send_failed(const types::agent::ConnectorError& error, TimeMs now, std::string words);
    // A follow-up the connector did not take: its words go back to the composer and the user is
    // told ("Not sent"); the turn goes on.
    rt::Task<void> follow_up_failed(const types::agent::ConnectorError& error, std::string follow_up);
    // An answer to a permission or question that did not reach the agent: the user is told.
    rt::Task<void> answer_failed(const types::agent::ConnectorError& error);
    rt::Task<void> restart_agent(bool stopped_only, TimeMs now);
    rt::Task<void> disconnect();
    rt::Task<void> set_config(ConfigChange change);
    void record_recent(const types::ui::ConnInfo& info);
    std::vector<types::ui::AgentConfigOption> config_options() const;

    SessionConfig cfg_;
    rt::Executor strand_;
    rt::Clock& clock_;
    rt::SteadyTime started_;
    // The engine's clock reads milliseconds since the Unix epoch (its records' times are shown as
    // times of day) but moves with the steady clock: the wall time at start plus the steady time
    // since, so a wall clock change never moves a timer.
    TimeMs epoch_ms_ = 0;
    EngineClock engine_clock() const noexcept { return EngineClock{started_, epoch_ms_}; }
    std::optional<conv::engine::Engine> engine_;
    // Until the engine is first used, a settings change builds it anew from them: stepping it
    // would publish its display state (phase home) over the onboarding the windows show.
    bool engine_used_ = false;
    // The input mode of the settings the engine was built from; a rebuild shows a changed one.
    types::ui::InputMode built_mode_{};
    // Shared only with a configuration change still waiting on the connector.
    std::shared_ptr<agents::Connection> slot_;
    std::uint64_t generation_ = 0;
    std::map<conv::engine::TimerKind, TimeMs> timers_;
    rt::Receiver<SessionMsg> inbox_;
    rt::Sender<SessionMsg> self_;
    std::deque<SessionMsg> backlog_;
    bool store_lookup_ = false;  // a hook's or a connect's read of Kiro's store is on the pool
    std::deque<SessionMsg> after_lookup_;
    rt::Doorbell bell_;
    std::optional<PendingResume> pending_resume_;
    // The connection the windows were last told of: a prompt sent is a use of its recent session.
    std::optional<types::ui::ConnInfo> recent_conn_;
    // A connect that failed before its session opened: the failure's phase sub, which the
    // engine's own offline phase keeps, so the connecting screen goes on showing why.
    std::optional<std::string> connect_failure_;
    bool connecting_ = false;  // from a connect's first step until its session is ready
    // A connection that never opened was closed: nothing ended, the windows go back Home.
    bool closed_unopened_ = false;
    std::optional<FollowedChat> followed_;
    std::set<std::string> released_chats_;
    std::optional<std::optional<std::string>> voice_chat_;
    std::shared_ptr<MrmRegistry> registry_;
    std::shared_ptr<DrivenSession> driven_;
    // The installed connection's companion registration, when it is a companion's.
    std::optional<CompanionId> companion_;
    // Companions replaced by another connection: held open, not followed, by `mrm_pid`.
    struct KeptAside {
        std::uint64_t ticket = 0;
        std::shared_ptr<agents::Connection> connection;
    };
    std::map<std::uint32_t, KeptAside> aside_;
    // Actions being carried out, and the engine runs made meanwhile, carried out after them.
    struct LaterActions {
        EngineActions actions;
        TimeMs now = 0;
        bool synthetic = false;
    };
    bool carrying_out_ = false;
    std::deque<LaterActions> carry_out_later_;
    // The conversation log refused a line and the user was told; told again only after it worked.
    bool conversation_log_failing_ = false;
    // The session whose running turn this run listed in open-turns.json; a quit leaves it listed.
    std::optional<std::string> open_turn_session_;
    OpenTurnsWriter open_turns_{cfg_.runtime, cfg_.conversations_dir};
    // Lists the live turn's session as open while the engine has a turn under way, and takes it
    // off when that turn is over; keeps the first words of each reply the engine saw cut. The
    // answer of a new listing, for the prompt to wait on.
    std::optional<rt::OneshotReceiver<bool>> keep_open_turn_listed();
};

template <class T>
rt::Task<T> Actor::serving(rt::Task<T> op) {
    auto [tx, rx] = rt::oneshot<T>();
    auto body = [op = std::move(op), tx = std::move(tx)]() mutable -> rt::Task<void> {
        T result = co_await std::move(op);
        (void)tx.send(std::move(result));
    };
    rt::spawn(strand_, std::move(body));
    auto got = co_await serve_until(rx, std::nullopt);
    if (!got) log::panic("session actor: an awaited operation vanished");
    co_return std::move(*got);
}

template <class T>
rt::Task<std::optional<T>> Actor::serve_until(rt::OneshotReceiver<T>& rx,
                                              std::optional<rt::SteadyTime> deadline) {
    rx.attach(bell_);
    for (;;) {
        auto got = rx.try_recv();
        if (got) co_return std::move(*got);
        if (got.error() == rt::RecvError::closed) co_return std::nullopt;
        if (deadline && clock_.now() >= *deadline) co_return std::nullopt;
        bool took = false;
        while (backlog_.size() < cfg_.timings.backlog_limit) {
            auto m = inbox_.try_recv();
            if (!m) break;
            backlog_.push_back(std::move(*m));
            took = true;
        }
        if (took) continue;
        auto woke = co_await bell_.wait(clock_, deadline);
        (void)woke;
    }
}

// A message the actor will never handle (it has stopped): a held hook among it is let go.
void let_go(SessionMsg& m);

template <class Job, class Answer>
void Actor::look_up_store(Job job, Answer answer) {
    store_lookup_ = true;
    auto task = [runtime = cfg_.runtime, self = self_, job = std::move(job),
                 answer = std::move(answer)]() mutable -> rt::Task<void> {
        auto found = co_await rt::blocking(*runtime, std::move(job));
        SessionMsg m = answer(std::move(found));
        auto sent = co_await self.async_send(std::move(m));
        if (!sent) let_go(sent.error().value);
    };
    rt::spawn(cfg_.runtime->executor(), std::move(task));
}

// ---- the tasks that feed the inbox ----
rt::Task<void> forward_voice_events(rt::Receiver<VoiceEvent> events, rt::Sender<SessionMsg> inbox,
                                    EngineClock clock);
rt::Task<void> forward_connector_events(rt::Receiver<AgentEvent> events, rt::Sender<SessionMsg> inbox,
                                        std::uint64_t generation);
// Reads and drops a connection's events (one kept aside that was never installed).
rt::Task<void> drain_events(rt::Receiver<AgentEvent> events);
rt::Task<void> watch_runner_state(rt::WatchReceiver<agents::acp::RunnerStatus> state,
                                  rt::Sender<SessionMsg> inbox, std::uint64_t generation);
rt::Task<void> forward_hook_messages(rt::Receiver<agents::kiro::HookTurn> turns,
                                     rt::Sender<SessionMsg> inbox);
// Every change of the settings, as the latest settings, to the engine.
rt::Task<void> forward_settings_changes(rt::WatchReceiver<types::settings::Settings> settings,
                                        rt::Sender<SessionMsg> inbox);
// `pending` is the answer still to come, or the outcome already known.
using agents::PendingConfig;
rt::Task<void> await_config_reply(ConfigChange change, PendingConfig pending, rt::Sender<SessionMsg> inbox,
                                  std::uint64_t generation, rt::Clock& clock,
                                  std::chrono::milliseconds limit);

}  // namespace mrm::desktop::session
