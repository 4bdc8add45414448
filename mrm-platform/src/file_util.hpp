#pragma once
// The system's last error as an error code (whole-file reads and writes: files.hpp).
#include <cerrno>
#include <system_error>

namespace mrm::platform::detail {

inline std::error_code last_error() {
    return std::error_code(errno, std::system_category());
}

}  // namespace mrm::platform::detail
