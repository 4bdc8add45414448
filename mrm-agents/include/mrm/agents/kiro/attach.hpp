#pragma once
// A Kiro CLI running in the user's own terminal under the console companion (`mrm kiro`), as a
// connector. Prompts become typed-in text, a cancel the Esc key and a permission answer the
// approval key of the CLI's prompt: the companion types them and acknowledges each request. The
// replies never cross the socket: the follow loop finds the CLI's session in Kiro's store, tails
// its messages.jsonl and projects the records into agent events.
//
// Per companion connection there are three tasks: the socket reader, the socket writer and the
// follow loop, which owns all session state. They meet only on bounded queues (inbound 256,
// outbound 64, events 1024, commands 32); every producer waits for room.
//
//   auto client = co_await server.accept();                       // an admitted companion
//   auto conn = co_await KiroAttach::start(rt, clock, std::move(*client));
//   if (!conn) log("mrm pipe handshake failed", conn.error().display());
//   else session.use(std::move(*conn), (*conn)->info());
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <mrm/platform/ipc/socket_server.hpp>
#include <mrm/types/pipe/messages.hpp>

#include "mrm/agents/connector.hpp"
#include "mrm/agents/kiro/sessions.hpp"
#include "mrm/agents/kiro/store.hpp"
#include "mrm/agents/kiro/tail_options.hpp"
#include "mrm/rt/channel.hpp"
#include "mrm/rt/clock.hpp"
#include "mrm/rt/oneshot.hpp"
#include "mrm/rt/runtime.hpp"

namespace mrm::agents::kiro {

using types::pipe::AppToMrm;
using types::pipe::MrmToApp;
using types::pipe::WrapperKey;

/// What the companion's hello says about itself and the Kiro CLI it runs.
struct CompanionInfo {
    std::string cwd;
    std::vector<std::string> args;
    std::optional<std::string> turn_dir;
    std::optional<std::uint32_t> child_pid;  // the Kiro CLI process
    std::optional<std::uint32_t> tui_pid;    // the process drawing its interface (also from child_tree)
    std::uint32_t mrm_pid = 0;
    friend bool operator==(const CompanionInfo&, const CompanionInfo&) = default;

    /// The info of a hello; none for any other message.
    static std::optional<CompanionInfo> from_hello(const MrmToApp& m);
};

/// The default keys of an approval answer: allow once, allow always, reject.
struct ApprovalKeys {
    std::vector<WrapperKey> once, always, reject;
};
ApprovalKeys approval_keys();

/// Descendants of a process (the process itself may be among them).
using DescendantsFn = std::function<std::vector<std::uint32_t>(std::uint32_t pid)>;
/// From this machine's process table.
std::vector<std::uint32_t> system_descendants(std::uint32_t pid);

struct KiroAttachOptions {
    std::vector<WrapperKey> approve_once_keys = approval_keys().once;
    std::vector<WrapperKey> approve_always_keys = approval_keys().always;
    std::vector<WrapperKey> reject_keys = approval_keys().reject;
    /// None: the store default, else ".kiro".
    std::optional<fs::path> kiro_home{};
    /// Operations wait this + 500 ms for an acknowledgement; unanswered entries expire after twice it.
    std::chrono::milliseconds ack_timeout{3'000};
    std::chrono::milliseconds hello_timeout{5'000};
    /// Session discovery period.
    std::chrono::milliseconds poll_interval{1'000};
    /// Handed to the session tailer unchanged.
    TailOptions tail{};
    /// A turn may stay open this long after the companion reported its end.
    std::chrono::milliseconds turn_end_grace{5'000};
    /// Warn when no session is found this long after the companion became ready.
    std::chrono::milliseconds no_session_timeout{10'000};
    /// None: this machine's (process image names and start times).
    std::shared_ptr<const ProcessProbe> probe{};
    /// None: this machine's process table.
    DescendantsFn descendants{};
    /// Press an approval key only while the companion's screen shows an approval prompt.
    bool require_visible_prompt = true;
    /// Follow-ups are typed in as steers; also the `steer` capability of `Ready`.
    bool allow_steer = true;
};

/// A command of an operation to the follow loop, with the slot its answer goes to (src/kiro/attach.hpp).
struct AttachCommand;

/// The processes whose Kiro lock identifies the session: the TUI, the CLI and the CLI's
/// descendants, ascending, without duplicates.
std::vector<std::uint32_t> watched_pids(const CompanionInfo& info, const DescendantsFn& descendants);

class KiroAttach final : public Connector {
  public:
    static constexpr std::size_t kInbound = 256, kOutbound = 64, kEvents = 1024, kCommands = 32, kAsides = 8;
    static constexpr std::chrono::milliseconds kAckSlack{500};

    /// Builds the connector of one admitted companion connection: waits for its hello (at most
    /// `hello_timeout`; other messages and bad lines before it are skipped), checks it against the
    /// peer (protocol version, pid), then starts the reader, the writer and the follow loop.
    /// Errors: Closed (gone before its hello), Io (the socket failed), TimedOut "mrm hello",
    /// Protocol (a hello that names another process or version).
    static rt::Task<std::expected<std::unique_ptr<KiroAttach>, ConnectorError>> start(
        const rt::Runtime& rt, rt::Clock& clock, platform::ipc::AcceptedClient client,
        KiroAttachOptions options = {});

    /// The same over a connection already split into its halves; `peer_pid`, when given, must be
    /// the pid the hello names.
    static rt::Task<std::expected<std::unique_ptr<KiroAttach>, ConnectorError>> start(
        const rt::Runtime& rt, rt::Clock& clock, platform::ipc::PipeReader reader,
        platform::ipc::PipeWriter writer, std::optional<std::uint32_t> peer_pid,
        KiroAttachOptions options = {});

    /// The follow loop ends at its next pass (its command queue closes).
    ~KiroAttach() override;

    ConnectorKind kind() const override { return ConnectorKind::KiroMrm; }
    boost::asio::awaitable<ConnResult<TurnId>> send_prompt(std::string text, PromptKind kind) override;
    /// Always typed in as a steer, whatever the delivery; NotSupported without `allow_steer`.
    boost::asio::awaitable<ConnResult<>> send_follow_up(std::string text, FollowUpDelivery delivery) override;
    boost::asio::awaitable<ConnResult<>> cancel_turn() override;
    boost::asio::awaitable<ConnResult<>> answer_permission(PermKey key, PermChoice choice) override;
    boost::asio::awaitable<ConnResult<>> answer_question(QuestionKey key, QuestionAnswer answer) override;
    boost::asio::awaitable<ConnResult<>> set_config(ConfigChange change) override;
    /// Ends the follow loop; later requests fail with Closed. Always succeeds.
    boost::asio::awaitable<ConnResult<>> close(bool hard) override;
    rt::Receiver<AgentEvent> take_events() override { return events_.take(); }

    /// Tells the companion whether murmel has set it aside (true) or follows it again (false), so
    /// that its terminal says so. Never waits: a word beyond the few the follow loop has not sent
    /// yet is dropped. It may outlive the connector and then does nothing; holding it keeps
    /// nothing of the connection open.
    using AsideTeller = std::function<void(bool on)>;
    AsideTeller aside_teller() const;

    /// What the companion's hello said (its cwd and process ids, for the companion registry).
    const CompanionInfo& info() const noexcept { return info_; }
    const KiroAttachOptions& options() const noexcept { return options_; }

  private:
    KiroAttach(rt::Clock& clock, CompanionInfo info, KiroAttachOptions options,
               rt::Sender<AttachCommand> commands, rt::Receiver<AgentEvent> events, rt::Sender<bool> asides);
    /// Hands the command to the follow loop and waits `ack_timeout` + 500 ms for its answer.
    template <class T>
    rt::Task<ConnResult<T>> ask(AttachCommand command, rt::OneshotReceiver<ConnResult<T>> answer);

    rt::Clock* clock_;
    CompanionInfo info_;
    KiroAttachOptions options_;
    std::optional<rt::Sender<AttachCommand>> commands_;
    EventTap events_;
    rt::Sender<bool> asides_;
};

}  // namespace mrm::agents::kiro
