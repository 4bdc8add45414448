#pragma once
// Attaching to a running OpenCode server: the attach start (find the server, read its API
// surface and sessions, pick the followed session, announce it, put the voice entry, start the
// event stream and the event loop) and the connector the session actor drives. The plan runner
// and the attachment's state are internal (src/opencode/attach.hpp).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "mrm/agents/connector.hpp"
#include "mrm/agents/opencode/client.hpp"
#include "mrm/agents/opencode/discovery.hpp"
#include "mrm/agents/opencode/events.hpp"
#include "mrm/rt/channel.hpp"
#include "mrm/rt/clock.hpp"

namespace mrm::agents::opencode {

/// The text of the "murmel.voice" instruction entry.
const std::string& voice_instruction_text();

inline constexpr std::size_t kAttachEventCapacity = 1024;
/// At the program's quit the removal of the voice entry waits this long at most, within the
/// desktop program's shutdown budget.
inline constexpr std::chrono::milliseconds kQuitCloseTimeout{1000};

struct AttachOptions {
    explicit AttachOptions(std::string dir) : directory(std::move(dir)) {}
    std::string directory;
    std::optional<std::string> session;
    std::optional<discovery::OpenCodeDirs> dirs;  // none: OpenCode's own folders
    std::optional<ServerEndpoint> endpoint;       // a server to use without service.json
    /// Where a running server is looked for when no service.json names one, and how often an
    /// attach to such a server looks for it again (a restart moves it to another port): at once
    /// when the stream drops, then after `rescan_first`, doubling up to `rescan_every`.
    std::filesystem::path proc_root = "/proc";
    std::chrono::milliseconds rescan_first = std::chrono::milliseconds(250);
    std::chrono::milliseconds rescan_every = std::chrono::seconds(5);
    std::optional<std::string> voice_text = voice_instruction_text();
    std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds probe_timeout = std::chrono::seconds(3);
    EventStreamOptions stream;
    std::chrono::milliseconds settle_delay = std::chrono::milliseconds(2500);
    /// How long a lost event stream may stay away before the connection reads as lost
    /// (`ContactLost`); a stream back within it goes unremarked.
    std::chrono::milliseconds contact_grace = std::chrono::seconds(2);
    std::chrono::milliseconds close_timeout = std::chrono::seconds(3);
    std::chrono::milliseconds quit_close_timeout = kQuitCloseTimeout;
    /// How long a user's action (a prompt, a follow-up, an answer, a setting, a new session)
    /// waits for the server: past it the action fails as timed out, in words.
    std::chrono::milliseconds answer_limit = std::chrono::seconds(3);
    /// How long a Stop waits for the server before the turn ends here; the stop still goes out.
    std::chrono::milliseconds stop_wait = std::chrono::seconds(1);
    /// How long a prompt that finds the server gone (killed and starting again) waits for it
    /// before it fails; it goes out once the server is back.
    std::chrono::milliseconds restart_wait = std::chrono::seconds(10);
    SharedHttp http = default_http();
};

/// The attachment's shared record, client and event sender (src/opencode/attach.hpp).
struct AttachContext;

class OpenCodeAttach final : public Connector {
  public:
    OpenCodeAttach(AttachContext ctx, rt::Receiver<AgentEvent> events, EventStream stream,
                   std::chrono::milliseconds close_timeout, std::chrono::milliseconds quit_close_timeout);
    ~OpenCodeAttach() override;

    ConnectorKind kind() const override { return ConnectorKind::OpenCodeAttach; }
    boost::asio::awaitable<ConnResult<TurnId>> send_prompt(std::string text, PromptKind kind) override;
    boost::asio::awaitable<ConnResult<>> send_follow_up(std::string text, FollowUpDelivery delivery) override;
    boost::asio::awaitable<ConnResult<>> cancel_turn() override;
    boost::asio::awaitable<ConnResult<>> answer_permission(PermKey key, PermChoice choice) override;
    boost::asio::awaitable<ConnResult<>> answer_question(QuestionKey key, QuestionAnswer answer) override;
    boost::asio::awaitable<ConnResult<>> set_config(ConfigChange change) override;
    boost::asio::awaitable<ConnResult<>> close(bool hard) override;
    /// As `close`, the voice entry's removal bounded by `quit_close_timeout`.
    boost::asio::awaitable<ConnResult<>> close_for_quit() override;
    rt::Receiver<AgentEvent> take_events() override { return tap_.take(); }

    [[nodiscard]] const AttachContext& context() const noexcept;

  private:
    std::unique_ptr<AttachContext> ctx_;
    EventTap tap_;
    EventStream stream_;
    boost::asio::awaitable<ConnResult<>> close_within(std::chrono::milliseconds timeout);

    std::chrono::milliseconds close_timeout_;
    std::chrono::milliseconds quit_close_timeout_;
};

/// Why an attach did not give a connector: the service state of a server that is not ready, or
/// the failure of the session listing.
using AttachFailure = std::variant<discovery::ServiceState, ConnectorError>;

rt::Task<std::expected<std::unique_ptr<OpenCodeAttach>, AttachFailure>> attach(rt::Executor ex,
                                                                               rt::Clock& clock,
                                                                               AttachOptions opts);

}  // namespace mrm::agents::opencode
