#pragma once
// The one time scale of the conversation code: the caller's monotonic
// milliseconds. Nothing here reads a clock; every due time, deadline and age
// is on this scale.
#include <cstdint>

namespace mrm::conv {

using TimeMs = std::uint64_t;

}  // namespace mrm::conv
