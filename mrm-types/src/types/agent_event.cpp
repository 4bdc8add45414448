/*
 * Words the end of a process and connector errors for people to read, and stamps a turn id onto
 * events. exited_text wraps the phrase from exit_text in a sentence about who ended. The functions
 * keep no state, so they can be called in any order.
 */
#include "mrm/types/agent_event.hpp"

#include <string.h>

#include <fmt/format.h>

namespace mrm::types::agent {

// A code wins if both are set. Code 1 gives "exit code 1"; signal 9 alone gives "stopped by signal
// 9 (SIGKILL)".
std::string exit_text(std::optional<std::int32_t> code, std::optional<std::int32_t> signal) {
    if (code) return fmt::format("exit code {}", *code);
    if (!signal) return "no exit code";
    // sigabbrev_np returns the name without its SIG prefix, and null for a number it does not
    // know.
    if (const char* name = ::sigabbrev_np(*signal))
        return fmt::format("stopped by signal {} (SIG{})", *signal, name);
    return fmt::format("stopped by signal {}", *signal);
}

std::string exited_text(std::string_view who, std::optional<std::int32_t> code,
                        std::optional<std::int32_t> signal) {
    // A signal phrase needs "was" to read well; the other two go in brackets, as in "x exited (no
    // exit code)".
    if (!code && signal) return fmt::format("{} was {}", who, exit_text(code, signal));
    return fmt::format("{} exited ({})", who, exit_text(code, signal));
}

std::string ConnectorError::display() const {
    switch (kind) {
        case Kind::NotSupported:
            return "not supported by this connector";
        case Kind::NotReady:
            return "connector is not ready";
        case Kind::TurnInFlight:
            return "a turn is already in flight";
        case Kind::NoTurnInFlight:
            return "no turn in flight";
        case Kind::UnknownPermission:
            return "unknown permission " + text;
        case Kind::UnknownQuestion:
            return "unknown question " + text;
        case Kind::OptionNotOffered:
            return "the requested option is not offered";
        case Kind::UnknownConfigOption:
            return "unknown config option " + text;
        case Kind::Closed:
            return "connector closed";
        case Kind::TimedOut:
            return "timed out: " + text;
        case Kind::RejectedByTerminal:
            return "rejected by the terminal: " + text;
        case Kind::Agent:
            // text is an optional detail here, left out with its colon when empty.
            if (!text.empty()) return fmt::format("agent error {}: {}: {}", code, message, text);
            return fmt::format("agent error {}: {}", code, message);
        case Kind::Protocol:
            return "protocol error: " + text;
        case Kind::Io:
            return "i/o error: " + text;
    }
    return "connector closed";
}

AgentEvent AgentEvent::with_turn(AgentEvent event, const TurnId& turn) {
    std::visit(
        [&](auto& e) {
            using E = std::decay_t<decltype(e)>;
            // Other events pass through unchanged. A new event type with a turn must be added to
            // this list, or its turn is silently left unset.
            if constexpr (std::is_same_v<E, ev::TurnStarted> || std::is_same_v<E, ev::AssistantDelta> ||
                          std::is_same_v<E, ev::AssistantMessageEnd> || std::is_same_v<E, ev::ThoughtDelta> ||
                          std::is_same_v<E, ev::Plan> || std::is_same_v<E, ev::TurnEnded> ||
                          std::is_same_v<E, ev::UserMessage>)
                e.turn = turn;
        },
        static_cast<AgentEvent::variant&>(event));
    return event;
}

}  // namespace mrm::types::agent
