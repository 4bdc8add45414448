#pragma once
// The desktop side of the Kiro IDE Stop hook: a listener on the hook socket, one task per hook
// connection that reads its stop message, hands the turn to the session as a HookTurn, waits for
// the single answer and writes it back. The socket itself comes in through a small seam (the
// platform's hook-socket server in the program; a scripted one in tests).
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <mrm/json.hpp>
#include <mrm/types/pipe/codec.hpp>

#include "mrm/agents/kiro/ide.hpp"
#include "mrm/rt/channel.hpp"
#include "mrm/rt/runtime.hpp"

namespace mrm::agents::kiro::stop_hook {

// The two hook messages and their JSON forms are the shared pipe codecs'.
using types::pipe::AppToHook;
using types::pipe::HookToApp;
namespace to_app = types::pipe::hook_to_app;
namespace to_hook = types::pipe::app_to_hook;

inline constexpr std::size_t kMaxLine = types::pipe::kMaxMessageBytes;

/// One accepted hook connection (the peer checks are the server's).
class HookConnection {
  public:
    virtual ~HookConnection() = default;
    virtual std::uint32_t pid() const = 0;
    /// The next line without its line ending; none at the end of the stream; an error text for an
    /// I/O failure or a line past the limit.
    virtual rt::Task<std::expected<std::optional<std::string>, std::string>> read_line() = 0;
    virtual rt::Task<std::expected<void, std::string>> write_line(std::string line) = 0;
    /// Ends the connection; a read in progress finishes with the end of the stream.
    virtual void close() = 0;
};

class HookServer {
  public:
    virtual ~HookServer() = default;
    virtual rt::Task<std::expected<std::unique_ptr<HookConnection>, std::string>> accept() = 0;
};
using BindHookServer = std::function<std::expected<std::unique_ptr<HookServer>, std::string>()>;

struct Timings {
    std::chrono::milliseconds stop_message{3'000};  // for the stop line, from the connection's start
    std::chrono::milliseconds answer{100'000};      // for the session's answer, from the hand-over
    std::chrono::milliseconds retry_first{1'000};   // after a bind or accept error, doubling …
    std::chrono::milliseconds retry_max{30'000};    // … up to this
};

/// The first line that is not blank, read as a stop message.
std::expected<to_app::Stop, std::string> parse_stop(std::string_view line);
/// The answer line for the session's reply (none: the reply slot was dropped).
std::string answer_line(const std::optional<HookReply>& reply);

/// One connection: stop message, hand-over, one answer. Ends after writing it, or earlier.
rt::Task<void> serve(const rt::Runtime& rt, rt::Clock& clock, std::shared_ptr<HookConnection> conn,
                     rt::Sender<HookTurn> turns, Timings timings = {});
/// Binds and accepts for as long as anyone may take turns; bind and accept errors are retried with
/// back-off rather than ending hook turns until the next start.
rt::Task<void> listen(const rt::Runtime& rt, rt::Clock& clock, BindHookServer bind,
                      rt::Sender<HookTurn> turns, Timings timings = {});

}  // namespace mrm::agents::kiro::stop_hook
