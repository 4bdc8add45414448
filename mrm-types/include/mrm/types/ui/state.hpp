// Connection, reach and engine records, the displayed values (phase, mic,
// modes, screens) and the persona and theme vocabulary shown by the windows.
#pragma once

#include <mrm/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace mrm::types::ui {

using mrm::json::MemberOpts;
using mrm::json::Rename;
using mrm::json::Tagging;

// Which agent product a session belongs to; Other for an agent that is none of
// these (one started through an agent's program path), shown with a neutral mark.
enum class AgentBrand : std::uint8_t { Kiro, Opencode, Claude, Cursor, Other };
MRM_ENUM(AgentBrand, (Kiro, Opencode, Claude, Cursor, Other), .module = "mrm_types::ui::state",
         .rename = Rename::Lowercase)

// The state of the connection indicator.
enum class ConnDot : std::uint8_t { Ok, Err, Off, Connecting };
MRM_ENUM(ConnDot, (Ok, Err, Off, Connecting), .module = "mrm_types::ui::state", .rename = Rename::Lowercase)

// The route by which the application drives a session.
enum class ConnHow : std::uint8_t { NativeAcp, MrmWrapper, ClickToType, ServerApi, IdeHook };
MRM_ENUM(ConnHow, (NativeAcp, MrmWrapper, ClickToType, ServerApi, IdeHook), .module = "mrm_types::ui::state",
         .rename = Rename::KebabCase,
         .members = {{.member = "IdeHook",
                      .doc = " Kiro's `Stop` hook hands murmel the mic when a turn ends (Kiro IDE)."}})

// The connection line.
struct ConnInfo {
    AgentBrand agent{};
    std::string agent_label;
    std::string folder;
    ConnHow how{};
    ConnDot dot{};
    std::optional<std::string> session_id{};
    std::optional<std::string> title{};
    friend bool operator==(ConnInfo const&, ConnInfo const&) = default;
};
MRM_RECORD(ConnInfo, (agent, agent_label, folder, how, dot, session_id, title),
           .module = "mrm_types::ui::state", .rename = Rename::CamelCase,
           .members = {
               {.member = "session_id",
                .def = true,
                .doc = " The agent's session id once it is Ready (resume key for the recents list)."},
               {.member = "title",
                .def = true,
                .doc = " The agent-reported session title (sanitized by the engine)."},
           })

// How a connection being made reaches its agent: a new session, a resumed one, or one that runs
// elsewhere and is attached to.
enum class ConnectWay : std::uint8_t { Start, Resume, Attach };
MRM_ENUM(ConnectWay, (Start, Resume, Attach), .module = "mrm_types::ui::state", .rename = Rename::Lowercase)

// What is being connected, whoever asked (a page, the tray, the palette, a companion): the
// connecting screen names it and its Retry sends it again.
struct ConnectTarget {
    AgentBrand agent{};
    std::string agent_label;
    ConnectWay way{};
    std::string folder;
    std::optional<std::string> session_id{};
    std::optional<ConnHow> route{};
    bool continue_chat = false;
    friend bool operator==(ConnectTarget const&, ConnectTarget const&) = default;
};
MRM_RECORD(ConnectTarget, (agent, agent_label, way, folder, session_id, route, continue_chat),
           .module = "mrm_types::ui::state", .rename = Rename::CamelCase,
           .members = {
               {.member = "session_id",
                .def = true,
                .doc = " The session resumed, or the one attached to (its listing id)."},
               {.member = "route", .def = true, .doc = " How an attached session is reached."},
               {.member = "continue_chat",
                .def = true,
                .doc = " A Kiro chat continued by its own session, not resumed by id."},
           })

// What the user would have to do to make an unreachable session reachable.
enum class ReachRemedy : std::uint8_t { RestartWithMrm, BusyElsewhere, OpenCodeServiceDown };
MRM_ENUM(
    ReachRemedy, (RestartWithMrm, BusyElsewhere, OpenCodeServiceDown), .module = "mrm_types::ui::state",
    .doc = " What the user would have to do to make a [`Reach::NeedsSetup`] session reachable.",
    .rename = Rename::CamelCase,
    .members = {
        {.member = "RestartWithMrm",
         .doc = " A Kiro CLI session running without the wrapper \xe2\x80\x94 restart it as `mrm kiro`."},
        {.member = "BusyElsewhere",
         .doc = " A `mrm` wrapper owns it, but murmel is already driving a different session."},
        {.member = "OpenCodeServiceDown", .doc = " OpenCode's background service is not answering."},
    })

// Alternatives of Reach, one record each; the record's name is the variant name.
namespace reach {
struct Attached {
    friend bool operator==(Attached const&, Attached const&) = default;
};
MRM_RECORD(Attached, ())
struct Ready {
    ConnHow via{};
    friend bool operator==(Ready const&, Ready const&) = default;
};
MRM_RECORD(Ready, (via))
struct NeedsSetup {
    ReachRemedy remedy{};
    friend bool operator==(NeedsSetup const&, NeedsSetup const&) = default;
};
MRM_RECORD(NeedsSetup, (remedy))
struct Dormant {
    friend bool operator==(Dormant const&, Dormant const&) = default;
};
MRM_RECORD(Dormant, ())
}  // namespace reach

// Whether a discovered session can be driven now, and if not, why.
struct Reach : std::variant<reach::Attached, reach::Ready, reach::NeedsSetup, reach::Dormant> {
    using variant::variant;
};
MRM_UNION(
    Reach, .module = "mrm_types::ui::state",
    .doc =
        " Why a discovered session can \xe2\x80\x94 or cannot \xe2\x80\x94 be driven by murmel *right now* "
        "(plan K-9).\n"
        "\n"
        " Existence in Kiro's session store is **not** proof of controllability: a `kiro-cli` session\n"
        " started without the `mrm` wrapper is in the store but has no control channel. Advertising a\n"
        " [`ConnHow`] for such a session is a lie that surfaces as a failed Attach, so discovery reports\n"
        " reachability separately and the UI only offers Attach for [`Reach::Ready`].",
    .rename = Rename::CamelCase, .tagging = Tagging::Internal, .tag = "kind",
    .members = {
        {.member = "Attached", .doc = " murmel is already driving this session; nothing to do."},
        {.member = "Ready", .doc = " A verified control channel exists and `attach` will work."},
        {.member = "NeedsSetup",
         .doc = " Live, but murmel has no way in. The UI shows `remedy` instead of an Attach button."},
        {.member = "Dormant", .doc = " A historical record; no process is hosting it."},
    })

// Which family of speech engine is active.
enum class EngineKind : std::uint8_t { Deepgram, Local, Windows };
MRM_ENUM(EngineKind, (Deepgram, Local, Windows), .module = "mrm_types::ui::state",
         .rename = Rename::Lowercase)

// The engine line.
struct EngineInfo {
    EngineKind kind{};
    std::string stt;
    std::string tts;
    std::optional<std::uint32_t> latency_ms{};
    std::optional<std::string> voice{};
    friend bool operator==(EngineInfo const&, EngineInfo const&) = default;
};
MRM_RECORD(EngineInfo, (kind, stt, tts, latency_ms, voice), .module = "mrm_types::ui::state",
           .rename = Rename::CamelCase,
           .members = {
               {.member = "stt",
                .doc = " Display name of the speech-to-text engine, e.g. \"Deepgram Flux\"."},
               {.member = "tts", .doc = " Display name of the text-to-speech engine, e.g. \"Flux TTS\"."},
               {.member = "latency_ms", .def = true},
               {.member = "voice", .def = true},
           })

// ---- displayed values ---------------------------------------------------------

// Displayed phase: five screen-level values and eleven of the projected
// conversation state.
enum class Phase : std::uint8_t {
    Splash,
    Onboarding,
    Home,
    Connecting,
    Idle,
    Listening,
    Hearing,
    Recording,
    Sent,
    Thinking,
    Working,
    Asking,
    Speaking,
    Offline,
    Restarting,
    Ended,
};
MRM_ENUM(Phase,
         (Splash, Onboarding, Home, Connecting, Idle, Listening, Hearing, Recording, Sent, Thinking, Working,
          Asking, Speaking, Offline, Restarting, Ended),
         .module = "mrm_types::ui::state",
         .doc = " Displayed phase (screen-level + projected conversation state).",
         .rename = Rename::Lowercase)

// The microphone state as the user sees it.
enum class MicState : std::uint8_t { Live, Hearing, Paused, Muted, PttIdle, PttHold, Off };
MRM_ENUM(MicState, (Live, Hearing, Paused, Muted, PttIdle, PttHold, Off), .module = "mrm_types::ui::state",
         .rename = Rename::KebabCase)

// How speech is taken. Read back from settings, command arguments.
enum class InputMode : std::uint8_t { Handsfree, Ptt };
MRM_ENUM(InputMode, (Handsfree, Ptt), .module = "mrm_types::ui::state", .rename = Rename::Lowercase)

// Size mode of the floating widget. Read back from widget.json and commands.
enum class WidgetMode : std::uint8_t { Pill, Card, Mini };
MRM_ENUM(WidgetMode, (Pill, Card, Mini), .module = "mrm_types::ui::state",
         .doc =
             " Floating widget modes. The application (not the UI) owns the current mode and the native\n"
             " window size, one fixed size per mode in logical pixels: pill 340×62, card 360×420,\n"
             " mini 72×72.",
         .rename = Rename::Lowercase)

// The widget window's size for a mode, in logical pixels.
struct WidgetSize {
    std::uint32_t width;
    std::uint32_t height;
    friend bool operator==(WidgetSize const&, WidgetSize const&) = default;
};
constexpr WidgetSize widget_size(WidgetMode m) noexcept {
    switch (m) {
        case WidgetMode::Pill:
            return {340, 62};
        case WidgetMode::Card:
            return {360, 420};
        case WidgetMode::Mini:
            return {72, 72};
    }
    return {340, 62};
}

// The screens a window can be sent to through the "navigate" event.
enum class Screen : std::uint8_t { Splash, Onboarding, Home, Attach, Connecting, Session, Ended, Settings };
MRM_ENUM(Screen, (Splash, Onboarding, Home, Attach, Connecting, Session, Ended, Settings),
         .module = "mrm_types::ui::state",
         .doc = " Screen the application can send a window to (the `navigate` event).",
         .rename = Rename::Lowercase)

// ---- persona and theme vocabulary --------------------------------------------

enum class WispEmotion : std::uint8_t {
    Idle,
    Listening,
    Hearing,
    Recording,
    Thinking,
    Working,
    Asking,
    Speaking,
    Happy,
    Surprised,
    Nervous,
    Sad,
    Reading,
    Resting,
    Muted,
    Waving,
    Connecting,
    Sleepy,
};
MRM_ENUM(
    WispEmotion,
    (Idle, Listening, Hearing, Recording, Thinking, Working, Asking, Speaking, Happy, Surprised, Nervous, Sad,
     Reading, Resting, Muted, Waving, Connecting, Sleepy),
    .module = "mrm_types::ui::state",
    .doc = " Wisp emotions (R01 §5.1, mockup `EMO`). Mirrors the UI's `deriveWisp()` output (tray icons).",
    .rename = Rename::Lowercase)

enum class ReactionEmotion : std::uint8_t { Happy, Surprised, Nervous, Waving };
MRM_ENUM(ReactionEmotion, (Happy, Surprised, Nervous, Waving), .module = "mrm_types::ui::state",
         .doc = " Transient reactions layered over the projection (R01 §5.5).", .rename = Rename::Lowercase)

enum class Tone : std::uint8_t { Brand, Mint, Coral, Violet, Amber, Red, Gray };
MRM_ENUM(Tone, (Brand, Mint, Coral, Violet, Amber, Red, Gray), .module = "mrm_types::ui::state",
         .doc = " Tone colours (Ink theme maps them to tokens).", .rename = Rename::Lowercase)

}  // namespace mrm::types::ui
