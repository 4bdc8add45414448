// The session actor: the one task that owns the conversation engine and the
// current agent connection. Everything about the conversation reaches it
// through its inbox; `SessionHandle` is how the rest of the program talks to
// it, and `start` is how setup brings it up.
#pragma once

#include <mrm/agents/acp/connect.hpp>
#include <mrm/agents/connection.hpp>
#include <mrm/agents/kiro/attach.hpp>
#include <mrm/agents/kiro/store.hpp>
#include <mrm/agents/opencode/discovery.hpp>
#include <mrm/conv/engine/engine.hpp>
#include <mrm/desktop/cmd_error.hpp>
#include <mrm/desktop/hub.hpp>
#include <mrm/desktop/projector.hpp>
#include <mrm/desktop/session/messages.hpp>
#include <mrm/desktop/session/voice_port.hpp>
#include <mrm/platform/ipc/socket_server.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/rt/watch.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace mrm::desktop::session {

class MrmRegistry;    // the companions connected now (src/session/registry.hpp)
class DrivenSession;  // the attached server session (src/session/registry.hpp)

inline constexpr std::size_t kInboxCapacity = 128;
// Held stop hooks waiting for the actor; a further one makes its listener task wait.
inline constexpr std::size_t kHookTurnCapacity = 16;

// Cheap to copy; every copy sends to the same actor. A stopped actor answers
// "session actor stopped" (kind internal).
class SessionHandle {
  public:
    SessionHandle() = default;
    explicit SessionHandle(rt::Sender<SessionMsg> tx) : tx_(std::move(tx)) {}

    // Waits for room in the inbox; never drops the command.
    rt::Task<std::expected<void, CmdError>> send_command(UiCommand command) const;
    // Waits until the actor has started the connection (or refused it).
    rt::Task<std::expected<void, CmdError>> connect(ConnectRequest request) const;
    rt::Task<std::expected<void, CmdError>> attach(AttachRequest request) const;
    // Hands over a connection made elsewhere (a companion's); false once the
    // actor has stopped, when the connection is dropped.
    // A companion's connection, when replaced, is kept open aside rather than closed, so its
    // companion does not reconnect and take the session back.
    rt::Task<bool> hand_over(agents::Connection connection, ConnectorInfo info,
                             std::optional<CompanionId> companion = std::nullopt) const;
    // Holds a reconnected companion that was set aside: open, answered, not followed (followed after
    // all, with `info`, when the user took it back while it reconnected).
    rt::Task<bool> keep_aside(agents::Connection connection, ConnectorInfo info, CompanionId companion) const;
    // A companion's connection ended; a stopped actor (or none) is not told.
    rt::Task<void> companion_ended(CompanionId companion) const;
    // Closes the connection and ends the actor; returns at once when it is
    // already stopped.
    rt::Task<void> shutdown() const;

    [[nodiscard]] const rt::Sender<SessionMsg>& sender() const { return tx_; }

  private:
    rt::Sender<SessionMsg> tx_;
};

// A session recorded for the recent-sessions list.
struct RecentSession {
    types::ui::AgentBrand agent{};
    std::string session_id;
    std::string folder;
    std::optional<std::string> title;
    std::uint64_t last_used_ms = 0;
    // An agent of no brand: its own name, and the agent whose program path started it.
    std::optional<std::string> agent_label{};
    std::optional<types::ui::AgentBrand> started_as{};
};

// A connection made by an attach flow, ready to be installed.
struct Attached {
    agents::Connection connection;
    ConnectorInfo info;
};

struct Timings {
    // How long a configuration change waits for the agent's answer.
    std::chrono::milliseconds config_reply_limit{10'000};
    // Messages the actor keeps aside while it waits on the agent or the voice
    // side, so that neither can stall it by filling its inbox.
    std::size_t backlog_limit = 8192;
    // How long a prompt waits for its turn to be listed in open-turns.json before it goes anyway.
    std::chrono::milliseconds open_turn_listing_limit{500};
};

// How long a local socket server waits after a failed bind or accept before it binds anew:
// `first`, doubling up to `max`.
struct Backoff {
    std::chrono::milliseconds first{1'000};
    std::chrono::milliseconds max{30'000};
};

// The companion socket (companion-v1.sock): each companion it admits whose hello checks out
// becomes the session's connection (a Kiro CLI attach connector).
struct CompanionServer {
    platform::ipc::ServerConfig socket;
    agents::kiro::KiroAttachOptions attach;
    Backoff backoff;
};

struct SessionConfig {
    rt::Runtime* runtime = nullptr;  // the actor's strand and the spawned tasks
    rt::Clock* clock = nullptr;      // none: the runtime's clock
    // The shared current settings (the settings actor's view).
    rt::WatchReceiver<types::settings::Settings> settings{};
    projector::UiSender ui{};
    std::shared_ptr<Hub> hub{};
    // Where the conversation log (current.jsonl) is kept.
    std::filesystem::path conversations_dir{};
    std::shared_ptr<VoicePort> voice{};

    // Records a connected session in the recent sessions; none records nothing.
    std::function<void(RecentSession)> record_recent{};
    // Starts an ACP connection; none: the runner on this runtime.
    std::function<agents::acp::AcpHandle(agents::acp::RunnerConfig)> connect_acp{};
    // Where ended sessions park their agents, closed at shutdown; none: the process-wide pool.
    std::shared_ptr<agents::acp::WarmPool> warm_pool{};
    // Attaches to a running OpenCode server (a "server-api" row, its folder
    // checked); none: the OpenCode attachment found through `opencode_dirs`.
    std::function<rt::Task<std::expected<Attached, CmdError>>(AttachRequest)> attach_server{};
    // Where OpenCode registers its server; none: OpenCode's own folders.
    std::optional<agents::opencode::discovery::OpenCodeDirs> opencode_dirs{};
    // The process table looked through for OpenCode servers that wrote no registration.
    std::filesystem::path proc_root = "/proc";
    // OpenCode's own configured default model for a folder; none: no lookup.
    std::function<std::optional<std::string>(std::string_view folder)> opencode_default_model{};

    // The companions connected now; none: a registry of the actor's own.
    std::shared_ptr<MrmRegistry> registry{};
    // The attached server session, told to the listings; none: a cell of the actor's own.
    std::shared_ptr<DrivenSession> driven{};
    // Serves the companion socket; none: no companion can connect.
    std::optional<CompanionServer> companions{};
    // Serves the hook socket (hook-v1.sock) for the Kiro IDE's stop hooks; none: no listener.
    std::optional<platform::ipc::ServerConfig> hook_socket{};
    // Held Kiro IDE stop hooks from elsewhere (tests); ignored when `hook_socket` is set.
    std::optional<rt::Receiver<agents::kiro::HookTurn>> hook_turns{};
    // Shows the floating widget without focus when a Kiro IDE chat starts
    // being followed; none: nothing is shown.
    std::function<void()> show_widget{};

    Timings timings{};
    conv::engine::EngineTimings engine{};
    agents::kiro::KiroIdeConfig kiro_ide{};
};

// Starts the actor on its own strand, with the companion server and the hook listener when they
// are configured, and returns its handle. Cannot fail.
SessionHandle start(SessionConfig config);

// Companions refused (for their folder, or a failed handshake). A refused companion connects again
// about every second for as long as it runs, so its refusal is warned of once and then logged at
// debug level. Bounded: past 64 companions the oldest is forgotten.
class RefusedPeers {
  public:
    // True the first time for this companion and reason (its folder, or the handshake's error).
    bool first(std::uint32_t mrm_pid, std::string_view why);

  private:
    std::mutex mu_;
    std::deque<std::pair<std::uint32_t, std::string>> seen_;
};

// The folder of a companion's hello: its cwd when that is a valid folder (absolute, normalised,
// at most 1024 bytes, no control characters); else none, after the warning "mrm peer sent an
// invalid cwd" (at debug level when `refused` has seen this companion and folder before).
std::optional<std::string> peer_folder(std::string_view cwd, std::uint32_t mrm_pid, RefusedPeers& refused);

// Attaches to the running OpenCode server registered in `dirs` (none: OpenCode's own folders),
// following the request's session in its folder.
rt::Task<std::expected<Attached, CmdError>> attach_opencode(
    rt::Runtime& runtime, rt::Clock& clock, std::optional<agents::opencode::discovery::OpenCodeDirs> dirs,
    AttachRequest request);

using QueueToast = std::function<void(types::ui::Toast)>;
// Keeps the Kiro IDE hook file in line with the "Kiro IDE voice" setting: applied once now, then
// on each change. Outcomes are logged ("kiro ide hook"); a failure also queues the red toast.
void follow_ide_hook_setting(rt::Runtime& runtime, rt::WatchReceiver<types::settings::Settings> settings,
                             QueueToast toast, std::filesystem::path companion,
                             agents::kiro::EnvLookup env = agents::kiro::process_env);

}  // namespace mrm::desktop::session
