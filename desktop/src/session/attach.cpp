// The attach request: the rows reached elsewhere are refused with their texts; a running OpenCode
// server's session is attached and replaces the connection.
#include "session/actor.hpp"

#include <mrm/agents/kiro/sessions.hpp>
#include <mrm/agents/kiro/store.hpp>
#include <mrm/agents/opencode/attach.hpp>

#include <algorithm>
#include "app/commands.hpp"
#include "app/http_client.hpp"
#include "app/recents.hpp"

namespace mrm::desktop::session {

namespace oc = agents::opencode;
namespace ui = types::ui;

rt::Task<std::expected<Attached, CmdError>> attach_opencode(rt::Runtime& runtime, rt::Clock& clock,
                                                            std::optional<oc::discovery::OpenCodeDirs> dirs,
                                                            std::filesystem::path proc_root,
                                                            AttachRequest request) {
    using Out = std::expected<Attached, CmdError>;
    // The actor checked the folder; a request without one never reaches this.
    const std::string folder = request.folder.value_or(std::string());
    oc::AttachOptions options(folder);
    options.http = app::shared_client();
    options.session = std::move(request.id);
    options.dirs = std::move(dirs);
    options.proc_root = std::move(proc_root);
    auto made = co_await oc::attach(runtime.executor(), clock, std::move(options));
    if (!made) {
        if (const auto* state = std::get_if<oc::discovery::ServiceState>(&made.error())) {
            // The state's name alone does not say what to do: its sentence follows.
            const std::string why = oc::discovery::describe(*state);
            session_log.warn("OpenCode attach refused: the service is not ready",
                             log::kv("state", std::string(oc::discovery::name_of(*state))),
                             log::kv("why", why));
            co_return Out(
                std::unexpected(CmdError::io("OpenCode service is not ready (" +
                                             std::string(oc::discovery::name_of(*state)) + "): " + why)));
        }
        co_return Out(
            std::unexpected(CmdError::io(std::get<types::agent::ConnectorError>(made.error()).display())));
    }
    co_return Out(Attached{agents::Connection(std::unique_ptr<agents::Connector>(std::move(*made))),
                           ConnectorInfo{folder, std::nullopt}});
}

namespace {

// The companion whose agent holds the Kiro session's lock; none when no companion's does. Reads
// the store's folders, the lock and the companions' processes: for the blocking pool only.
std::optional<std::uint32_t> companion_owning(std::optional<std::filesystem::path> home,
                                              std::string const& session_id,
                                              std::optional<std::string> const& folder,
                                              MrmRegistry const& registry,
                                              agents::kiro::DescendantsFn const& descendants) {
    if (!home) home = agents::kiro::kiro_home();
    if (!home) return std::nullopt;
    auto dir = agents::kiro::find_session_dir(*home, session_id, folder.value_or(std::string()));
    if (!dir) return std::nullopt;
    auto lock = agents::kiro::read_lock_file(*dir / ".lock");
    if (!lock) return std::nullopt;
    for (auto const& row : registry.snapshot(descendants))
        if (std::ranges::binary_search(row.pids, lock->pid)) return row.peer.mrm_pid;
    return std::nullopt;
}

}  // namespace

void Actor::look_up_companion(msg::Attach m) {
    // A slow or large store must not hold the actor: the answer comes back through the inbox.
    auto job = [home = companion_kiro_home_, id = m.request.id, folder = m.request.folder,
                registry = registry_, descendants = companion_descendants_] {
        return companion_owning(home, id, folder, *registry, descendants);
    };
    auto task = [runtime = cfg_.runtime, self = self_, job = std::move(job),
                 m = std::move(m)]() mutable -> rt::Task<void> {
        auto owner = co_await rt::blocking(*runtime, std::move(job));
        SessionMsg found = msg::CompanionFound{std::move(m), owner};
        auto sent = co_await self.async_send(std::move(found));
        (void)sent;  // a stopped actor: the request's reply is dropped, its caller told so
    };
    rt::spawn(cfg_.runtime->executor(), std::move(task));
}

rt::Task<void> Actor::companion_found(msg::CompanionFound f) {
    auto& reply = f.attach.reply;
    // Only a companion murmel let go of is taken back from the list; any other offers itself.
    if (f.owner && registry_->set_aside(*f.owner)) {
        ui::ConnectTarget target{.agent = ui::AgentBrand::Kiro,
                                 .agent_label = std::string(brand_label(ui::AgentBrand::Kiro)),
                                 .way = ui::ConnectWay::Attach,
                                 .folder = f.attach.request.folder.value_or(""),
                                 .session_id = f.attach.request.id,
                                 .route = ui::ConnHow::MrmWrapper};
        co_await show_target(std::move(target));
        co_await take_back(*f.owner);
        (void)reply.send(std::expected<void, CmdError>{});
    } else if (registry_->current()) {
        (void)reply.send(std::unexpected(
            CmdError::busy("murmel is already connected to a mrm session. Disconnect first.")));
    } else {
        (void)reply.send(std::unexpected(
            CmdError::invalid("Start Kiro with `mrm kiro` and murmel will pick it up automatically.")));
    }
}

rt::Task<void> Actor::take_back(std::uint32_t mrm_pid) {
    // Its connection is ended, so that its `mrm` connects again; that connection is followed.
    registry_->take_back(mrm_pid);
    session_log.info("companion taken back", log::kv("mrm_pid", mrm_pid));
    auto it = aside_.find(mrm_pid);
    if (it == aside_.end()) co_return;  // between two connections: the next one is followed
    auto connection = std::move(it->second.connection);
    aside_.erase(it);
    auto op = connection->close(true);
    auto outcome = co_await serving(std::move(op));
    (void)outcome;
}

rt::Task<void> Actor::attach(msg::Attach m) {
    using ui::ConnHow;
    auto refuse = [&](CmdError e) { (void)m.reply.send(std::unexpected(std::move(e))); };
    // The command checked these already; the actor takes requests from elsewhere too.
    if (auto ok = app::validate_id(m.request.id, "session id"); !ok) {
        refuse(std::move(ok.error()));
        co_return;
    }
    if (m.request.folder)
        if (auto ok = app::validate_folder(*m.request.folder); !ok) {
            refuse(CmdError::invalid(ok.error()));
            co_return;
        }
    switch (m.request.how) {
        case ConnHow::NativeAcp:
            refuse(CmdError::invalid(
                "This is a past conversation \u2014 use Connect to start a native session."));
            co_return;
        case ConnHow::MrmWrapper:
            look_up_companion(std::move(m));
            co_return;
        case ConnHow::ClickToType:
            refuse(CmdError::invalid(
                "Click-to-type connects by clicking Kiro's input box, not from this list."));
            co_return;
        case ConnHow::IdeHook:
            // Asked back after the user let go of it (Reconnect on the ended screen): as the answer
            // says, its next message in Kiro is followed again.
            released_chats_.erase(m.request.id);
            refuse(
                CmdError::invalid("Kiro IDE connects by itself: turn on Kiro IDE voice in Settings, then "
                                  "send a message in Kiro."));
            co_return;
        case ConnHow::ServerApi:
            break;
    }
    // Never murmel's own folder in its place: the session would be looked for in the wrong project.
    if (!m.request.folder) {
        refuse(CmdError::invalid("attaching to an OpenCode session needs its folder"));
        co_return;
    }
    {
        ui::ConnectTarget target{.agent = ui::AgentBrand::Opencode,
                                 .agent_label = std::string(brand_label(ui::AgentBrand::Opencode)),
                                 .way = ui::ConnectWay::Attach,
                                 .folder = *m.request.folder,
                                 .session_id = m.request.id,
                                 .route = ConnHow::ServerApi};
        co_await show_target(std::move(target));
    }
    auto op = cfg_.attach_server
                  ? cfg_.attach_server(m.request)
                  : attach_opencode(*cfg_.runtime, clock_, cfg_.opencode_dirs, cfg_.proc_root, m.request);
    auto attached = co_await serving(std::move(op));
    if (!attached) {
        refuse(std::move(attached.error()));
        co_return;
    }
    co_await replace(std::move(attached->connection), std::move(attached->info));
    (void)m.reply.send(std::expected<void, CmdError>{});
}

}  // namespace mrm::desktop::session
