/*
 * Composes the store's directory search, metadata reader and session listing into two lookups: the
 * model id of one session, and summaries of recent sessions.
 */
#include "kiro/lookups.hpp"

#include "mrm/types/unicode.hpp"

namespace mrm::agents::kiro {

std::optional<std::string> session_json_text(const KiroStore& store, std::string_view workspace,
                                             std::string_view session_id) {
    auto dir = find_session_dir(store.home, session_id, workspace);
    if (!dir) return std::nullopt;
    auto meta = read_session_json(*dir);
    // A model id of nothing but white space counts as absent; any other is returned as stored,
    // untrimmed.
    if (!meta || !meta->model_id || types::unicode::trim(*meta->model_id).empty()) return std::nullopt;
    return meta->model_id;
}

std::vector<KiroSessionSummary> recent_sessions(const KiroStore& store, const ProcessProbe& probe,
                                                std::chrono::seconds max_age, std::size_t limit,
                                                FileTime now) {
    SessionListQuery q;
    q.max_age = max_age;
    return collect_summaries(list_sessions(store, q, probe, now), limit, now);
}

}  // namespace mrm::agents::kiro
