#pragma once
// Who the agent is (connector kind, brand, spoken name) and the configuration
// choices its session offers, as the user interface shows them.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mrm/conv/perm/records.hpp"
#include "mrm/types/agent_event.hpp"

namespace mrm::conv::agent {

// The agent information of the ready event.
using types::agent::AgentInfo;

ConnectorKind connector_kind_for(std::string_view name);
AgentBrand brand_for(const AgentInfo& info);
std::string display_name_for(const AgentInfo& info);

}  // namespace mrm::conv::agent

namespace mrm::conv::engine {

// One value of a session configuration option, or one available mode.
struct ConfigValue {
    std::string value;
    std::string name;
};

// A session configuration option as the agent reports it.
struct ConfigOption {
    std::string id;
    std::string name;
    std::optional<std::string> category;
    std::optional<std::string> current_value;
    std::vector<ConfigValue> values;
};

struct ModeState {
    std::string current_mode_id;
    std::vector<ConfigValue> available_modes;
};

std::optional<AgentConfigKind> config_kind_of(const ConfigOption& option);
// Group: the part before the first "/", when there is one and it is not empty.
std::vector<AgentConfigValue> agent_config_values(const std::vector<ConfigValue>& values);
// One entry per kind (the first option wins), a "mode" entry from the mode
// state when no option gave one, ordered model, effort, mode.
std::vector<AgentConfigOption> agent_config_options(const std::vector<ConfigOption>& options,
                                                    const std::optional<ModeState>& modes);
// Copies of the steps that are not completed, failed or cancelled.
std::vector<WorkStep> open_steps(const std::vector<WorkStep>& steps);

}  // namespace mrm::conv::engine
