// The model, effort and mode options an agent advertises, one per picker.
#pragma once

#include <mrm/json/attrs.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::types::ui {

inline constexpr std::string_view kConfigModule = "mrm_types::ui::config";

enum class AgentConfigKind : std::uint8_t { Model, Effort, Mode };
MRM_ENUM(AgentConfigKind, (Model, Effort, Mode), .module = kConfigModule,
         .doc = " Which picker an option feeds. Options of any other kind are not projected.",
         .rename = ::mrm::json::Rename::CamelCase)

struct AgentConfigValue {
    std::string value{};
    std::string name{};
    std::optional<std::string> group{};
    friend bool operator==(AgentConfigValue const&, AgentConfigValue const&) = default;
};
MRM_RECORD(
    AgentConfigValue, (value, name, group), .module = kConfigModule, .rename = ::mrm::json::Rename::CamelCase,
    .members = {
        {.member = "group",
         .def = true,
         .doc = " Provider prefix of the value (`\"openrouter\"` for `\"openrouter/x\"`), when it has one."}})

struct AgentConfigOption {
    std::string id{};
    AgentConfigKind kind{};
    std::string name{};
    std::optional<std::string> current{};
    std::vector<AgentConfigValue> values{};
    friend bool operator==(AgentConfigOption const&, AgentConfigOption const&) = default;
};
MRM_RECORD(AgentConfigOption, (id, kind, name, current, values), .module = kConfigModule,
           .rename = ::mrm::json::Rename::CamelCase, .members = {{.member = "current", .def = true}})

// The provider prefix of a value: the text before its first "/"; none when
// there is no "/" or the value starts with one.
std::optional<std::string> config_group(std::string_view value);

// A value record with its group taken from the value.
AgentConfigValue make_config_value(std::string value, std::string name);

}  // namespace mrm::types::ui
