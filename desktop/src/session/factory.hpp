// Which agent yields which connection: the run configuration of an agent
// program the session starts over ACP.
#pragma once

#include <mrm/agents/acp/runner.hpp>
#include <mrm/agents/kiro/store.hpp>
#include <mrm/desktop/cmd_error.hpp>
#include <mrm/desktop/session/messages.hpp>
#include <mrm/types/settings/settings.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::desktop::session {

inline constexpr std::string_view kNotImplemented = "this agent connector is not implemented";

using ModelLookup = std::function<std::optional<std::string>(std::string_view folder)>;

// The program connect starts for an agent and the folders searched after PATH: the settings'
// path when one is set (used as given), else the program's name. None: not an agent murmel starts.
struct AgentProgramChoice {
    agents::acp::spawn::AgentProgram program;
    std::vector<std::filesystem::path> search_dirs;
};
std::optional<AgentProgramChoice> agent_program_for(types::ui::AgentBrand agent,
                                                    const types::settings::Settings& settings);

// Kiro and OpenCode get a run configuration; every other agent is refused
// with kind invalid "this agent connector is not implemented".
std::expected<agents::acp::RunnerConfig, CmdError> runner_config_for(
    const ConnectRequest& request, const types::settings::Settings& settings,
    const ModelLookup& opencode_model = {});

// Whether the connect continues a Kiro chat from the list, which takes the model
// the chat's session.json records.
bool continues_kiro_chat(const ConnectRequest& request);
// That model (none when the Kiro home, the chat's folder, its record or a model
// in it is not found). Reads Kiro's store: for the blocking pool only.
std::optional<std::string> continued_chat_model(
    const ConnectRequest& request, const agents::kiro::EnvLookup& env = agents::kiro::process_env);

// The text trimmed of white space; none when nothing is left.
std::optional<std::string> non_blank(const std::optional<std::string>& text);

}  // namespace mrm::desktop::session
