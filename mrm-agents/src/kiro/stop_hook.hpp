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

#include "mrm/agents/kiro/ide.hpp"
#include "mrm/rt/channel.hpp"
#include "mrm/rt/runtime.hpp"

namespace mrm::agents::kiro::stop_hook {

// The two hook messages, one compact JSON object per line tagged by "t".
namespace to_app {
struct Stop {
    std::uint32_t v = 1;
    std::uint32_t hook_pid = 0;
    std::string session_id;
    std::string cwd;
    friend bool operator==(const Stop&, const Stop&) = default;
};
MRM_RECORD(Stop, (v, hook_pid, session_id, cwd), .rename = ::mrm::json::Rename::CamelCase)
}  // namespace to_app
struct HookToApp : std::variant<to_app::Stop> {
    using variant::variant;
};
MRM_UNION(HookToApp, .module = "mrm_types::pipe", .rename = ::mrm::json::Rename::Lowercase,
          .tagging = ::mrm::json::Tagging::Internal, .tag = "t")

namespace to_hook {
struct Inject {
    std::string text;
    friend bool operator==(const Inject&, const Inject&) = default;
};
MRM_RECORD(Inject, (text))
struct Release {
    std::optional<std::string> reason;
    friend bool operator==(const Release&, const Release&) = default;
};
MRM_RECORD(Release, (reason))
}  // namespace to_hook
struct AppToHook : std::variant<to_hook::Inject, to_hook::Release> {
    using variant::variant;
};
MRM_UNION(AppToHook, .module = "mrm_types::pipe", .rename = ::mrm::json::Rename::Lowercase,
          .tagging = ::mrm::json::Tagging::Internal, .tag = "t")

inline constexpr std::size_t kMaxLine = 1048576;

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
