/*
 * Turns agent errors into text for the user and builds the command line and session metadata an
 * agent is started with. Both argument builders begin with the "acp" subcommand and pass the
 * caller's extra arguments through the same filter, so the trust-all flags are dropped for Kiro
 * and for other agents alike. A Kiro option that can't stand as a flag's value is reported as a
 * Spawn error before any argument list is returned.
 */
#include "mrm/agents/agent_setup.hpp"

#include "acp/kiro.hpp"
#include "acp/runner/agent_args.hpp"

#include <fmt/format.h>

namespace mrm::agents {

std::string AgentError::display() const {
    using namespace agent_error;
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            // The final else takes each alternative not named above it, so a new one with a
            // `value` member would compile without a branch and be shown as a chat that couldn't
            // be opened.
            if constexpr (std::is_same_v<E, NotFound>)
                return e.value + " was not found";
            else if constexpr (std::is_same_v<E, Spawn>)
                return "could not start the agent: " + e.value;
            else if constexpr (std::is_same_v<E, AuthRequired>)
                return "sign-in required: " + e.value;
            else if constexpr (std::is_same_v<E, UnsupportedProtocol>)
                return "unsupported ACP protocol version " + e.value;
            else if constexpr (std::is_same_v<E, Timeout>)
                return "timed out: " + e.value;
            else if constexpr (std::is_same_v<E, Agent>)
                return fmt::format("agent error {}: {}", e.code, e.message);
            else if constexpr (std::is_same_v<E, Exited>)
                // Said and shown to the user as it stands, so in words, never as "Some(3)".
                return types::agent::exited_text("the agent", e.code, e.signal);
            else if constexpr (std::is_same_v<E, CrashLoop>)
                return "the agent keeps crashing; restart stopped";
            else
                return "couldn't open that chat: " + e.value;
        },
        static_cast<const variant&>(*this));
}

// Gives a Spawn error without its prefix: for the value "no such file", display() says "could not
// start the agent: no such file" and this just "no such file". Other errors read the same in both.
std::string AgentError::reason() const {
    if (const auto* spawn = std::get_if<agent_error::Spawn>(&static_cast<const variant&>(*this)))
        return spawn->value;
    return display();
}

namespace acp::runner {

namespace {

// A leading "-" would let the value be read as another flag. Only ASCII white space is refused, so
// UTF-8 names pass; an empty text passes too, but kiro_args skips those beforehand.
bool passes_as_value(const std::string& v) {
    if (v.starts_with('-')) return false;
    for (unsigned char c : v)
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') return false;
    return true;
}

}  // namespace

// Keeps the order of what remains: {"-a", "--x", "--trust-all-tools=1"} gives {"--x"}.
std::vector<std::string> extra_agent_args(const std::vector<std::string>& extra) {
    std::vector<std::string> kept;
    kept.reserve(extra.size());
    for (const auto& a : extra)
        if (a != "-a" && a != "--trust-all-tools" && !a.starts_with("--trust-all-tools=")) kept.push_back(a);
    return kept;
}

std::expected<std::vector<std::string>, AgentError> kiro_args(bool v2, const KiroOptions& options,
                                                              const std::vector<std::string>& extra) {
    std::vector<std::string> args{"acp", "--agent-engine"};
    if (v2) {
        args.emplace_back("v2");
    } else {
        args.insert(args.end(), {"v3", "--auth-method", "cli"});
    }
    // An unset or empty option adds nothing and is no error. The value is checked before the flag
    // is pushed, so a flag is not left without its value.
    auto add = [&](const char* flag, const std::optional<std::string>& value,
                   const char* what) -> std::optional<AgentError> {
        if (!value || value->empty()) return std::nullopt;
        if (!passes_as_value(*value))
            return AgentError{agent_error::Spawn{fmt::format(
                "the Kiro {} \"{}\" is not allowed (it must not start with \"-\" or contain spaces)", what,
                *value)}};
        args.emplace_back(flag);
        args.push_back(*value);
        return std::nullopt;
    };
    // The agent is checked first, so when both options are bad the error names the agent. With v2,
    // agent "dev" and extra {"--x"} the result is acp --agent-engine v2 --agent dev --x.
    if (auto e = add("--agent", options.agent, "agent name")) return std::unexpected(*e);
    if (auto e = add("--effort", options.effort, "effort")) return std::unexpected(*e);
    auto kept = extra_agent_args(extra);
    args.insert(args.end(), kept.begin(), kept.end());
    return args;
}

std::vector<std::string> acp_args(const std::vector<std::string>& extra) {
    std::vector<std::string> args{"acp"};
    auto kept = extra_agent_args(extra);
    args.insert(args.end(), kept.begin(), kept.end());
    return args;
}

}  // namespace acp::runner

namespace acp::kiro {

// The presets {"a", "b"} give {"kiro":{"policyPreset":["a","b"]}}; an empty list gives no metadata
// at all, not an empty array.
std::optional<json::Value> session_meta(const std::vector<std::string>& policy_preset) {
    if (policy_preset.empty()) return std::nullopt;
    json::Value preset = json::Value::array();
    for (const auto& p : policy_preset) preset.push_back(p);
    json::Value kiro = json::Value::object();
    kiro["policyPreset"] = std::move(preset);
    json::Value meta = json::Value::object();
    meta["kiro"] = std::move(kiro);
    return meta;
}

}  // namespace acp::kiro

}  // namespace mrm::agents
