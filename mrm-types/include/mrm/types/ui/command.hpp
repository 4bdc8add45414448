// What the user asks the running session to do, built by the command layer
// and handed to the session in memory.
#pragma once

#include <mrm/json/attrs.hpp>
#include <mrm/types/ids.hpp>
#include <mrm/types/permission.hpp>
#include <mrm/types/ui/event.hpp>
#include <mrm/types/ui/state.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

namespace mrm::types::ui {

// Models each user request as a small struct and joins them in one variant, whose active
// alternative says what was asked. Alternatives with members carry the details of the request; the
// empty ones say everything by their type. A new command needs a struct with its description and a
// place in the variant's list.
inline constexpr std::string_view kCommandModule = "mrm_types::ui::command";

enum class AnswerVia : std::uint8_t { Voice, Click, Widget, Keyboard };
MRM_ENUM(AnswerVia, (Voice, Click, Widget, Keyboard), .module = kCommandModule,
         .doc = " How a permission answer was given (shown on the card, logged).",
         .rename = ::mrm::json::Rename::Lowercase)

// Alternatives of UiCommand.
namespace cmd {
// Unlike the settings records, these do not set `.def`, so they do not ask for missing keys to be
// filled from a default record.
#define MRM_CMD_(T, MEMBERS) MRM_RECORD(T, MEMBERS, .rename = ::mrm::json::Rename::CamelCase)

struct TypedPrompt {
    std::string text{};
    friend bool operator==(TypedPrompt const&, TypedPrompt const&) = default;
};
MRM_CMD_(TypedPrompt, (text))
struct ComposerFocus {
    bool focused = false;
    friend bool operator==(ComposerFocus const&, ComposerFocus const&) = default;
};
MRM_CMD_(ComposerFocus, (focused))
struct SetMode {
    InputMode mode{};
    friend bool operator==(SetMode const&, SetMode const&) = default;
};
MRM_CMD_(SetMode, (mode))
struct MicMute {
    bool muted = false;
    friend bool operator==(MicMute const&, MicMute const&) = default;
};
MRM_CMD_(MicMute, (muted))
struct StopSpeaking {
    friend bool operator==(StopSpeaking const&, StopSpeaking const&) = default;
};
MRM_CMD_(StopSpeaking, ())
struct CancelTurn {
    friend bool operator==(CancelTurn const&, CancelTurn const&) = default;
};
MRM_CMD_(CancelTurn, ())
struct AnswerPermission {
    ids::PermKey key{};
    // Starts on the `Kind` alternative as a mere initial value, not as an answer. The sender has
    // to set it together with `key` and `via`.
    permission::PermChoice choice{permission::choice::Kind{}};
    AnswerVia via{};
    friend bool operator==(AnswerPermission const&, AnswerPermission const&) = default;
};
MRM_CMD_(AnswerPermission, (key, choice, via))
struct Disconnect {
    friend bool operator==(Disconnect const&, Disconnect const&) = default;
};
MRM_CMD_(Disconnect, ())
struct Restart {
    friend bool operator==(Restart const&, Restart const&) = default;
};
MRM_CMD_(Restart, ())
struct SettingsChanged {
    // This record has no `==`, and the comparison of a variant needs one for each alternative, so
    // two `UiCommand` values cannot be compared.
    SettingsPtr settings{};
};
MRM_CMD_(SettingsChanged, (settings))
struct SetAgentConfig {
    std::string config_id{};
    std::string value{};
    friend bool operator==(SetAgentConfig const&, SetAgentConfig const&) = default;
};
MRM_CMD_(SetAgentConfig, (config_id, value))

#undef MRM_CMD_
}  // namespace cmd

// A struct of its own, not an alias. The inherited constructors let a record convert directly:
// `UiCommand c = cmd::MicMute{true};`. A default-constructed command holds the first alternative,
// an empty `TypedPrompt`, so the list order matters.
struct UiCommand : std::variant<cmd::TypedPrompt, cmd::ComposerFocus, cmd::SetMode, cmd::MicMute,
                                cmd::StopSpeaking, cmd::CancelTurn, cmd::AnswerPermission, cmd::Disconnect,
                                cmd::Restart, cmd::SettingsChanged, cmd::SetAgentConfig> {
    using variant::variant;
};
// Internal tagging puts the tag among the record's own keys: `MicMute{true}` is
// {"type":"micMute","muted":true}. No alternative may therefore have a member named `type`.
MRM_UNION(UiCommand, .module = kCommandModule, .rename = ::mrm::json::Rename::CamelCase,
          .tagging = ::mrm::json::Tagging::Internal, .tag = "type",
          .members = {
              {.member = "TypedPrompt", .doc = " Composer send (≤ 16 KB, validated by the command layer)."},
              {.member = "SetAgentConfig",
               .doc = " Pick a value for an agent-advertised config option (model, effort, mode)."},
          })

}  // namespace mrm::types::ui
