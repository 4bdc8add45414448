// Kiro's record lines, session files and the projection: any bytes are read without a crash, and
// the projection keeps its own bookkeeping consistent whatever the records say.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <mrm/json.hpp>

#include "mrm/agents/kiro/projection.hpp"
#include "mrm/agents/kiro/sessions.hpp"

using namespace mrm::agents::kiro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)mrm::json::from_str<SessionJson>(bytes);
    (void)mrm::json::from_str<LockFile>(bytes);
    (void)mrm::json::from_str<TurnMarker>(bytes);
    (void)parse_marker_name(bytes.substr(0, 64));
    (void)liveness::parse_timestamp(bytes.substr(0, 64));
    (void)normalize_workspace_path(bytes.substr(0, 256));

    // Every line through the walker as the tailer splits it, then through the projection.
    TailStep step;
    walk_lines(bytes, 0, true, step);
    ProjectionState st{.cwd = "/fuzz"};
    st.pending_turn_id = "app-turn";
    for (const auto& r : step.records) {
        for (const auto& e : project_record(st, r)) (void)mrm::json::debug_string(e);
        if (const auto* p = current_approval(st)) mark_answered(st, p->key);
    }
    for (const auto& key : st.approval_order)
        if (!st.pending_permissions.contains(key)) __builtin_trap();
    return 0;
}
