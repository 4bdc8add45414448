#pragma once
// JSON-RPC 2.0 over a child's standard streams, one message per line.
//
// Outgoing requests get increasing integer ids and a one-shot waiter for the answer; incoming
// requests come with a Responder that answers them once. Writes go through one queue drained by
// a writer task, so a stalled agent never blocks the caller; while more than `max_queued_bytes`
// wait there (an agent that does not read its input), the reader stops reading the agent's output,
// so the agent's own writes stall too. An unparsable or oversized line is logged (once) and skipped. When the
// input ends every pending waiter is failed with an internal error whose data is {"reason":
// "incoming_transport_closed"}; when the peer itself goes away first, the waiters see their one-shot closed.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <nlohmann/json.hpp>

#include "mrm/rt/doorbell.hpp"
#include "mrm/rt/oneshot.hpp"

namespace mrm::agents::rpc {

using Json = nlohmann::ordered_json;

/// Standard JSON-RPC and ACP error codes.
namespace code {
inline constexpr std::int64_t kParseError = -32700;
inline constexpr std::int64_t kInvalidRequest = -32600;
inline constexpr std::int64_t kMethodNotFound = -32601;
inline constexpr std::int64_t kInvalidParams = -32602;
inline constexpr std::int64_t kInternalError = -32603;
inline constexpr std::int64_t kRequestCancelled = -32800;
inline constexpr std::int64_t kAuthRequired = -32000;
inline constexpr std::int64_t kResourceNotFound = -32002;
}  // namespace code

/// The default message of a code ("Method not found", …; "Unknown error" for any other code).
std::string default_message(std::int64_t code);

struct RpcError {
    std::int64_t code = code::kInternalError;
    std::string message;
    std::optional<Json> data;

    static RpcError of(std::int64_t code, std::optional<Json> data = std::nullopt) {
        return {code, default_message(code), std::move(data)};
    }
    Json to_json() const;
    /// Reads an error object leniently (missing members fall back).
    static RpcError from_json(const Json& v);
    /// True for the error every pending request gets when the agent's output closes.
    bool is_transport_closed() const;
};

using Outcome = std::expected<Json, RpcError>;
/// Resolves with the agent's answer; closed when the peer went away before any answer.
using Waiter = rt::OneshotReceiver<Outcome>;
/// Fires when the agent cancels one of its own requests ($/cancel_request); closed once the
/// request is answered or forgotten.
using CancelSignal = rt::OneshotReceiver<std::monostate>;

class PeerCore;

/// Answers one incoming request, once. Dropping it unanswered sends nothing.
class Responder {
  public:
    Responder() = default;
    Responder(Responder&&) noexcept = default;
    Responder& operator=(Responder&&) noexcept;
    Responder(const Responder&) = delete;
    Responder& operator=(const Responder&) = delete;
    ~Responder();

    const Json& id() const { return id_; }
    /// Takes the cancellation signal (once).
    CancelSignal take_cancel_signal() { return std::move(cancel_); }
    /// False when the peer is gone or the answer could not be queued.
    bool respond(Json result);
    bool respond_error(RpcError error);

  private:
    friend class PeerCore;
    Responder(std::weak_ptr<PeerCore> peer, Json id, CancelSignal cancel)
        : peer_(std::move(peer)), id_(std::move(id)), cancel_(std::move(cancel)) {}
    bool finish(Json message);
    std::weak_ptr<PeerCore> peer_;
    Json id_;
    CancelSignal cancel_;
};

struct Handlers {
    /// Called from the reader for every incoming request; must not block.
    std::function<void(std::string method, Json params, Responder responder)> on_request;
    /// Called from the reader for every incoming notification ($/cancel_request too); must not block.
    std::function<void(std::string method, Json params)> on_notification;
    /// Optional: awaited by the reader after each message it handed on; nothing more is read from
    /// the agent until it completes. This is how a full downstream queue holds the agent back.
    std::function<boost::asio::awaitable<void>()> wait_room;
};

struct Limits {
    /// Real tool output stays far below this (agents cut a command's output to tens of KB; a diff
    /// carries a file's old and new text); a parsed value tree costs many times its text, so a
    /// longer line is dropped unparsed.
    std::size_t max_line_bytes = 4u * 1024 * 1024;
    /// Bytes waiting for the agent to read them beyond which the reader pauses.
    std::size_t max_queued_bytes = 16u * 1024 * 1024;
};

/// What the peer has held at most, for the tests that bound it.
struct PeerStats {
    std::size_t queued_bytes = 0;      // waiting for the agent now
    std::size_t max_queued_bytes = 0;  // the most that ever waited
    std::uint64_t reader_pauses = 0;   // times the reader stopped for the writer
};

/// At most `max_bytes` of `text` (cut at a character boundary, invalid UTF-8 replaced), with "…"
/// when cut: what an error's data may echo of a name the agent sent.
std::string clip_text(std::string_view text, std::size_t max_bytes = 200);

enum class PeerError { Closed };
std::string to_text(PeerError e);

/// Parses one line with the strict reader (depth capped); never throws.
std::optional<Json> parse_line(std::string_view line);

/// "abc" for a string id, 42 for a number, "null" for null: the key of a pending agent request.
std::string request_id_text(const Json& id);

/// The peer. Its reader and writer tasks run on `ex` and keep the core alive until both streams end.
class Peer {
  public:
    Peer(boost::asio::any_io_executor ex, boost::asio::posix::stream_descriptor from_agent,
         boost::asio::posix::stream_descriptor to_agent, Handlers handlers, Limits limits = {});
    Peer(Peer&&) noexcept = default;
    Peer& operator=(Peer&&) noexcept = default;
    /// As `close`.
    ~Peer();

    /// Writes the request; the waiter resolves with its answer.
    std::expected<Waiter, PeerError> request(std::string method, Json params);
    std::expected<void, PeerError> notify(std::string method, Json params);
    /// Completes when the agent's output has ended; yields the reason ("" for a clean end of file).
    boost::asio::awaitable<std::string> closed() const;
    bool is_closed() const;
    /// Rings `bell` when the agent's output ends (at once if it has already).
    void attach_closed(const rt::Doorbell& bell) const;
    /// Ends the agent's standard input once the queued lines are written; refuses further writes.
    /// Reading goes on.
    void end_input();
    /// `end_input`, stops reading and forgets pending waiters.
    void close();
    PeerStats stats() const;

  private:
    std::shared_ptr<PeerCore> core_;
};

}  // namespace mrm::agents::rpc
