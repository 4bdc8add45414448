// The companion socket's task and the registered companion's connector.
#include "session/companion.hpp"

#include "session/actor.hpp"

#include <fmt/format.h>
#include <mrm/rt/timer.hpp>
#include "app/recents.hpp"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>

namespace mrm::desktop::session {

namespace ipc = platform::ipc;
namespace kiro = agents::kiro;
using types::agent::ConnectorKind;

namespace {

// A peer's text as it may appear in the log: bounded, control characters escaped, so it cannot
// forge a line of its own.
std::string loggable(std::string_view text) {
    constexpr std::size_t kMax = 1024;
    std::size_t end = std::min(text.size(), kMax);
    // Never cut inside a character.
    while (end < text.size() && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::string out;
    for (char ch : text.substr(0, end)) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            out += fmt::format("\\x{:02X}", c);
        else
            out += ch;
    }
    if (end < text.size()) out += "…";
    return out;
}

class SocketListener final : public CompanionListener {
  public:
    explicit SocketListener(ipc::SocketServer server) : server_(std::move(server)) {}
    rt::Task<std::expected<ipc::AcceptedClient, std::error_code>> accept() override {
        co_return co_await server_.accept();
    }

  private:
    ipc::SocketServer server_;
};

class RegisteredCompanion final : public agents::Connector {
  public:
    RegisteredCompanion(std::unique_ptr<kiro::KiroAttach> inner, rt::Receiver<AgentEvent> events,
                        std::shared_ptr<platform::UniqueFd> socket)
        : inner_(std::move(inner)), tap_(std::move(events)), socket_(std::move(socket)) {}

    ConnectorKind kind() const override { return inner_->kind(); }
    rt::Task<types::agent::ConnResult<types::agent::TurnId>> send_prompt(
        std::string text, types::agent::PromptKind k) override {
        return inner_->send_prompt(std::move(text), k);
    }
    rt::Task<ConnResult<>> send_follow_up(std::string text, types::agent::FollowUpDelivery d) override {
        return inner_->send_follow_up(std::move(text), d);
    }
    rt::Task<ConnResult<>> cancel_turn() override { return inner_->cancel_turn(); }
    rt::Task<ConnResult<>> answer_permission(types::ids::PermKey key,
                                             types::permission::PermChoice c) override {
        return inner_->answer_permission(std::move(key), std::move(c));
    }
    rt::Task<ConnResult<>> answer_question(types::agent::QuestionKey key,
                                           types::agent::QuestionAnswer answer) override {
        return inner_->answer_question(std::move(key), std::move(answer));
    }
    rt::Task<ConnResult<>> set_config(ConfigChange change) override {
        return inner_->set_config(std::move(change));
    }
    rt::Task<ConnResult<>> close(bool hard) override {
        // The connector's reader would hold the socket open until the companion's next line.
        if (*socket_) (void)::shutdown(socket_->get(), SHUT_RDWR);
        return inner_->close(hard);
    }
    rt::Receiver<AgentEvent> take_events() override { return tap_.take(); }

  private:
    std::unique_ptr<kiro::KiroAttach> inner_;
    agents::EventTap tap_;
    std::shared_ptr<platform::UniqueFd> socket_;
};

// Passes the connector's events on; their end is the end of the companion's connection, and its
// socket is shut down (the kept copy would otherwise hold it open). The registry then forgets the
// companion, its aside mark too when it is exiting, and the session lets go of a connection it
// held aside.
// A lost line's "still runs there" holds only while the companion and its Kiro do: when either
// ends before the companion is back, the agent ended. Ends when the connector is dropped (a new
// connection replaced it, or the session moved on).
rt::Task<void> watch_lost_line(rt::Sender<AgentEvent>& to, std::uint32_t mrm_pid, LostLineWatch const& w) {
    if (!w.clock || !w.probe || !w.probe->image_name) co_return;
    auto started = [&](std::uint32_t pid) -> std::optional<std::int64_t> {
        return w.probe->start_ms ? w.probe->start_ms(pid) : std::nullopt;
    };
    struct Watched {
        std::uint32_t pid;
        std::optional<std::int64_t> started;
    };
    std::vector<Watched> watched{{mrm_pid, started(mrm_pid)}};
    if (w.child_pid != 0) watched.push_back({w.child_pid, started(w.child_pid)});
    // A number taken by another process is an end too.
    auto ended = [&](Watched const& p) {
        return !w.probe->image_name(p.pid) || (p.started && started(p.pid) != p.started);
    };
    while (!to.is_closed()) {
        co_await rt::sleep_for(*w.clock, w.period);
        if (to.is_closed()) co_return;
        if (std::ranges::none_of(watched, ended)) continue;
        session_log.info("companion ended while its line was lost", log::kv("mrm_pid", mrm_pid));
        AgentEvent event = types::agent::ev::AgentExited{};
        (void)co_await to.async_send(std::move(event));
        co_return;
    }
}

rt::Task<void> relay_companion_events(rt::Receiver<AgentEvent> from, rt::Sender<AgentEvent> to,
                                      std::shared_ptr<MrmRegistry> registry, std::uint32_t mrm_pid,
                                      MrmRegistry::Ticket ticket, std::shared_ptr<platform::UniqueFd> socket,
                                      SessionHandle session, LostLineWatch watch) {
    bool exited = false;
    bool lost_running = false;
    for (;;) {
        auto event = co_await from.async_recv();
        if (!event) break;
        // The companion's own word that its agent ended (a lost socket carries no code).
        if (auto const* gone = std::get_if<types::agent::ev::AgentExited>(&*event)) {
            if (gone->code)
                exited = true;
            else if (gone->still_running)
                lost_running = true;
        }
        auto sent = co_await to.async_send(std::move(*event));
        if (!sent) break;
    }
    if (*socket) (void)::shutdown(socket->get(), SHUT_RDWR);
    registry->unregister(mrm_pid, ticket);
    registry->connection_ended(mrm_pid, exited);
    co_await session.companion_ended(CompanionId{mrm_pid, ticket});
    if (lost_running) co_await watch_lost_line(to, mrm_pid, watch);
}

// Handshakes waiting for their hello at once; a companion beyond them is turned away.
constexpr std::size_t kMaxHandshakes = 32;

struct Handshake {
    rt::Runtime* runtime;
    rt::Clock* clock;
    kiro::KiroAttachOptions attach;
    std::shared_ptr<MrmRegistry> registry;
    SessionHandle session;
    std::shared_ptr<std::atomic<std::size_t>> in_flight;
    std::shared_ptr<RefusedPeers> refused;
};

// One admitted companion, from its hello (within the attach options' limit) to the session actor.
rt::Task<void> take_companion(Handshake h, ipc::AcceptedClient client) {
    struct Done {
        std::atomic<std::size_t>& n;
        ~Done() { --n; }
    } done{*h.in_flight};
    // Only to end a connection this task refuses after its connector has started: the
    // connector's reader would otherwise hold it open until the companion's next line.
    platform::UniqueFd control(::fcntl(client.fd.get(), F_DUPFD_CLOEXEC, 0));
    const auto peer_pid = static_cast<std::uint32_t>(client.pid);
    auto made = co_await kiro::KiroAttach::start(*h.runtime, *h.clock, std::move(client), h.attach);
    if (!made) {
        // `mrm kiro` knocks once to learn whether murmel runs and hangs up before any hello: that
        // is no failed handshake, and every start with murmel running would otherwise warn.
        const std::string why = made.error().display();
        if (made.error().kind == types::agent::ConnectorError::Kind::Closed)
            session_log.debug("mrm pipe closed before its hello");
        else if (h.refused->first(peer_pid, why))  // a companion refused so tries again every second
            session_log.warn("mrm pipe handshake failed", log::kv("error", why), log::kv("pid", peer_pid));
        else
            session_log.debug("mrm pipe handshake failed", log::kv("error", why), log::kv("pid", peer_pid));
        co_return;
    }
    const kiro::CompanionInfo info = (*made)->info();
    auto folder = peer_folder(info.cwd, info.mrm_pid, *h.refused);
    if (!folder) {
        if (control) (void)::shutdown(control.get(), SHUT_RDWR);
        co_return;  // the connector is dropped here
    }
    // A companion murmel let go of only came back (its connection ended, on either side): it
    // stays aside, or the user's Disconnect would be undone and two companions would take the
    // session from each other at every reconnect.
    const bool aside = h.registry->set_aside(info.mrm_pid);
    const auto ticket =
        h.registry->register_peer(MrmPeer{*folder, info.child_pid, info.tui_pid, info.mrm_pid});
    auto tell = (*made)->aside_teller();
    LostLineWatch watch{
        h.clock,
        h.attach.probe ? h.attach.probe : std::make_shared<const kiro::ProcessProbe>(kiro::system_probe()),
        h.attach.poll_interval, info.child_pid.value_or(0)};
    auto connector = registered_companion(*h.runtime, std::move(*made), h.registry, ticket,
                                          std::move(control), h.session, std::move(watch));
    agents::Connection connection(std::move(connector));
    const CompanionId id{info.mrm_pid, ticket, std::move(tell), info.child_pid};
    bool taken = false;
    ConnectorInfo attach_info{*folder, std::nullopt};
    if (aside)
        taken = co_await h.session.keep_aside(std::move(connection), std::move(attach_info), id);
    else
        taken = co_await h.session.hand_over(std::move(connection), std::move(attach_info), id);
    if (!taken) {
        h.registry->unregister(info.mrm_pid, ticket);
        co_return;
    }
    if (aside) co_return;
    // Gone again already: the registry keeps no mark for it.
    (void)h.registry->mark_current(info.mrm_pid, ticket);
}

}  // namespace

bool RefusedPeers::first(std::uint32_t mrm_pid, std::string_view why) {
    constexpr std::size_t kKept = 64;
    std::lock_guard lock(mu_);
    for (auto const& [pid, seen] : seen_)
        if (pid == mrm_pid && seen == why) return false;
    if (seen_.size() >= kKept) seen_.pop_front();
    seen_.emplace_back(mrm_pid, std::string(why));
    return true;
}

std::optional<std::string> peer_folder(std::string_view cwd, std::uint32_t mrm_pid, RefusedPeers& refused) {
    auto valid = app::validate_folder(cwd);
    if (valid) return std::string(cwd);
    // Its companion tries again every second or so while it runs: once is enough to say it.
    const std::string shown = loggable(cwd);
    if (refused.first(mrm_pid, shown))
        session_log.warn(
            "mrm peer sent an invalid cwd", log::kv("cwd", shown), log::kv("error", valid.error()),
            log::kv("mrm_pid", mrm_pid),
            log::kv("effect", "its session is not followed; its reconnects are logged at debug level"));
    else
        session_log.debug("mrm peer sent an invalid cwd", log::kv("cwd", shown), log::kv("mrm_pid", mrm_pid));
    return std::nullopt;
}

BindCompanionListener socket_listener(rt::Executor ex, ipc::ServerConfig cfg) {
    return [ex = std::move(ex),
            cfg = std::move(cfg)]() -> std::expected<std::unique_ptr<CompanionListener>, std::error_code> {
        auto server = ipc::SocketServer::bind(ex, cfg);
        if (!server) return std::unexpected(server.error());
        return std::make_unique<SocketListener>(std::move(*server));
    };
}

std::unique_ptr<agents::Connector> registered_companion(rt::Runtime& runtime,
                                                        std::unique_ptr<kiro::KiroAttach> connector,
                                                        std::shared_ptr<MrmRegistry> registry,
                                                        MrmRegistry::Ticket ticket, platform::UniqueFd socket,
                                                        SessionHandle session, LostLineWatch watch) {
    auto [tx, rx] = rt::channel<AgentEvent>(kiro::KiroAttach::kEvents);
    const auto pid = connector->info().mrm_pid;
    auto shared = std::make_shared<platform::UniqueFd>(std::move(socket));
    rt::spawn(runtime.make_strand(),
              relay_companion_events(connector->take_events(), std::move(tx), std::move(registry), pid,
                                     ticket, shared, std::move(session), std::move(watch)));
    return std::make_unique<RegisteredCompanion>(std::move(connector), std::move(rx), std::move(shared));
}

rt::Task<void> companion_task(CompanionTaskSetup s) {
    auto backoff = s.backoff.first;
    auto pause = [&]() -> rt::Task<void> {
        co_await rt::sleep_for(*s.clock, backoff);
        backoff = std::min(backoff * 2, s.backoff.max);
    };
    auto refused = std::make_shared<RefusedPeers>();
    while (!s.session.sender().is_closed()) {
        auto listener = s.bind();
        if (!listener) {
            session_log.warn("mrm pipe server bind failed", log::kv("error", listener.error().message()),
                             log::kv("retry_ms", backoff.count()));
            co_await pause();
            continue;
        }
        session_log.info("mrm pipe server ready", log::kv("pipe", s.where));
        auto in_flight = std::make_shared<std::atomic<std::size_t>>(0);
        for (;;) {
            auto client = co_await (*listener)->accept();
            if (!client) {
                session_log.warn("mrm pipe accept failed", log::kv("error", client.error().message()),
                                 log::kv("retry_ms", backoff.count()));
                break;  // a fresh listener after the back-off
            }
            backoff = s.backoff.first;
            if (s.session.sender().is_closed()) co_return;
            // Each hello is awaited on its own, so a silent companion never holds up the next.
            if (in_flight->load() >= kMaxHandshakes) {
                session_log.warn("mrm pipe client turned away: too many handshakes at once",
                                 log::kv("pid", client->pid));
                continue;  // the client is closed here
            }
            ++*in_flight;
            rt::spawn(s.runtime->make_strand(),
                      take_companion(
                          Handshake{s.runtime, s.clock, s.attach, s.registry, s.session, in_flight, refused},
                          std::move(*client)));
        }
        listener->reset();
        co_await pause();
    }
}

}  // namespace mrm::desktop::session
