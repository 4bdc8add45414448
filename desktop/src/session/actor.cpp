// The session actor's loop and the messages it handles.
#include "session/actor.hpp"

#include "session/companion.hpp"
#include "session/conversation_log.hpp"
#include "session/factory.hpp"

#include <mrm/agents/kiro/hook_listener.hpp>

#include <mrm/json/debug.hpp>
#include <mrm/rt/select.hpp>

#include <boost/asio/strand.hpp>

namespace mrm::desktop::session {

namespace acp = agents::acp;
namespace upd = conv::engine::upd;
namespace ui = types::ui;
using types::agent::ConnectorError;

const log::Logger session_log("murmel_lib::session_actor");

namespace {

// The wait used while no timer is armed; it is never reached in practice.

}  // namespace

std::string_view brand_label(ui::AgentBrand brand) noexcept {
    switch (brand) {
        case ui::AgentBrand::Kiro:
            return "Kiro CLI";
        case ui::AgentBrand::Opencode:
            return "OpenCode";
        case ui::AgentBrand::Claude:
            return "Claude Code";
        case ui::AgentBrand::Cursor:
            return "Cursor CLI";
        case ui::AgentBrand::Other:
            break;
    }
    return "Agent";
}

Actor::Actor(SessionConfig config, rt::Executor strand, rt::Receiver<SessionMsg> inbox,
             rt::Sender<SessionMsg> self)
    : cfg_(std::move(config)),
      strand_(std::move(strand)),
      clock_(cfg_.clock ? *cfg_.clock : cfg_.runtime->clock()),
      started_(clock_.now()),
      inbox_(std::move(inbox)),
      self_(std::move(self)),
      registry_(cfg_.registry ? cfg_.registry : std::make_shared<MrmRegistry>()),
      driven_(cfg_.driven ? cfg_.driven : std::make_shared<DrivenSession>()) {
    inbox_.attach(bell_);
}

TimeMs Actor::now_ms() const {
    return engine_clock().at(clock_.now());
}

std::uint64_t Actor::wall_ms() const {
    const auto d = clock_.wall_now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

rt::Task<void> Actor::run() {
    started_ = clock_.now();
    epoch_ms_ = wall_ms();
    {
        // The engine reads its own copy of the settings: it is told each change after this one.
        rt::WatchReceiver<types::settings::Settings> changes = cfg_.settings;
        auto settings = changes.borrow_and_update();
        engine_.emplace(*settings, cfg_.engine);
        built_mode_ = settings->input.mode;
        rt::spawn(cfg_.runtime->executor(), forward_settings_changes(std::move(changes), self_));
    }
    if (cfg_.voice) {
        auto events = cfg_.voice->take_events();
        rt::spawn(cfg_.runtime->executor(), forward_voice_events(std::move(events), self_, engine_clock()));
    }
    for (;;) {
        bool busy = false;
        for (auto source : rt::shuffled_order<2>()) {
            if (source == 0) {
                std::optional<SessionMsg> m;
                if (!backlog_.empty()) {
                    m.emplace(std::move(backlog_.front()));
                    backlog_.pop_front();
                } else if (auto got = inbox_.try_recv()) {
                    m.emplace(std::move(*got));
                } else if (got.error() == rt::RecvError::closed) {
                    co_return;
                }
                if (m) {
                    const bool go_on = co_await dispatch(std::move(*m));
                    if (!go_on) {
                        wind_up();
                        co_return;
                    }
                    busy = true;
                    break;
                }
            } else if (!timers_.empty()) {
                TimeMs due = std::numeric_limits<TimeMs>::max();
                for (const auto& [kind, at] : timers_) due = std::min(due, at);
                if (due <= now_ms()) {
                    co_await deadline_step();
                    busy = true;
                    break;
                }
            }
        }
        if (busy) continue;
        std::optional<rt::SteadyTime> deadline;
        if (!timers_.empty()) {
            TimeMs due = std::numeric_limits<TimeMs>::max();
            for (const auto& [kind, at] : timers_) due = std::min(due, at);
            deadline = started_ + std::chrono::milliseconds(due > epoch_ms_ ? due - epoch_ms_ : 0);
        }
        auto woke = co_await bell_.wait(clock_, deadline);
        (void)woke;
    }
}

void let_go(SessionMsg& m) {
    if (auto* h = std::get_if<msg::Hook>(&m)) h->turn.release("murmel is shutting down");
    if (auto* c = std::get_if<msg::HookChecked>(&m)) c->hook.turn.release("murmel is shutting down");
}

void Actor::wind_up() {
    // Nothing queued behind the shutdown is handled; a held stop hook among
    // it is answered now rather than left to its own limit.
    inbox_.close();
    for (auto& m : after_lookup_) let_go(m);
    after_lookup_.clear();
    for (auto& m : backlog_) let_go(m);
    backlog_.clear();
    while (auto m = inbox_.try_recv()) let_go(*m);
}

bool Actor::waits_for_lookup(SessionMsg const& m) {
    return std::holds_alternative<msg::Connect>(m) || std::holds_alternative<msg::Attach>(m) ||
           std::holds_alternative<msg::Companion>(m) || std::holds_alternative<msg::Hook>(m);
}

void Actor::lookup_done() {
    store_lookup_ = false;
    // Ahead of whatever the inbox holds, in the order they came.
    while (!after_lookup_.empty()) {
        backlog_.push_front(std::move(after_lookup_.back()));
        after_lookup_.pop_back();
    }
}

rt::Task<void> Actor::deadline_step() {
    const TimeMs now = now_ms();
    for (auto it = timers_.begin(); it != timers_.end();) {
        if (it->second <= now) {
            it = timers_.erase(it);
        } else {
            ++it;
        }
    }
    EngineInput tick{conv::engine::Tick{}};
    co_await step(std::move(tick));
}

rt::Task<bool> Actor::dispatch(SessionMsg m) {
    if (store_lookup_ && waits_for_lookup(m)) {
        after_lookup_.push_back(std::move(m));
        co_return true;
    }
    if (auto* in = std::get_if<msg::Input>(&m)) {
        co_await step(std::move(in->input));
    } else if (auto* a = std::get_if<msg::Agent>(&m)) {
        if (a->generation == generation_) {
            EngineInput input{std::move(a->event)};
            co_await step(std::move(input));
        } else {
            session_log.debug("dropping event from a replaced connector",
                              log::kv("generation", a->generation), log::kv("current", generation_),
                              log::kv("event", json::debug_string(a->event)));
        }
    } else if (auto* c = std::get_if<msg::Connect>(&m)) {
        co_await connect(std::move(*c));
    } else if (auto* at = std::get_if<msg::Attach>(&m)) {
        co_await attach(std::move(*at));
    } else if (auto* comp = std::get_if<msg::Companion>(&m)) {
        // The user may have picked it on Home between its registration and now: it is followed then.
        if (comp->aside && comp->companion && registry_->set_aside(comp->companion->mrm_pid)) {
            // Never installed, so nobody reads its events: they are drained, so its companion
            // is still answered.
            rt::spawn(cfg_.runtime->executor(), drain_events(comp->connection.take_events()));
            keep_aside(std::make_shared<agents::Connection>(std::move(comp->connection)), *comp->companion);
        } else {
            const bool taken_back = comp->aside;
            const auto companion = comp->companion;
            co_await replace(std::move(comp->connection), std::move(comp->info), comp->companion);
            if (taken_back && companion) (void)registry_->mark_current(companion->mrm_pid, companion->ticket);
        }
    } else if (auto* ended = std::get_if<msg::CompanionEnded>(&m)) {
        companion_ended(ended->companion);
    } else if (auto* found = std::get_if<msg::CompanionFound>(&m)) {
        co_await companion_found(std::move(*found));
    } else if (auto* h = std::get_if<msg::Hook>(&m)) {
        co_await hook(std::move(*h));
    } else if (auto* checked = std::get_if<msg::HookChecked>(&m)) {
        co_await hook_checked(std::move(*checked));
    } else if (auto* read = std::get_if<msg::ChatModelRead>(&m)) {
        co_await chat_model_read(std::move(*read));
    } else if (auto* r = std::get_if<msg::RunnerState>(&m)) {
        if (r->generation == generation_) {
            co_await runner_phase(r->state);
        } else {
            session_log.debug("dropping phase from a replaced connector",
                              log::kv("generation", r->generation), log::kv("current", generation_),
                              log::kv("phase", json::debug_string(r->state)));
        }
    } else if (auto* cr = std::get_if<msg::ConfigResult>(&m)) {
        co_await config_result(std::move(*cr));
    } else if (auto* s = std::get_if<msg::Shutdown>(&m)) {
        // Parked agents end with the program as the live one does, at the same time: a launcher
        // that forks leaves what the death signal does not reach.
        auto [parked_tx, parked_rx] = rt::oneshot<bool>();
        rt::spawn(cfg_.runtime->executor(),
                  [pool = cfg_.warm_pool, tx = std::move(parked_tx)]() mutable -> rt::Task<void> {
                      co_await acp::close_parked(pool);
                      (void)tx.send(true);
                  });
        co_await close_current(true, true);
        aside_.clear();  // their companions reconnect to the next murmel
        auto parked = co_await parked_rx.async_recv();
        (void)parked;
        // Refuse new messages before answering: once shutdown() returns, a send says "stopped"
        // instead of being queued behind the shutdown and dropped.
        inbox_.close();
        (void)s->reply.send(std::monostate{});
        co_return false;
    }
    co_return true;
}

// ---- connections ----------------------------------------------------------------------

rt::Task<std::uint64_t> Actor::new_generation(bool connected, bool clear_transcript) {
    if (connected) {
        UiUpdate update_ = upd::Conn{std::nullopt};
        co_await publish_update(std::move(update_));
    }
    if (clear_transcript) {
        UiUpdate update_ = upd::TranscriptClear{};
        co_await publish_update(std::move(update_));
    }
    ++generation_;
    pending_resume_.reset();
    connect_failure_.reset();
    connecting_ = false;
    closed_unopened_ = false;
    co_return generation_;
}

rt::Task<void> Actor::show_connecting() {
    connecting_ = true;
    for (const char* sub : {"spawn", "session", "voiceRule", "stt", "tts"}) {
        {
            UiUpdate update_ = upd::Phase{ui::Phase::Connecting, std::string(sub)};
            co_await publish_update(std::move(update_));
        }
    }
    {
        UiUpdate update_ = upd::Navigate{ui::Screen::Connecting};
        co_await publish_update(std::move(update_));
    }
}

rt::Task<void> Actor::show_target(ui::ConnectTarget target) {
    ui::UiEvent event = ui::ev::Connecting{0, std::move(target)};
    (void)co_await cfg_.ui.send(std::move(event));
}

rt::Task<void> Actor::close_current(bool hard, bool quitting) {
    if (!slot_) co_return;
    companion_.reset();
    driven_->set(std::nullopt);
    auto connection = std::exchange(slot_, nullptr);
    auto op = quitting ? connection->close_for_quit() : connection->close(hard);
    auto outcome = co_await serving(std::move(op));
    (void)outcome;  // a failed close still drops the connection
}

void Actor::install(agents::Connection connection, ConnectorInfo info, std::uint64_t generation) {
    companion_.reset();  // `replace` names a companion's after this
    // An ACP agent's ready event refines the kind (and the voice rule that
    // goes with it); any other connector knows its kind for sure.
    engine_used_ = true;
    engine_->set_connector_kind(connection.kind(), connection.kind_is_final());
    engine_->attach_connector(std::move(info), now_ms());
    if (auto status = connection.status()) {
        rt::spawn(cfg_.runtime->executor(), watch_runner_state(std::move(*status), self_, generation));
    }
    auto events = connection.take_events();
    rt::spawn(cfg_.runtime->executor(), forward_connector_events(std::move(events), self_, generation));
    slot_ = std::make_shared<agents::Connection>(std::move(connection));
}

rt::Task<void> Actor::replace_current(std::optional<CompanionId> incoming) {
    // A companion's connection is kept open, not followed: closing it would make its companion
    // reconnect and take the session back. The same companion coming back replaces its own.
    if (slot_ && companion_ && (!incoming || incoming->mrm_pid != companion_->mrm_pid)) {
        set_current_aside();
        co_return;
    }
    co_await close_current(true);
}

void Actor::set_current_aside() {
    const CompanionId id = *std::exchange(companion_, std::nullopt);
    // Marked aside before it stops being current, so no reader sees it as neither.
    registry_->hold_aside(id.mrm_pid);
    registry_->clear_current(id.mrm_pid, id.ticket);
    keep_aside(std::exchange(slot_, nullptr), id);
}

void Actor::keep_aside(std::shared_ptr<agents::Connection> connection, CompanionId id) {
    // Entries whose companion has gone (or came back under a new registration) are dropped.
    std::erase_if(aside_, [&](auto const& e) { return !registry_->holds(e.first, e.second.ticket); });
    if (!registry_->holds(id.mrm_pid, id.ticket)) return;
    session_log.info("companion kept aside", log::kv("mrm_pid", id.mrm_pid));
    // Its terminal says so: the user there would otherwise think their voice still goes to it.
    if (id.tell_aside) id.tell_aside(true);
    aside_.insert_or_assign(id.mrm_pid, KeptAside{id.ticket, std::move(connection)});
}

void Actor::companion_ended(CompanionId const& id) {
    auto it = aside_.find(id.mrm_pid);
    if (it == aside_.end() || it->second.ticket != id.ticket) return;  // a newer connection's
    session_log.info("kept companion gone", log::kv("mrm_pid", id.mrm_pid));
    aside_.erase(it);
}

rt::Task<void> Actor::connect(msg::Connect m) {
    if (!continues_kiro_chat(m.request)) {
        co_await start_connect(std::move(m), std::nullopt);
        co_return;
    }
    // The chat's session.json names its model; a slow or odd store must not hold the actor.
    auto job = [request = m.request] { return continued_chat_model(request); };
    look_up_store(std::move(job), [m = std::move(m)](std::optional<std::string> model) mutable -> SessionMsg {
        return msg::ChatModelRead{std::move(m), std::move(model)};
    });
}

rt::Task<void> Actor::chat_model_read(msg::ChatModelRead r) {
    lookup_done();
    co_await start_connect(std::move(r.connect), std::move(r.model));
}

rt::Task<void> Actor::start_connect(msg::Connect m, std::optional<std::string> chat_model) {
    types::settings::Settings settings = *cfg_.settings.borrow();
    auto config = runner_config_for(m.request, settings, cfg_.opencode_default_model);
    if (!config) {
        {
            UiUpdate update_ = upd::Navigate{ui::Screen::Home};
            co_await publish_update(std::move(update_));
        }
        (void)m.reply.send(std::unexpected(std::move(config.error())));
        co_return;
    }
    if (chat_model) config->preferred_model = std::move(chat_model);
    const std::uint64_t generation = co_await new_generation(slot_ != nullptr);
    {
        const bool resumed = m.request.resume_session_id || m.request.continue_chat;
        ui::ConnectTarget target{.agent = m.request.agent,
                                 .agent_label = std::string(brand_label(m.request.agent)),
                                 .way = resumed ? ui::ConnectWay::Resume : ui::ConnectWay::Start,
                                 .folder = m.request.folder,
                                 .session_id = m.request.resume_session_id,
                                 .continue_chat = m.request.continue_chat};
        co_await show_target(std::move(target));
    }
    co_await show_connecting();
    co_await replace_current(std::nullopt);
    if (m.request.resume_session_id)
        pending_resume_ = PendingResume{*m.request.resume_session_id, m.request.agent};
    ConnectorInfo info{m.request.folder, m.request.resume_session_id};
    // A turn of that session was under way when murmel last ended: its reply was cut off there;
    // and the replies cut before their end earlier.
    if (info.resume_session_id) {
        auto job = [writer = open_turns_] { return writer.read_through(); };
        const OpenTurns turns = co_await rt::blocking(*cfg_.runtime, std::move(job));
        info.last_turn_open = std::ranges::count(turns.open, *info.resume_session_id) != 0;
        if (const auto* cut = turns.cut_of(*info.resume_session_id)) {
            info.cut_replies = cut->replies;
            info.cut_prompts = cut->prompts;
        }
    }
    if (cfg_.warm_pool) config->warm_pool = cfg_.warm_pool;
    auto handle = cfg_.connect_acp ? cfg_.connect_acp(std::move(*config))
                                   : acp::connect(std::move(*config), cfg_.runtime->executor(), clock_);
    install(agents::Connection(std::move(handle)), std::move(info), generation);
    (void)m.reply.send(std::expected<void, CmdError>{});
}

rt::Task<void> Actor::replace(agents::Connection connection, ConnectorInfo info,
                              std::optional<CompanionId> companion) {
    // The followed companion's own run coming back after its line broke (its Kiro ran on): the
    // conversation goes on, and what the windows show of it stays.
    const bool same_run = slot_ && companion && companion_ && companion->mrm_pid == companion_->mrm_pid &&
                          companion->child_pid && companion->child_pid == companion_->child_pid;
    const std::uint64_t generation = co_await new_generation(slot_ != nullptr, !same_run);
    co_await replace_current(companion);
    install(std::move(connection), std::move(info), generation);
    companion_ = companion;
    // Every followed companion hears it: one that was set aside (by this murmel or one before it)
    // says so in its terminal.
    if (companion_ && companion_->tell_aside) companion_->tell_aside(false);
}

rt::Task<void> Actor::runner_phase(const acp::RunnerStatus& state) {
    namespace st = acp::status;
    ui::Phase phase = ui::Phase::Connecting;
    std::string sub;
    if (std::holds_alternative<st::Resolving>(state) || std::holds_alternative<st::Spawning>(state) ||
        std::holds_alternative<st::Restarting>(state)) {
        sub = "spawn";
    } else if (std::holds_alternative<st::Initializing>(state) ||
               std::holds_alternative<st::StartingSession>(state) ||
               std::holds_alternative<st::LoadingSession>(state)) {
        sub = "session";
    } else if (std::holds_alternative<st::Ready>(state)) {
        phase = ui::Phase::Listening;
        sub = "ready";
    } else if (std::holds_alternative<st::Warm>(state)) {
        sub = "ready";
    } else if (const auto* f = std::get_if<st::Failed>(&state)) {
        phase = ui::Phase::Offline;
        // A program that could not be started failed the checklist's first step, not the session.
        const bool started = !std::holds_alternative<agents::agent_error::NotFound>(f->value) &&
                             !std::holds_alternative<agents::agent_error::Spawn>(f->value);
        // Shown after "Couldn't connect": a launch failure by its cause alone.
        sub = (started ? "fail:session:" : "fail:spawn:") + f->value.reason();
        // Only a session that never opened is still on the connecting screen.
        if (connecting_) connect_failure_ = sub;
        connecting_ = false;
        session_log.warn("agent connection failed", log::kv("reason", f->value.display()));
    } else {
        sub = "fail:session:closed";
    }
    const bool ready = std::holds_alternative<st::Ready>(state);
    if (ready) {
        connecting_ = false;
        connect_failure_.reset();
    } else if (connect_failure_ && !sub.starts_with("fail:")) {
        // The failed agent starts again (a restart): its next failure is the one to show.
        connect_failure_.reset();
        connecting_ = true;
    }
    UiUpdate update = upd::Phase{phase, std::move(sub)};
    co_await publish_update(std::move(update));
    if (ready) {
        UiUpdate update_ = upd::Navigate{ui::Screen::Session};
        co_await publish_update(std::move(update_));
        // "listening" finished the connecting screen; the session screen shows the conversation's
        // own phase (push-to-talk idle, typing only, a prompt already sent).
        if (engine_) co_await carry_out(engine_->republish_display(now_ms()), now_ms(), false);
    }
}

rt::Task<void> Actor::config_result(msg::ConfigResult m) {
    if (m.generation != generation_) {
        session_log.debug("dropping config result from a replaced connector",
                          log::kv("generation", m.generation), log::kv("current", generation_));
        co_return;
    }
    if (m.result) co_return;
    const std::string error = m.result.error().display();
    session_log.warn("agent config change failed", log::kv("error", error),
                     log::kv("change", json::debug_string(m.change)));
    // The agent's own reason says more than its error code.
    const auto& failure = m.result.error();
    co_await config_refused(
        "config-failed", ui::ToastTone::Red,
        std::holds_alternative<types::agent::change::Model>(m.change) ? "Couldn't change the model"
                                                                      : "Couldn't change that setting",
        failure.kind == ConnectorError::Kind::Agent && !failure.text.empty() ? failure.text : error);
}

// The choice did not take: say why, and give the pickers what is in force again.
rt::Task<void> Actor::config_refused(std::string id, ui::ToastTone tone, std::string title,
                                     std::string text) {
    ui::Toast toast;
    toast.id = std::move(id);
    toast.tone = tone;
    toast.icon = "alert";
    toast.title = std::move(title);
    toast.text = std::move(text);
    toast.ttl_ms = 6000;
    {
        UiUpdate update_ = upd::Toast{std::move(toast)};
        co_await publish_update(std::move(update_));
    }
    {
        UiUpdate update_ = upd::AgentConfig{config_options()};
        co_await publish_update(std::move(update_));
    }
}

// ---- start and the handle -------------------------------------------------------------

SessionHandle start(SessionConfig config) {
    auto [tx, rx] = rt::channel<SessionMsg>(kInboxCapacity);
    auto strand = boost::asio::make_strand(config.runtime->executor());
    rt::Runtime& runtime = *config.runtime;
    rt::Clock& clock = config.clock ? *config.clock : runtime.clock();
    if (!config.registry) config.registry = std::make_shared<MrmRegistry>();
    SessionHandle handle(tx);
    std::optional<std::filesystem::path> companion_home;
    agents::kiro::DescendantsFn companion_descendants;
    if (config.companions) {
        auto& server = *config.companions;
        companion_home = server.attach.kiro_home;
        companion_descendants = server.attach.descendants;
        CompanionTaskSetup setup{&runtime,
                                 &clock,
                                 socket_listener(runtime.executor(), server.socket),
                                 server.socket.path.string(),
                                 std::move(server.attach),
                                 server.backoff,
                                 config.registry,
                                 handle};
        rt::spawn(runtime.make_strand(), companion_task(std::move(setup)));
        config.companions.reset();
    }
    std::optional<rt::Receiver<agents::kiro::HookTurn>> turns = std::move(config.hook_turns);
    config.hook_turns.reset();
    if (config.hook_socket) {
        // The listener holds the channel's only sender: it serves for as long as the forwarder
        // takes turns.
        auto [hook_tx, hook_rx] = rt::channel<agents::kiro::HookTurn>(kHookTurnCapacity);
        rt::spawn(runtime.make_strand(),
                  agents::kiro::listen_on_hook_socket(runtime, clock, std::move(*config.hook_socket),
                                                      std::move(hook_tx)));
        config.hook_socket.reset();
        turns.emplace(std::move(hook_rx));
    }
    if (turns) rt::spawn(runtime.executor(), forward_hook_messages(std::move(*turns), tx));
    auto actor = std::make_shared<Actor>(std::move(config), strand, std::move(rx), tx);
    actor->companion_kiro_home_ = std::move(companion_home);
    actor->companion_descendants_ = std::move(companion_descendants);
    rt::spawn(strand, [actor]() -> rt::Task<void> { co_await actor->run(); });
    return handle;
}

namespace {

const CmdError kStopped = CmdError::internal("session actor stopped");

}  // namespace

rt::Task<std::expected<void, CmdError>> SessionHandle::send_command(UiCommand command) const {
    SessionMsg m = msg::Input{EngineInput{std::move(command)}};
    auto sent = co_await tx_.async_send(std::move(m));
    if (!sent) co_return std::unexpected(kStopped);
    co_return std::expected<void, CmdError>{};
}

rt::Task<std::expected<void, CmdError>> SessionHandle::connect(ConnectRequest request) const {
    auto [reply, answer] = rt::oneshot<std::expected<void, CmdError>>();
    SessionMsg m = msg::Connect{std::move(request), std::move(reply)};
    auto sent = co_await tx_.async_send(std::move(m));
    if (!sent) co_return std::unexpected(kStopped);
    auto got = co_await answer.async_recv();
    if (!got) co_return std::unexpected(kStopped);
    co_return std::move(*got);
}

rt::Task<std::expected<void, CmdError>> SessionHandle::attach(AttachRequest request) const {
    auto [reply, answer] = rt::oneshot<std::expected<void, CmdError>>();
    SessionMsg m = msg::Attach{std::move(request), std::move(reply)};
    auto sent = co_await tx_.async_send(std::move(m));
    if (!sent) co_return std::unexpected(kStopped);
    auto got = co_await answer.async_recv();
    if (!got) co_return std::unexpected(kStopped);
    co_return std::move(*got);
}

rt::Task<bool> SessionHandle::hand_over(agents::Connection connection, ConnectorInfo info,
                                        std::optional<CompanionId> companion) const {
    SessionMsg m = msg::Companion{std::move(info), std::move(connection), companion, false};
    auto sent = co_await tx_.async_send(std::move(m));
    co_return sent.has_value();
}

rt::Task<bool> SessionHandle::keep_aside(agents::Connection connection, ConnectorInfo info,
                                         CompanionId companion) const {
    SessionMsg m = msg::Companion{std::move(info), std::move(connection), companion, true};
    auto sent = co_await tx_.async_send(std::move(m));
    co_return sent.has_value();
}

rt::Task<void> SessionHandle::companion_ended(CompanionId companion) const {
    SessionMsg m = msg::CompanionEnded{std::move(companion)};
    auto sent = co_await tx_.async_send(std::move(m));
    (void)sent;
}

rt::Task<void> SessionHandle::shutdown() const {
    auto [reply, answer] = rt::oneshot<std::monostate>();
    SessionMsg m = msg::Shutdown{std::move(reply)};
    auto sent = co_await tx_.async_send(std::move(m));
    if (!sent) co_return;
    auto got = co_await answer.async_recv();
    (void)got;
}

}  // namespace mrm::desktop::session
