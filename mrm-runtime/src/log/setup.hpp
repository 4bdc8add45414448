#pragma once
#include "log/filter.hpp"

namespace mrm::log {
// The filter at start: MRM_LOG's value when it parses, else the "info" directive.
Filter startup_filter(const char* env_value);
}  // namespace mrm::log
