#pragma once
// What the connector and its three tasks pass each other: the operations' commands to the follow
// loop and the inbound queue's items (the tasks themselves: attach/tasks.hpp).
#include <optional>
#include <string>
#include <variant>

#include "mrm/agents/kiro/attach.hpp"
#include "mrm/rt/oneshot.hpp"

namespace mrm::agents::kiro {

namespace attach_cmd {
struct Prompt {
    std::string text;
    bool steer = false;
    rt::OneshotSender<ConnResult<std::optional<TurnId>>> reply;
};
struct Cancel {
    rt::OneshotSender<ConnResult<>> reply;
};
struct Permission {
    PermKey key;
    PermChoice choice;
    rt::OneshotSender<ConnResult<>> reply;
};
}  // namespace attach_cmd
struct AttachCommand : std::variant<attach_cmd::Prompt, attach_cmd::Cancel, attach_cmd::Permission> {
    using variant::variant;
};

/// One item of the inbound queue: a companion message, or the reader's last word.
struct InboundEnd {
    std::string why;  // the socket error's text, or "mrm disconnected"
};
using Inbound = std::variant<MrmToApp, InboundEnd>;

/// The companion's refusal reason as an operation error.
ConnectorError ack_error(std::optional<types::pipe::AckReason> reason);

}  // namespace mrm::agents::kiro
