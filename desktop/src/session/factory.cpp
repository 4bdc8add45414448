/*
 * Turns the user's settings and a connect request into the configuration an agent runner starts
 * from, and finds the model a continued Kiro chat last recorded. Kiro and OpenCode are the brands
 * handled; the others yield no program and an error instead of a configuration. Optional text such
 * as paths and model names is trimmed first, so a field holding only spaces counts as not set.
 */
#include "session/factory.hpp"

#include "session/actor.hpp"

#include <mrm/agents/kiro/sessions.hpp>

namespace mrm::desktop::session {

namespace acp = agents::acp;
namespace spawn = agents::acp::spawn;
using types::ui::AgentBrand;

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// A path from the settings wins over the name: " /opt/x " gives the path "/opt/x", while a blank
// or unset one falls back to `name`.
spawn::AgentProgram program_of(const std::optional<std::string>& path, std::string name) {
    if (auto p = non_blank(path)) return spawn::ProgramPath{*p};
    return spawn::ProgramName{std::move(name)};
}

}  // namespace

// Trims both ends and keeps inner spaces: " my tool " gives "my tool", and text of spaces alone
// gives nothing.
std::optional<std::string> non_blank(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view v = *text;
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    return std::string(v);
}

// Nothing is returned for brands that cannot be started here. runner_config_for relies on Kiro and
// OpenCode always getting a value.
std::optional<AgentProgramChoice> agent_program_for(AgentBrand agent,
                                                    const types::settings::Settings& settings) {
    switch (agent) {
        case AgentBrand::Kiro:
            return AgentProgramChoice{program_of(settings.agents.kiro.path, "kiro-cli"),
                                      agents::kiro::kiro_cli_dirs()};
        case AgentBrand::Opencode:
            return AgentProgramChoice{program_of(settings.agents.opencode.path, "opencode"), {}};
        case AgentBrand::Claude:
        case AgentBrand::Cursor:
        case AgentBrand::Other:
            break;
    }
    return std::nullopt;
}

std::expected<acp::RunnerConfig, CmdError> runner_config_for(const ConnectRequest& request,
                                                             const types::settings::Settings& settings,
                                                             const ModelLookup& opencode_model) {
    const auto& kiro = settings.agents.kiro;
    const auto& oc = settings.agents.opencode;
    switch (request.agent) {
        case AgentBrand::Kiro: {
            // Used below without a check, because agent_program_for has a value for this brand;
            // the OpenCode case rests on the same rule. Returning nothing there for either brand
            // would make these accesses undefined behaviour.
            auto choice = agent_program_for(request.agent, settings);
            auto cfg = acp::RunnerConfig::make(agents::spec::Kiro{kiro.engine}, std::move(choice->program),
                                               request.folder);
            cfg.search_dirs = std::move(choice->search_dirs);
            cfg.kiro.agent = kiro.agent;
            cfg.kiro.effort = kiro.effort;
            // With the setting off, the preset stays as `make` left it.
            if (kiro.edit_without_asking) cfg.kiro.policy_preset = {"edit-workspace"};
            cfg.preferred_model = non_blank(kiro.model);
            cfg.resume_session = request.resume_session_id;
            return cfg;
        }
        case AgentBrand::Opencode: {
            auto choice = agent_program_for(request.agent, settings);
            auto cfg =
                acp::RunnerConfig::make(agents::spec::OpenCode{}, std::move(choice->program), request.folder);
            cfg.search_dirs = std::move(choice->search_dirs);
            cfg.preferred_model = non_blank(oc.model);
            // The model from the settings comes first, and the lookup runs only when that is
            // blank. The lookup itself may be absent, and its answer is trimmed too. If neither
            // gives a name, `preferred_model` stays empty and the connection still goes ahead.
            if (!cfg.preferred_model) {
                std::optional<std::string> found;
                if (opencode_model) found = non_blank(opencode_model(request.folder));
                if (found) {
                    session_log.info("OpenCode: will select its configured default model",
                                     log::kv("model", *found));
                } else {
                    session_log.debug("OpenCode: no default model configured");
                }
                cfg.preferred_model = std::move(found);
            }
            cfg.resume_session = request.resume_session_id;
            return cfg;
        }
        case AgentBrand::Claude:
        case AgentBrand::Cursor:
        case AgentBrand::Other:
            break;
    }
    return std::unexpected(CmdError::invalid(std::string(kNotImplemented)));
}

// All three conditions are needed. Callers may read `resume_session_id` without a check once this
// is true, as continued_chat_model does.
bool continues_kiro_chat(const ConnectRequest& request) {
    return request.continue_chat && request.agent == AgentBrand::Kiro && request.resume_session_id;
}

// Each step needs the one before it: the home folder, then the session's folder for this id and
// working folder, then its record. A miss at any of them gives no model rather than an error, and
// so does a blank model id in the record.
std::optional<std::string> continued_chat_model(const ConnectRequest& request,
                                                const agents::kiro::EnvLookup& env) {
    if (!continues_kiro_chat(request)) return std::nullopt;
    const auto home = agents::kiro::kiro_home(env);
    if (!home) return std::nullopt;
    const auto dir = agents::kiro::find_session_dir(*home, *request.resume_session_id, request.folder);
    if (!dir) return std::nullopt;
    const auto record = agents::kiro::read_session_json(*dir);
    if (!record) return std::nullopt;
    return non_blank(record->model_id);
}

}  // namespace mrm::desktop::session
