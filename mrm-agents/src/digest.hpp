#pragma once
// A short SHA-256 digest: Kiro's workspace hash and the warm key in logs.
#include <string>
#include <string_view>

namespace mrm::agents {

/// The first 8 bytes of the SHA-256 of `text`, as 16 lower-case hex digits.
std::string sha256_hex16(std::string_view text);

}  // namespace mrm::agents
