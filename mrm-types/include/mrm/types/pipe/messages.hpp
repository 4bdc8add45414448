#pragma once
// The messages between murmel and its companion mrm, one JSON object per line:
//   companion socket: MrmToApp (mrm -> murmel), AppToMrm (murmel -> mrm)
//   hook socket:      HookToApp (mrm hook -> murmel), AppToHook (murmel -> mrm hook)
// Both programs link these declarations and the codec beside them (codec.hpp). Writing is the
// JSON core's: the tag "t" first, then every member in declaration order, an absent value as null.
// Reading is the codec's own (each end's rules differ), also behind mrm::json::from_str.
//
// Default markers (.def) name the members a short array form may leave off; in the object form
// every optional or marked member may be absent.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <mrm/json.hpp>

namespace mrm::types::pipe {

inline constexpr std::string_view kPipeModule = "mrm_types::pipe";
/// The protocol version both programs speak ("v" of hello and stop).
inline constexpr std::uint32_t kProtocolVersion = 1;

/// The companion's terminal.
struct TermInfo {
    bool wt = false;  // reported by mrm about its terminal; murmel only passes it on
    std::optional<std::string> program;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
    friend bool operator==(TermInfo const&, TermInfo const&) = default;
};
MRM_RECORD(TermInfo, (wt, program, cols, rows), .module = kPipeModule,
           .rename = ::mrm::json::Rename::CamelCase, .def = true)

enum class TurnState : std::uint8_t { Started, Ended };
MRM_ENUM(TurnState, (Started, Ended), .module = kPipeModule, .rename = ::mrm::json::Rename::SnakeCase)

/// Why the companion refused an inject or a key. murmel reads a name it does not know as Other.
enum class AckReason : std::uint8_t { DraftDirty, NotReady, Busy, Invalid, Other };
MRM_ENUM(AckReason, (DraftDirty, NotReady, Busy, Invalid, Other), .module = kPipeModule,
         .rename = ::mrm::json::Rename::SnakeCase)

enum class WrapperKey : std::uint8_t { Esc, Enter, CtrlC, Up, Down, CtrlU, Y, N, T };
MRM_ENUM(WrapperKey, (Esc, Enter, CtrlC, Up, Down, CtrlU, Y, N, T), .module = kPipeModule,
         .rename = ::mrm::json::Rename::SnakeCase)

namespace mrm_to_app {
struct Hello {
    std::uint32_t v = kProtocolVersion;
    std::uint32_t mrm_pid = 0;
    std::optional<std::uint32_t> child_pid;
    std::optional<std::uint32_t> tui_pid;
    std::string cwd;
    std::vector<std::string> args;
    std::optional<std::string> ready_file;
    std::optional<std::string> turn_dir;
    TermInfo term;
    friend bool operator==(Hello const&, Hello const&) = default;
};
MRM_RECORD(Hello, (v, mrm_pid, child_pid, tui_pid, cwd, args, ready_file, turn_dir, term),
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "tui_pid", .def = true},
                       {.member = "args", .def = true},
                       {.member = "ready_file", .def = true},
                       {.member = "turn_dir", .def = true},
                       {.member = "term", .def = true}})
struct ChildTree {
    std::uint32_t tui_pid = 0;
    friend bool operator==(ChildTree const&, ChildTree const&) = default;
};
MRM_RECORD(ChildTree, (tui_pid), .rename = ::mrm::json::Rename::CamelCase)
struct Ready {
    friend bool operator==(Ready const&, Ready const&) = default;
};
MRM_RECORD(Ready, ())
struct UserTyped {
    bool dirty = false;
    friend bool operator==(UserTyped const&, UserTyped const&) = default;
};
MRM_RECORD(UserTyped, (dirty))
struct Turn {
    TurnState state{};
    std::optional<std::uint32_t> marker_pid;
    friend bool operator==(Turn const&, Turn const&) = default;
};
MRM_RECORD(Turn, (state, marker_pid), .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "marker_pid", .def = true}})
struct Focus {
    bool focused = false;
    friend bool operator==(Focus const&, Focus const&) = default;
};
MRM_RECORD(Focus, (focused))
struct Screen {
    bool approval_prompt = false;
    std::optional<std::string> text;
    friend bool operator==(Screen const&, Screen const&) = default;
};
MRM_RECORD(Screen, (approval_prompt, text), .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "text", .def = true}})
struct Exit {
    std::int32_t code = 0;
    friend bool operator==(Exit const&, Exit const&) = default;
};
MRM_RECORD(Exit, (code))
struct Ack {
    std::string id;
    bool ok = false;
    std::optional<AckReason> reason;
    friend bool operator==(Ack const&, Ack const&) = default;
};
MRM_RECORD(Ack, (id, ok, reason), .members = {{.member = "reason", .def = true}})
struct Ping {
    friend bool operator==(Ping const&, Ping const&) = default;
};
MRM_RECORD(Ping, ())
struct Pong {
    friend bool operator==(Pong const&, Pong const&) = default;
};
MRM_RECORD(Pong, ())
}  // namespace mrm_to_app

struct MrmToApp : std::variant<mrm_to_app::Hello, mrm_to_app::ChildTree, mrm_to_app::Ready,
                               mrm_to_app::UserTyped, mrm_to_app::Turn, mrm_to_app::Focus, mrm_to_app::Screen,
                               mrm_to_app::Exit, mrm_to_app::Ack, mrm_to_app::Ping, mrm_to_app::Pong> {
    using variant::variant;
};
MRM_UNION(MrmToApp, .module = kPipeModule, .rename = ::mrm::json::Rename::SnakeCase,
          .tagging = ::mrm::json::Tagging::Internal, .tag = "t")

namespace app_to_mrm {
struct Inject {
    std::string id;
    std::string text;
    bool submit = false;
    bool steer = false;
    friend bool operator==(Inject const&, Inject const&) = default;
};
MRM_RECORD(Inject, (id, text, submit, steer), .members = {{.member = "steer", .def = true}})
struct Key {
    std::string id;
    WrapperKey key{};
    friend bool operator==(Key const&, Key const&) = default;
};
MRM_RECORD(Key, (id, key))
struct Ping {
    friend bool operator==(Ping const&, Ping const&) = default;
};
MRM_RECORD(Ping, ())
struct Pong {
    friend bool operator==(Pong const&, Pong const&) = default;
};
MRM_RECORD(Pong, ())
/// Whether murmel has set the companion aside (it no longer follows the session) or follows it
/// again; the companion tells its user. A companion that predates it drops the line unread.
struct Aside {
    bool on = false;
    friend bool operator==(Aside const&, Aside const&) = default;
};
MRM_RECORD(Aside, (on))
}  // namespace app_to_mrm

struct AppToMrm : std::variant<app_to_mrm::Inject, app_to_mrm::Key, app_to_mrm::Ping, app_to_mrm::Pong,
                               app_to_mrm::Aside> {
    using variant::variant;
};
MRM_UNION(AppToMrm, .module = kPipeModule, .rename = ::mrm::json::Rename::SnakeCase,
          .tagging = ::mrm::json::Tagging::Internal, .tag = "t")

namespace hook_to_app {
struct Stop {
    std::uint32_t v = kProtocolVersion;
    std::uint32_t hook_pid = 0;
    std::string session_id;
    std::string cwd;
    friend bool operator==(Stop const&, Stop const&) = default;
};
MRM_RECORD(Stop, (v, hook_pid, session_id, cwd), .rename = ::mrm::json::Rename::CamelCase)
}  // namespace hook_to_app

struct HookToApp : std::variant<hook_to_app::Stop> {
    using variant::variant;
};
MRM_UNION(HookToApp, .module = kPipeModule, .rename = ::mrm::json::Rename::SnakeCase,
          .tagging = ::mrm::json::Tagging::Internal, .tag = "t")

namespace app_to_hook {
struct Inject {
    std::string text;
    friend bool operator==(Inject const&, Inject const&) = default;
};
MRM_RECORD(Inject, (text))
struct Release {
    std::optional<std::string> reason;
    friend bool operator==(Release const&, Release const&) = default;
};
MRM_RECORD(Release, (reason), .members = {{.member = "reason", .def = true}})
}  // namespace app_to_hook

struct AppToHook : std::variant<app_to_hook::Inject, app_to_hook::Release> {
    using variant::variant;
};
MRM_UNION(AppToHook, .module = kPipeModule, .rename = ::mrm::json::Rename::SnakeCase,
          .tagging = ::mrm::json::Tagging::Internal, .tag = "t")

// The readers: each end's rules (see codec.hpp); found by mrm::json::read through these hooks.
template <::mrm::json::Source S>
::mrm::json::Result<void> mrm_json_read(S& src, MrmToApp& out);
template <::mrm::json::Source S>
::mrm::json::Result<void> mrm_json_read(S& src, AppToMrm& out);
template <::mrm::json::Source S>
::mrm::json::Result<void> mrm_json_read(S& src, HookToApp& out);
template <::mrm::json::Source S>
::mrm::json::Result<void> mrm_json_read(S& src, AppToHook& out);

}  // namespace mrm::types::pipe
