#pragma once
// The demo connection: each prompt plays a prepared script of agent events with delays, pausing at
// permission requests and questions until they are answered and honouring cancellation. No agent
// program is involved; the application uses it for its demo turn.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "mrm/agents/connector.hpp"
#include "mrm/rt/clock.hpp"

namespace mrm::agents::fake {

struct FakeStep {
    std::uint64_t delay_ms = 0;
    AgentEvent event;
};

/// Events that carry a turn are written with an empty turn id; the player fills in the real one.
struct FakeScript {
    std::vector<FakeStep> steps;
    FakeScript& permission_asked(std::uint64_t delay_ms, PermissionRequest request);
    FakeScript& assistant_text(std::uint64_t delay_ms, std::string text);
    FakeScript& then(std::uint64_t delay_ms, AgentEvent event);
};

struct FakeConfig {
    std::uint64_t ignore_cancel = 0;  // non-zero: cancel requests are ignored
    std::uint64_t cancel_delay_ms = 0;
    std::string session_id = "fake-session";
    AgentInfo agent{"fake", "Fake agent", "0.0.0"};
    std::deque<FakeScript> scripts;  // one per prompt, from the front
    FakeScript script;               // played when the queue is empty
    AgentCaps caps{true, false, false, false, true, true, false};
    bool announce_ready = true;
    ConnectorKind kind = ConnectorKind::Fake;
};

/// What the connector was asked, for tests and diagnostics.
struct FakeLog {
    std::vector<std::pair<std::string, PromptKind>> prompts;
    std::vector<std::pair<std::string, FollowUpDelivery>> follow_ups;
    std::vector<std::pair<PermKey, PermChoice>> permission_answers;
    std::vector<std::pair<QuestionKey, QuestionAnswer>> question_answers;
    std::vector<ConfigChange> config_changes;
    std::uint32_t cancels = 0;
    std::optional<bool> closed;
    std::optional<TurnId> current_turn;
    std::optional<std::pair<PermKey, PermissionRequest>> pending_permission;
    std::optional<QuestionKey> pending_question;
};

struct SharedLog {
    mutable std::mutex mu;
    FakeLog log;
};

enum class FakeSignal : std::uint8_t { Cancel, Answered };

class FakeConnector final : public Connector {
  public:
    static constexpr std::size_t kEventCapacity = 1024;

    FakeConnector(boost::asio::any_io_executor ex, rt::Clock& clock, FakeConfig config = {});
    ~FakeConnector() override;

    ConnectorKind kind() const override { return config_.kind; }
    boost::asio::awaitable<ConnResult<TurnId>> send_prompt(std::string text, PromptKind kind) override;
    boost::asio::awaitable<ConnResult<>> send_follow_up(std::string text, FollowUpDelivery delivery) override;
    boost::asio::awaitable<ConnResult<>> cancel_turn() override;
    boost::asio::awaitable<ConnResult<>> answer_permission(PermKey key, PermChoice choice) override;
    boost::asio::awaitable<ConnResult<>> answer_question(QuestionKey key, QuestionAnswer answer) override;
    boost::asio::awaitable<ConnResult<>> set_config(ConfigChange change) override;
    boost::asio::awaitable<ConnResult<>> close(bool hard) override;
    rt::Receiver<AgentEvent> take_events() override { return tap_.take(); }

    /// A copy of the call record.
    FakeLog log() const;

  private:
    struct Player;
    FakeConnector(boost::asio::any_io_executor ex, rt::Clock& clock, FakeConfig config,
                  std::pair<rt::Sender<AgentEvent>, rt::Receiver<AgentEvent>> channel);
    bool open() const { return events_.has_value(); }
    void stop_player();

    boost::asio::any_io_executor ex_;
    rt::Clock* clock_;
    FakeConfig config_;
    std::shared_ptr<SharedLog> log_;
    std::optional<rt::Sender<AgentEvent>> events_;
    EventTap tap_;
    std::optional<rt::Sender<FakeSignal>> control_;
    std::shared_ptr<Player> player_;
    std::uint32_t turn_counter_ = 0;
};

}  // namespace mrm::agents::fake
