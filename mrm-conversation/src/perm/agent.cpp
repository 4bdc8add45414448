#include "mrm/conv/perm/agent.hpp"

#include <algorithm>

#include "mrm/types/unicode.hpp"

namespace mrm::conv::agent {

ConnectorKind connector_kind_for(std::string_view name) {
    const auto l = types::unicode::to_lower(name);
    if (l.find("opencode") != std::string::npos) return ConnectorKind::OpenCodeAcp;
    if (l == "fake") return ConnectorKind::Fake;
    return ConnectorKind::KiroAcpV3;
}

AgentBrand brand_for(const AgentInfo& info) {
    const auto program = types::unicode::to_lower(info.name);
    // The Kiro CLI is Kiro whatever it calls itself, as its label is.
    if (program.contains("kiro")) return AgentBrand::Kiro;
    // Else the name the agent gives for itself says which product it is (a generic agent is
    // started the way OpenCode is, under OpenCode's program name); without one, the program.
    const auto own = info.title ? types::unicode::to_lower(types::unicode::trim(*info.title)) : std::string();
    const auto& l = own.empty() ? program : own;
    if (l.contains("opencode")) return AgentBrand::Opencode;
    if (l.contains("claude")) return AgentBrand::Claude;
    if (l.contains("cursor")) return AgentBrand::Cursor;
    if (l.contains("kiro")) return AgentBrand::Kiro;
    return AgentBrand::Other;
}

std::string display_name_for(const AgentInfo& info) {
    const auto l = types::unicode::to_lower(info.name);
    if (l.find("kiro") != std::string::npos) return "Kiro";
    // The name an agent gives for itself wins over the program label of the way it was started
    // (a generic agent is started the way OpenCode is).
    if (info.title) {
        const auto t = types::unicode::trim(*info.title);
        if (!t.empty()) return std::string(t);
    }
    if (l.find("opencode") != std::string::npos) return "OpenCode";
    const auto n = types::unicode::trim(info.name);
    if (!n.empty()) return std::string(n);
    return "The agent";
}

}  // namespace mrm::conv::agent

namespace mrm::conv::engine {

std::optional<AgentConfigKind> config_kind_of(const ConfigOption& o) {
    const auto cat = o.category.value_or("");
    if (cat == "model" || o.id == "model") return AgentConfigKind::Model;
    if (cat == "thought_level" || o.id == "thought_level" || o.id == "effort") return AgentConfigKind::Effort;
    if (cat == "mode" || o.id == "mode") return AgentConfigKind::Mode;
    return std::nullopt;
}

std::vector<AgentConfigValue> agent_config_values(const std::vector<ConfigValue>& values) {
    std::vector<AgentConfigValue> out;
    out.reserve(values.size());
    for (const auto& v : values) {
        std::optional<std::string> group;
        if (const auto slash = v.value.find('/'); slash != std::string::npos && slash > 0)
            group = v.value.substr(0, slash);
        out.push_back({v.value, v.name, std::move(group)});
    }
    return out;
}

std::vector<AgentConfigOption> agent_config_options(const std::vector<ConfigOption>& options,
                                                    const std::optional<ModeState>& modes) {
    std::vector<AgentConfigOption> out;
    auto has_kind = [&](AgentConfigKind k) {
        return std::any_of(out.begin(), out.end(), [&](const AgentConfigOption& e) { return e.kind == k; });
    };
    for (const auto& o : options) {
        const auto kind = config_kind_of(o);
        if (!kind || has_kind(*kind)) continue;
        out.push_back({o.id, *kind, o.name, o.current_value, agent_config_values(o.values)});
    }
    if (!has_kind(AgentConfigKind::Mode) && modes)
        out.push_back({"mode", AgentConfigKind::Mode, "Mode", modes->current_mode_id,
                       agent_config_values(modes->available_modes)});
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.kind < b.kind; });
    return out;
}

std::vector<WorkStep> open_steps(const std::vector<WorkStep>& steps) {
    std::vector<WorkStep> out;
    for (const auto& s : steps)
        if (s.status != StepStatus::Completed && s.status != StepStatus::Failed &&
            s.status != StepStatus::Cancelled)
            out.push_back(s);
    return out;
}

}  // namespace mrm::conv::engine
