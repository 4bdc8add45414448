#pragma once
// OpenCode's event stream: one long-lived GET /api/event whose answer is a Server-Sent Events
// stream of JSON envelopes. The stream task decodes each envelope into an `OcEvent`, tells its
// consumer when it connects and when it loses the connection, and reconnects with a growing
// delay for as long as the consumer listens. It does not filter: every decodable envelope is
// handed on.
//
// The channel to the consumer is bounded (`kStreamChannelCapacity`): a consumer that falls behind
// holds the task back, which stops reading the socket, so the server waits rather than anything
// being dropped or queued without bound.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <mrm/json.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/rt/runtime.hpp>

#include "mrm/agents/opencode/client.hpp"

namespace mrm::agents::opencode {

struct EventLocation {
    std::optional<std::string> directory;
    std::optional<std::string> workspace_id;
    friend bool operator==(const EventLocation&, const EventLocation&) = default;
};

struct EventDurable {
    std::optional<std::string> aggregate_id;
    std::optional<std::uint64_t> seq;
    std::optional<std::uint64_t> version;
    friend bool operator==(const EventDurable&, const EventDurable&) = default;
};

/// One decoded envelope.
struct OcEvent {
    std::string type;  // never empty
    std::optional<std::string> id;
    std::optional<std::uint64_t> created;
    std::optional<EventLocation> location;
    std::optional<EventDurable> durable;
    std::optional<json::Value> metadata;
    json::Value data;  // null when the envelope has none

    /// None unless `v` is an object with a non-empty text "type".
    static std::optional<OcEvent> parse(json::Value v);
    /// data.sessionID, data/form/sessionID, data/info/metadata/sessionID, else a durable
    /// aggregate id that starts with "ses_".
    [[nodiscard]] std::optional<std::string_view> session_id() const;
    /// The text member `key` of `data`, when `data` is an object and the member a text.
    [[nodiscard]] std::optional<std::string> data_str(std::string_view key) const;
    friend bool operator==(const OcEvent&, const OcEvent&) = default;
};
void mrm_json_debug(json::DebugSink& s, const OcEvent& e);

namespace stream_item {
struct Connected {
    ServerEndpoint endpoint;
};
struct Event {
    OcEvent event;
};
struct Disconnected {
    std::string reason;
    std::chrono::milliseconds retry_in{0};
};
}  // namespace stream_item
using OcStreamItem = std::variant<stream_item::Connected, stream_item::Event, stream_item::Disconnected>;

inline constexpr std::size_t kStreamChannelCapacity = 4096;

struct EventStreamOptions {
    /// The longest wait for the answer's head, and the longest silence on an open stream.
    std::chrono::milliseconds timeout = std::chrono::seconds(45);
    std::chrono::milliseconds backoff_initial = std::chrono::milliseconds(250);
    std::chrono::milliseconds backoff_max = std::chrono::seconds(5);
    /// The server's dialect: the next interface's events are handed on in the inbox interface's
    /// shapes (src/opencode/next_dialect.hpp).
    Dialect dialect = Dialect::Inbox;
};

/// Called at the start of every attempt with the number of attempts that failed since the last
/// connection (0: the stream just dropped, or has not connected yet): the endpoint to use, or none
/// when no server is known.
using EndpointSource = std::function<std::optional<ServerEndpoint>(std::size_t failed)>;

/// The running stream task. Dropping the handle does not stop the task (dropping the receiver
/// does, at its next send); `stop` ends it promptly.
class EventStream {
  public:
    struct Control;
    EventStream() = default;
    explicit EventStream(std::shared_ptr<Control> c) : ctl_(std::move(c)) {}
    void stop();
    [[nodiscard]] bool valid() const noexcept { return ctl_ != nullptr; }

  private:
    std::shared_ptr<Control> ctl_;
};

/// Starts the stream task on `ex` (it makes a strand of its own). `clock` times the back-off and
/// must outlive the task.
EventStream spawn_stream(rt::Executor ex, rt::Clock& clock, EndpointSource source, SharedHttp http,
                         rt::Sender<OcStreamItem> tx, EventStreamOptions opts = {});

}  // namespace mrm::agents::opencode
