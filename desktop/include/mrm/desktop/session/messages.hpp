// The session actor's inbox: the requests it answers and every message the
// tasks that serve it send back.
#pragma once

#include <mrm/agents/acp/status.hpp>
#include <mrm/agents/connection.hpp>
#include <mrm/agents/kiro/ide.hpp>
#include <mrm/conv/engine/inputs.hpp>
#include <mrm/desktop/cmd_error.hpp>
#include <mrm/json.hpp>
#include <mrm/rt/oneshot.hpp>
#include <mrm/types/agent_event.hpp>
#include <mrm/types/ui/state.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

namespace mrm::desktop::session {

using conv::engine::EngineInput;
using types::agent::AgentEvent;
using types::agent::ConfigChange;
using types::agent::ConnResult;
using types::ui::UiCommand;

// Start an agent program of our own over ACP.
struct ConnectRequest {
    types::ui::AgentBrand agent{};
    std::string folder;
    std::optional<std::string> resume_session_id;
    bool continue_chat = false;
    friend bool operator==(ConnectRequest const&, ConnectRequest const&) = default;
};
// `agent` and `folder` are required: a request without them is refused while it is read.
MRM_RECORD(ConnectRequest, (agent, folder, resume_session_id, continue_chat),
           .module = "murmel_lib::commands::types", .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "resume_session_id", .def = true},
                       {.member = "continue_chat", .def = true}})

// Reach a listed session that runs elsewhere.
struct AttachRequest {
    std::string id;
    types::ui::ConnHow how{};
    std::optional<std::string> folder;
    friend bool operator==(AttachRequest const&, AttachRequest const&) = default;
};
MRM_RECORD(AttachRequest, (id, how, folder), .module = "murmel_lib::commands::types",
           .rename = ::mrm::json::Rename::CamelCase, .members = {{.member = "folder", .def = true}})

// What the engine is told of a new connection: its folder and the session
// it resumes or follows.
using ConnectorInfo = conv::engine::ConnectorAttachInfo;

using Reply = rt::OneshotSender<std::expected<void, CmdError>>;

// Which companion registration a handed-over connection is (the registry's pid and ticket).
struct CompanionId {
    std::uint32_t mrm_pid = 0;
    std::uint64_t ticket = 0;
    // Tells the companion whether murmel set it aside (true) or follows it (false); none: a
    // connection that cannot be told.
    std::function<void(bool)> tell_aside{};
    // The Kiro CLI it runs: the same companion and child again is the same run, reconnected.
    std::optional<std::uint32_t> child_pid{};
};

namespace msg {
struct Input {
    EngineInput input;
};
// An agent event, tagged with its connection's generation.
struct Agent {
    AgentEvent event;
    std::uint64_t generation = 0;
};
struct Connect {
    ConnectRequest request;
    Reply reply;
};
struct Attach {
    AttachRequest request;
    Reply reply;
};
// A ready connection made elsewhere (a companion's Kiro run). `aside`: the companion was set
// aside before and only reconnected; it is held open but not followed.
struct Companion {
    ConnectorInfo info;
    agents::Connection connection;
    std::optional<CompanionId> companion{};
    bool aside = false;
};
// A held Kiro IDE stop hook.
struct Hook {
    agents::kiro::HookTurn turn;
};
struct RunnerState {
    agents::acp::RunnerStatus state;
    std::uint64_t generation = 0;
};
struct ConfigResult {
    ConfigChange change;
    ConnResult<> result;
    std::uint64_t generation = 0;
};
struct Shutdown {
    rt::OneshotSender<std::monostate> reply;
};
// A companion's connection has ended: a held one is let go.
struct CompanionEnded {
    CompanionId companion;
};
// A companion row's attach, once the companion whose agent holds the session's lock was looked
// up away from the actor (none: no companion's agent holds it).
struct CompanionFound {
    Attach attach;
    std::optional<std::uint32_t> owner;
};
// A Kiro IDE hook, once its chat's session folder was looked at away from the actor: whether the
// store marks the chat as a workflow step or a sub-agent session.
struct HookChecked {
    Hook hook;
    bool side_session = false;
};
// A connect that continues a Kiro chat, once the chat's model was read from its session folder
// away from the actor (none: no folder, no record or no model in it).
struct ChatModelRead {
    Connect connect;
    std::optional<std::string> model;
};
}  // namespace msg

using SessionMsg = std::variant<msg::Input, msg::Agent, msg::Connect, msg::Attach, msg::Companion, msg::Hook,
                                msg::RunnerState, msg::ConfigResult, msg::Shutdown, msg::CompanionEnded,
                                msg::CompanionFound, msg::HookChecked, msg::ChatModelRead>;

}  // namespace mrm::desktop::session
