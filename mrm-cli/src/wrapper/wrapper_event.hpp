// The messages of the wrapped session's one event channel: every thread of `mrm kiro` reports to
// the session loop through it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <mrm/types/pipe/messages.hpp>

namespace mrm::cli::wrapper {

namespace ev {
struct UserInput {
    std::string bytes;
    bool operator==(const UserInput&) const = default;
};
struct Resize {
    std::uint16_t columns = 1, rows = 1;
    bool operator==(const Resize&) const = default;
};
struct InputClosed {
    bool operator==(const InputClosed&) const = default;
};
struct FromApp {
    ::mrm::types::pipe::AppToMrm message;
    bool operator==(const FromApp&) const = default;
};
struct ScreenChange {
    bool approval_prompt = false;
    std::optional<std::string> text;
    bool operator==(const ScreenChange&) const = default;
};
struct OutputClosed {
    bool operator==(const OutputClosed&) const = default;
};
struct ReadySeen {
    bool fallback = false;  // the ready file never matched within the fallback delay
    bool operator==(const ReadySeen&) const = default;
};
struct TurnChange {
    ::mrm::types::pipe::TurnState state{};
    std::optional<std::uint32_t> marker_pid;
    bool operator==(const TurnChange&) const = default;
};
struct TuiFound {
    std::uint32_t pid = 0;
    bool operator==(const TuiFound&) const = default;
};
// A connection to murmel has ended (the pipe client tries again by itself).
struct LineLost {
    bool operator==(const LineLost&) const = default;
};
// The program serving murmel's socket is not the murmel beside us (said once while it lasts).
struct ServerRefused {
    std::string why;
    bool operator==(const ServerRefused&) const = default;
};
}  // namespace ev

using WrapperEvent =
    std::variant<ev::UserInput, ev::Resize, ev::InputClosed, ev::FromApp, ev::ScreenChange, ev::OutputClosed,
                 ev::ReadySeen, ev::TurnChange, ev::TuiFound, ev::LineLost, ev::ServerRefused>;
// Sends one event; false once the loop is gone.
using EventSender = std::function<bool(WrapperEvent)>;

}  // namespace mrm::cli::wrapper
