/*
 * Decides which session of the attach folder is followed, answering each event that changes it
 * with a `FollowChange`. `on_event` reads an event by its type, updates the parent, title and
 * folder maps, and hands any switch to `follow`, the one place that writes `followed` and
 * `follow_source`. Sub-sessions are mapped to their root through `root_session`, which relies on
 * the parents noted by `register_session` and "session.created". While the source is `Companion`,
 * viewed, new and foreign-prompt events switch nothing. Nothing here locks or does network work,
 * so the caller must hold the lock around each call.
 */
#include "opencode/attach_state.hpp"

namespace mrm::agents::opencode {

namespace {

std::optional<std::string> str_in(const json::Value& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Walks nested objects by key without copying them; a missing step, a non-object on the way or a
// non-text end gives none. With the path {"item", "type"}, {"item": {"type": "user"}} gives
// "user".
std::optional<std::string> str_at(const json::Value& v, std::initializer_list<std::string_view> path) {
    const json::Value* cur = &v;
    for (auto key : path) {
        if (!cur->is_object()) return std::nullopt;
        auto it = cur->find(key);
        if (it == cur->end()) return std::nullopt;
        cur = &*it;
    }
    if (!cur->is_string()) return std::nullopt;
    return cur->get<std::string>();
}

std::optional<std::string> envelope_folder(const OcEvent& e) {
    return e.location ? e.location->directory : std::nullopt;
}

}  // namespace

std::string_view to_text(AttachReason r) noexcept {
    switch (r) {
        case AttachReason::Initial:
            return "initial";
        case AttachReason::UserChoice:
            return "user_choice";
        case AttachReason::CompanionRoute:
            return "companion_route";
        case AttachReason::ForeignPrompt:
            return "foreign_prompt";
        case AttachReason::NewSession:
            return "new_session";
        case AttachReason::Viewed:
            return "viewed";
        case AttachReason::Gone:
            return "gone";
    }
    return "?";
}

// None means another event type. A route event with an odd payload still gives a result with fewer
// fields set, so callers must check the fields they need.
std::optional<RouteEvent> RouteEvent::parse(const OcEvent& e) {
    if (e.type != "rpc.murmel.route") return std::nullopt;
    RouteEvent r;
    const auto& d = e.data;
    r.directory = str_in(d, "directory");
    // The envelope's folder stands in before the object check below, so even a payload that is no
    // object can carry a folder.
    if (!r.directory) r.directory = envelope_folder(e);
    if (!d.is_object()) return r;
    r.session_id = str_in(d, "sessionID");
    r.route = str_in(d, "route");
    if (auto p = d.find("pid"); p != d.end()) r.pid = json::value_as_u64(*p);
    if (auto t = d.find("tabs"); t != d.end() && t->is_array()) {
        for (const auto& el : *t)
            if (auto tab = route_tab_of(el)) r.tabs.push_back(std::move(*tab));
    }
    return r;
}

std::optional<RouteTab> route_tab_of(const json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    auto id = v.find("id");
    if (id == v.end() || !id->is_string()) return std::nullopt;
    auto flag = [&](const char* key) {
        auto f = v.find(key);
        return f != v.end() && f->is_boolean() && f->get<bool>();
    };
    return RouteTab{.id = id->get<std::string>(), .active = flag("active"), .busy = flag("busy")};
}

// Both sides of a folder comparison must pass through here. "\\?\C:/work/" loses its first four
// characters, turns into "C:\work\" and ends as "C:\work". "C:/" becomes "C:\", three characters
// long, and keeps its backslash because that names the drive's root.
std::string normalize_directory(std::string_view path) {
    std::string s(path);
    if (s.size() > 3 && s.starts_with("\\\\?\\")) s.erase(0, 4);
    for (auto& c : s)
        if (c == '/') c = '\\';
    if (s.size() >= 4)
        while (s.size() > 3 && s.back() == '\\') s.pop_back();
    return s;
}

AttachState::AttachState(std::string_view attach_folder) : directory(normalize_directory(attach_folder)) {}

bool AttachState::same_directory(std::string_view a, std::string_view b) {
    return normalize_directory(a) == normalize_directory(b);
}

// Fields the server left out keep what was known before; an empty parent counts as no parent.
void AttachState::register_session(const SessionInfo& s) {
    if (s.parent_id && !s.parent_id->empty()) parents[s.id] = *s.parent_id;
    if (s.title) titles[s.id] = *s.title;
    if (s.location && s.location->directory) directories[s.id] = normalize_directory(*s.location->directory);
}

std::string AttachState::root_session(const std::string& id) const {
    std::string cur = id;
    // The bound also ends the walk if the parents form a loop. An id without a known parent is its
    // own root.
    for (int i = 0; i < 16; ++i) {
        auto it = parents.find(cur);
        if (it == parents.end()) break;
        cur = it->second;
    }
    return cur;
}

bool AttachState::belongs_here(const std::string& id, const std::optional<std::string>& hint) const {
    // A folder told with the event outweighs the stored one. Without it the root's folder decides,
    // and a session whose root has no known folder does not belong here.
    if (hint) return normalize_directory(*hint) == directory;
    auto it = directories.find(root_session(id));
    return it != directories.end() && it->second == directory;
}

std::optional<FollowChange> AttachState::follow(std::optional<std::string> id, FollowSource source,
                                                AttachReason reason) {
    // The source is taken over even when the session stays the same: a companion route to the
    // session already followed gives no change, yet from then on holds off the automatic switches.
    follow_source = source;
    if (followed == id) return std::nullopt;
    // Built before the move below, which empties `id`.
    FollowChange c{followed, id, reason};
    followed = std::move(id);
    return c;
}

std::optional<FollowChange> AttachState::pick_initial(const std::vector<SessionInfo>& sessions,
                                                      const std::optional<std::string>& requested) {
    // Parents must be known before `root_session` can climb from a requested sub-session to its
    // root.
    for (const auto& s : sessions) register_session(s);
    if (requested) return follow(root_session(*requested), FollowSource::User, AttachReason::Initial);
    const SessionInfo* best = nullptr;
    std::uint64_t best_key = 0;
    for (const auto& s : sessions) {
        if (s.parent_id && !s.parent_id->empty()) continue;
        // A session that tells no folder stays a candidate; one that tells a different folder is
        // passed over.
        if (s.location && s.location->directory && normalize_directory(*s.location->directory) != directory)
            continue;
        std::uint64_t key = 0;
        // The update time ranks a session, else its creation time, else 0. With keys 5, 9, 9 the
        // third wins, since a tie goes to the later entry.
        if (s.time) key = s.time->updated.value.value_or(s.time->created.value.value_or(0));
        if (!best || key >= best_key) {
            best = &s;
            best_key = key;
        }
    }
    if (!best) return std::nullopt;
    return follow(best->id, FollowSource::Auto, AttachReason::Initial);
}

std::optional<FollowChange> AttachState::follow_root(const std::string& id) {
    return follow(root_session(id), FollowSource::User, AttachReason::UserChoice);
}

std::optional<std::string> AttachState::lookup(const std::string& id) const {
    auto it = titles.find(id);
    if (it == titles.end()) return std::nullopt;
    return it->second;
}

// The set answers lookups and the queue remembers the age, so both must hold the same ids. A
// repeated id keeps its first place, and the 65th distinct id pushes out the oldest.
void AttachState::note_own_inbox(std::string id) {
    if (!own_inbox_ids.insert(id).second) return;
    own_inbox_order_.push_back(std::move(id));
    if (own_inbox_order_.size() > kMaxOwnInbox) {
        own_inbox_ids.erase(own_inbox_order_.front());
        own_inbox_order_.pop_front();
    }
}

void AttachState::forget_own_inbox(const std::string& id) {
    if (own_inbox_ids.erase(id) == 0) return;
    std::erase(own_inbox_order_, id);
}

std::optional<FollowChange> AttachState::on_event(const OcEvent& e) {
    const auto& d = e.data;
    const auto sid = str_in(d, "sessionID");
    const bool companion = follow_source == FollowSource::Companion;
    // An item out of the inbox is never enqueued again, nor withdrawn.
    if (e.type == "session.inbox.delivered" || e.type == "session.inbox.cancelled") {
        if (auto inbox = str_in(d, "inboxID")) forget_own_inbox(*inbox);
        return std::nullopt;
    }
    if (e.type == "session.moved") {
        auto folder = str_at(d, {"location", "directory"});
        if (!sid || !folder) return std::nullopt;
        directories[*sid] = normalize_directory(*folder);
        // Following nothing also sets the source back to `Auto`, which ends a companion's hold, so
        // the next viewed or new session can be followed.
        if (normalize_directory(*folder) != directory && followed == sid)
            return follow(std::nullopt, FollowSource::Auto, AttachReason::Gone);
        return std::nullopt;
    }
    if (e.type == "session.viewed") {
        if (!sid) return std::nullopt;
        if (!companion && belongs_here(*sid, envelope_folder(e)))
            return follow(root_session(*sid), FollowSource::Auto, AttachReason::Viewed);
        return std::nullopt;
    }
    if (e.type == "session.created") {
        if (!sid) return std::nullopt;
        auto folder = str_at(d, {"location", "directory"});
        if (!folder) folder = envelope_folder(e);
        if (folder) directories[*sid] = normalize_directory(*folder);
        if (auto t = str_in(d, "title")) titles[*sid] = *t;
        // A sub-session is recorded but never followed by its creation; its parent entry lets
        // later events about it lead to the root.
        if (auto p = str_in(d, "parentID"); p && !p->empty()) {
            parents[*sid] = *p;
            return std::nullopt;
        }
        if (!companion && belongs_here(*sid, folder))
            return follow(*sid, FollowSource::Auto, AttachReason::NewSession);
        return std::nullopt;
    }
    if (e.type == "session.renamed") {
        if (auto t = str_in(d, "title"); sid && t) titles[*sid] = *t;
        return std::nullopt;
    }
    if (e.type == "session.deleted") {
        if (sid && followed == sid) return follow(std::nullopt, FollowSource::Auto, AttachReason::Gone);
        return std::nullopt;
    }
    if (e.type == "rpc.murmel.route") {
        auto r = RouteEvent::parse(e);
        if (!r || !r->directory || normalize_directory(*r->directory) != directory) return std::nullopt;
        // Noted for each route event of this folder, even one that names no session; an event
        // without a usable pid clears it.
        companion_pid = r->pid;
        if (r->session_id)
            return follow(root_session(*r->session_id), FollowSource::Companion,
                          AttachReason::CompanionRoute);
        return std::nullopt;
    }
    if (e.type == "session.inbox.enqueued") {
        auto inbox = str_in(d, "inboxID");
        auto kind = str_at(d, {"item", "type"});
        if (!sid || !inbox || kind != "user") return std::nullopt;
        // A prompt counts as foreign unless its id was noted through `note_own_inbox` before this
        // event is handled. A `User` choice does not hold against it: only `Companion` does.
        if (!own_inbox_ids.contains(*inbox) && !companion && belongs_here(*sid, envelope_folder(e)))
            return follow(root_session(*sid), FollowSource::Auto, AttachReason::ForeignPrompt);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace mrm::agents::opencode
