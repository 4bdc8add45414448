#pragma once
// What the runner and its session driver share: the default time limits of
// the handshake and teardown, the client version we announce, and what a look
// at the agent process finds.
#include <chrono>
#include <cstdint>
#include <optional>
#include <variant>

namespace mrm::agents::acp {

inline constexpr std::chrono::seconds kInitializeLimit{30};
inline constexpr std::chrono::seconds kNewSessionLimit{60};
inline constexpr std::chrono::seconds kLoadSessionLimit{60};
inline constexpr std::chrono::seconds kCloseWait{2};
/// How long a warm agent process may wait unused.
inline constexpr std::chrono::seconds kWarmIdle{300};
inline constexpr const char* kClientVersion = "0.1.0";

namespace child {
struct Running {};
struct Exited {
    std::optional<std::int32_t> code;
};
struct Unknown {};
}  // namespace child
using ChildState = std::variant<child::Running, child::Exited, child::Unknown>;

}  // namespace mrm::agents::acp
