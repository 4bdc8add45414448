// The `mrm` command line: `kiro …`, `hook`, `--reset-terminal`, `-V`/`--version`, `-h`/`--help`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mrm::cli {

inline constexpr std::string_view kVersion = "mrm 0.1.0";
extern const std::string_view kUsage;

// Exit codes: 0, 1, 2 (bad command line), 127 (Kiro CLI not found or not started), else Kiro's own.
int run(const std::vector<std::string>& args);

}  // namespace mrm::cli
