#pragma once
// The bookkeeping of one OpenCode attachment: which session of the attach folder is followed
// (narrated, prompted, given the voice entry), what is known of the server's sessions, and the
// rules that switch the followed session on OpenCode's events. Every decision comes out as a
// `FollowChange`. Synchronous: callers hold the attachment's lock.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mrm/agents/opencode/events.hpp"
#include "mrm/agents/opencode/records.hpp"

namespace mrm::agents::opencode {

enum class FollowSource : std::uint8_t { Auto, User, Companion };
enum class AttachReason : std::uint8_t {
    Initial,
    UserChoice,
    CompanionRoute,
    ForeignPrompt,
    NewSession,
    Viewed,
    Gone
};
std::string_view to_text(AttachReason r) noexcept;

struct FollowChange {
    std::optional<std::string> from;
    std::optional<std::string> to;
    AttachReason reason = AttachReason::Initial;
    friend bool operator==(const FollowChange&, const FollowChange&) = default;
};

struct RouteTab {
    std::string id;
    bool active = false;
    bool busy = false;
    friend bool operator==(const RouteTab&, const RouteTab&) = default;
};
/// One element of the route event's "tabs" list: none unless it is an object with a text "id";
/// "active" and "busy" count only as real booleans.
std::optional<RouteTab> route_tab_of(const json::Value& v);

/// The companion plug-in's "rpc.murmel.route" event: the session it shows.
struct RouteEvent {
    std::optional<std::string> session_id;
    std::optional<std::string> route;
    std::optional<std::string> directory;
    std::optional<std::uint64_t> pid;
    std::vector<RouteTab> tabs;
    static std::optional<RouteEvent> parse(const OcEvent& e);
};

/// "\\?\" dropped, "/" as "\", trailing "\" removed (never below 3 characters). Folder names are
/// compared case-sensitively here: Linux folders that differ in case are different folders.
std::string normalize_directory(std::string_view path);

class AttachState {
  public:
    explicit AttachState(std::string_view attach_folder);

    static bool same_directory(std::string_view a, std::string_view b);
    void register_session(const SessionInfo& s);
    /// Follows parents up to 16 steps.
    [[nodiscard]] std::string root_session(const std::string& id) const;
    [[nodiscard]] bool belongs_here(const std::string& id, const std::optional<std::string>& hint) const;
    std::optional<FollowChange> follow(std::optional<std::string> id, FollowSource source,
                                       AttachReason reason);
    std::optional<FollowChange> pick_initial(const std::vector<SessionInfo>& sessions,
                                             const std::optional<std::string>& requested);
    std::optional<FollowChange> follow_root(const std::string& id);
    [[nodiscard]] std::optional<std::string> lookup(const std::string& id) const;
    std::optional<FollowChange> on_event(const OcEvent& e);

    std::optional<std::uint64_t> companion_pid;
    std::string directory;
    std::optional<std::string> followed;
    std::map<std::string, std::string> parents;
    std::map<std::string, std::string> titles;
    std::map<std::string, std::string> directories;
    /// Notes an inbox item this connector queued. Kept until the server tells it delivered or
    /// cancelled; past `kMaxOwnInbox` the oldest are let go (by then long delivered).
    void note_own_inbox(std::string id);
    static constexpr std::size_t kMaxOwnInbox = 64;
    std::set<std::string> own_inbox_ids;
    FollowSource follow_source = FollowSource::Auto;

  private:
    void forget_own_inbox(const std::string& id);
    std::deque<std::string> own_inbox_order_;  // oldest first
};

}  // namespace mrm::agents::opencode
