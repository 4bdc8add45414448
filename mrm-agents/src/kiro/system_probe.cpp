#include "mrm/agents/kiro/sessions.hpp"
#include "mrm/platform/process.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::agents::kiro {

// Kept out of the store library: the platform layer brings the runtime with it.
ProcessProbe system_probe() {
    ProcessProbe p;
    p.image_name = [](std::uint32_t pid) -> std::optional<std::string> {
        auto exe = platform::process_exe(pid);
        if (!exe || !exe->has_filename()) return std::nullopt;
        return types::unicode::repair_utf8(exe->filename().string());
    };
    p.start_ms = [](std::uint32_t pid) { return platform::process_start_time_ms(pid); };
    return p;
}

}  // namespace mrm::agents::kiro
