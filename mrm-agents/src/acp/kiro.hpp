#pragma once
// The Kiro CLI's vendor extensions of ACP: its question request, its notifications (MCP servers,
// rate limits, context use, commands, steering documents) and the Kiro metadata inside
// `session_info_update`. Other agents' messages simply find nothing here.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "acp/updates.hpp"

namespace mrm::agents::acp::kiro {

using Json = rpc::Json;

/// The longer of Kiro's two method prefixes (the shorter is "_kiro/").
inline constexpr std::string_view kVendorPrefix = "_kiro.dev/";
inline constexpr std::string_view kQuestionMethod = "_kiro/userInput";
inline constexpr std::string_view kDefaultQuestionPrompt = "Kiro needs your input.";

/// What one `session_info_update` tells through Kiro's metadata.
namespace info {
struct ContextPct {
    float value = 0;
    friend bool operator==(const ContextPct&, const ContextPct&) = default;
};
struct Credits {
    float value = 0;
    friend bool operator==(const Credits&, const Credits&) = default;
};
struct Title {
    std::string value;
    friend bool operator==(const Title&, const Title&) = default;
};
struct Busy {
    bool value = false;
    friend bool operator==(const Busy&, const Busy&) = default;
};
struct StopReason {
    std::string value;
    friend bool operator==(const StopReason&, const StopReason&) = default;
};
}  // namespace info
using KiroInfoUpdate =
    std::variant<info::ContextPct, info::Credits, info::Title, info::Busy, info::StopReason>;

AgentQuestion question_from_params(const Json& params);
Json question_answer_json(const QuestionAnswer& answer);
std::optional<QuestionOption> question_option(const Json& entry);

/// A notification other than `session/update`; may update the mapper's Kiro state and commands
/// fingerprint. Each value becomes one `Meta` event.
std::vector<AgentMeta> map_notification(std::string_view method, const Json& params, UpdateMapper& mapper);
std::optional<KiroInfoUpdate> session_info_meta(const Json& update);
double credit_usage(const Json& entries);
bool voice_rule_loaded(const Json& documents);
/// Appends `McpStatus` when the server's status changed.
void note_server_status(std::map<std::string, std::string>& statuses, std::string server, std::string status,
                        std::vector<AgentMeta>& out);

/// The `_meta` member of Kiro's session/new and session/load: none for an empty preset list.
std::optional<json::Value> session_meta(const std::vector<std::string>& policy_preset);

}  // namespace mrm::agents::acp::kiro
