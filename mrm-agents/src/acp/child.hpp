#pragma once
// What the runner's look at the agent process finds, as the session driver sees it.
#include <cstdint>
#include <optional>
#include <variant>

namespace mrm::agents::acp {

namespace child {
struct Running {};
struct Exited {
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal = std::nullopt;  // what ended it, when it did not exit by itself
};
struct Unknown {};
}  // namespace child
using ChildState = std::variant<child::Running, child::Exited, child::Unknown>;

}  // namespace mrm::agents::acp
