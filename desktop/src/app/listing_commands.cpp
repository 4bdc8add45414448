// The session listings: the attach picker, the recent sessions of Home and the rail, the user's
// Kiro chats, and the read-only preview of one session. Kiro's store is read on blocking threads
// only; the OpenCode server is asked over its HTTP interface.
#include <mrm/agents/kiro/sessions.hpp>
#include <mrm/agents/kiro/store.hpp>
#include <mrm/agents/opencode/client.hpp>
#include <mrm/agents/opencode/discovery.hpp>
#include <mrm/json.hpp>
#include "app/actors.hpp"
#include "app/commands.hpp"

#include <mrm/log/log.hpp>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <set>
#include <utility>

namespace mrm::desktop::app {
namespace {

namespace kiro = agents::kiro;
namespace oc = agents::opencode;
namespace fs = std::filesystem;
using types::ui::AgentBrand;
using types::ui::ConnHow;

constexpr std::chrono::seconds kPreviewMaxAge{604800};
constexpr std::size_t kPreviewSearch = 80;
constexpr std::chrono::seconds kChatsMaxAge{1209600};
constexpr std::size_t kChatsLimit = 12;
constexpr std::chrono::seconds kDiscoveryMaxAge{604800};
constexpr std::size_t kDiscoveryLimit = 50;
constexpr int kPreviewMessages = 20;
// The row of a registered OpenCode server that offers no session: it stands for the server.
constexpr std::string_view kOpenCodeServiceRow = "opencode-service";

std::optional<std::uint64_t> ms_of(std::optional<kiro::FileTime> t) {
    if (!t) return std::nullopt;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

bool blank(std::string_view s) {
    return json::trim_white_space(s).empty();
}

// A live session is the companion's whose agent holds its lock: followed now, let go of (it can
// be taken back), or another's on its way in; a live session of no companion needs a restart
// under `mrm kiro`.
types::ui::Reach kiro_reach(kiro::KiroSessionEntry const& e,
                            std::vector<session::PeerSnapshot> const& companions) {
    namespace reach = types::ui::reach;
    if (!e.lock_live || !e.lock) return types::ui::Reach{reach::Dormant{}};
    for (auto const& c : companions) {
        if (!std::ranges::binary_search(c.pids, e.lock->pid)) continue;
        if (c.is_current) return types::ui::Reach{reach::Attached{}};
        if (c.is_aside) return types::ui::Reach{reach::Ready{ConnHow::MrmWrapper}};
        return types::ui::Reach{reach::NeedsSetup{types::ui::ReachRemedy::BusyElsewhere}};
    }
    return types::ui::Reach{reach::NeedsSetup{types::ui::ReachRemedy::RestartWithMrm}};
}

// The store's live and recent Kiro sessions as picker rows. A session a Kiro CLI holds outside
// the companion is seen, but murmel can only follow it after a restart under `mrm kiro`.
std::vector<AttachableSession> kiro_rows(ListingDeps const& deps, std::optional<std::string> const& folder) {
    std::vector<AttachableSession> out;
    auto home = deps.kiro_home();
    if (!home) return out;
    kiro::KiroStore store{*home, deps.turn_markers()};
    std::vector<session::PeerSnapshot> companions;
    if (deps.actors && deps.actors->companions)
        companions = deps.actors->companions->snapshot(deps.descendants);
    kiro::SessionListQuery q;
    if (folder) q.workspaces = std::vector<std::string>{*folder};
    q.max_age = kDiscoveryMaxAge;
    q.limit = kDiscoveryLimit;
    for (auto& e : kiro::list_sessions(store, q, deps.probe)) {
        AttachableSession row;
        row.id = e.name;
        row.agent = AgentBrand::Kiro;
        row.how = ConnHow::MrmWrapper;
        row.reach = kiro_reach(e, companions);
        if (e.session) {
            if (!e.session->workspace_paths.empty()) row.folder = e.session->workspace_paths.front();
            row.title = e.session->title;
        }
        if (row.folder.empty() && folder) row.folder = *folder;
        row.live = e.lock_live;
        row.busy = e.turn_active;
        row.last_active_ms = ms_of(e.modified);
        out.push_back(std::move(row));
    }
    return out;
}

log::Logger const& listing_lg() {
    static log::Logger const l("murmel_lib::commands::listing");
    return l;
}

// Why OpenCode offers no session, logged when it changes (Home and the rail ask often).
void note_opencode_state(oc::discovery::ServiceState const& state) {
    static std::mutex mu;
    static std::string last;
    std::string text = oc::discovery::describe(state);
    {
        std::lock_guard lock(mu);
        if (text == last) return;
        last = text;
    }
    if (std::holds_alternative<oc::discovery::state::NotRegistered>(state))
        listing_lg().info("no OpenCode sessions offered: " + text);
    else if (!std::holds_alternative<oc::discovery::state::Ready>(state))
        listing_lg().warn("no OpenCode sessions offered: " + text,
                          log::kv("state", std::string(oc::discovery::name_of(state))));
}

// A registered OpenCode server that cannot be attached: one row that says why, never attachable.
AttachableSession opencode_service_row(oc::discovery::ServiceState const& state,
                                       std::optional<std::string> const& folder) {
    AttachableSession row;
    row.id = std::string(kOpenCodeServiceRow);
    row.agent = AgentBrand::Opencode;
    row.how = ConnHow::ServerApi;
    row.reach = types::ui::Reach{types::ui::reach::NeedsSetup{types::ui::ReachRemedy::OpenCodeServiceDown}};
    row.folder = folder.value_or(std::string());
    row.title = oc::discovery::describe(state);
    row.live = true;
    return row;
}

// The sessions of every running OpenCode server (one per project, say); none when none is
// registered or running, and the row that says why when the registered one is not ready. A server
// that stops answering drops out with its sessions at the next listing.
rt::Task<std::vector<AttachableSession>> opencode_rows(ListingDeps const& deps,
                                                       std::optional<std::string> folder) {
    std::vector<AttachableSession> out;
    auto dirs = deps.opencode_dirs();
    if (!dirs) co_return out;
    oc::discovery::DiscoveryContext ctx{.dirs = dirs,
                                        .timeout = std::chrono::seconds(3),
                                        .http = shared_client(),
                                        .proc_root = deps.proc_root};
    auto servers = co_await oc::discovery::discover_all(ctx);
    const auto& first = servers.front().state;
    note_opencode_state(first);
    if (!std::holds_alternative<oc::discovery::state::Ready>(first)) {
        if (!std::holds_alternative<oc::discovery::state::NotRegistered>(first))
            out.push_back(opencode_service_row(first, folder));
        co_return out;
    }
    std::set<std::string> seen;  // a server on two ports lists its sessions twice
    const auto driven = deps.actors && deps.actors->driven ? deps.actors->driven->get() : std::nullopt;
    for (auto const& found : servers) {
        if (!found.registration) continue;
        oc::OcClient client(ctx.http, oc::discovery::endpoint_of(*found.registration), folder);
        client.set_dialect(std::get<oc::discovery::state::Ready>(found.state).dialect);
        auto sessions = co_await client.list_sessions(kDiscoveryLimit, folder);
        if (!sessions) continue;
        // Home marks a session at work ("· working"); a server that cannot tell leaves it unmarked.
        const auto active = co_await client.active_sessions();
        for (auto& s : *sessions) {
            if (s.parent_id) continue;  // sub-sessions follow their parent
            if (!seen.insert(s.id).second) continue;
            AttachableSession row;
            row.id = s.id;
            row.agent = AgentBrand::Opencode;
            row.how = ConnHow::ServerApi;
            // The session murmel is attached to is driven already: Home shows it connected.
            row.reach = s.id == driven ? types::ui::Reach{types::ui::reach::Attached{}}
                                       : types::ui::Reach{types::ui::reach::Ready{ConnHow::ServerApi}};
            if (s.location && s.location->directory) row.folder = *s.location->directory;
            if (row.folder.empty() && folder) row.folder = *folder;
            row.title = s.title;
            row.live = true;
            row.busy = active && active->contains(s.id);
            if (s.time) row.last_active_ms = s.time->updated.value;
            out.push_back(std::move(row));
        }
    }
    co_return out;
}

std::vector<DiscoveredRow> as_discovered(std::vector<AttachableSession> const& rows) {
    std::vector<DiscoveredRow> out;
    out.reserve(rows.size());
    for (auto const& r : rows)
        if (r.id != kOpenCodeServiceRow) out.push_back({r.agent, r.id, r.title, r.last_active_ms});
    return out;
}

std::vector<RecentSession> as_recent(std::vector<RecentEntry> const& rows) {
    std::vector<RecentSession> out;
    out.reserve(rows.size());
    for (auto const& r : rows)
        out.push_back(
            {r.agent, r.folder, r.session_id, r.title, r.last_used_ms, r.agent_label, r.started_as});
    return out;
}

// The turns of a Kiro conversation file: user and assistant records with a text.
std::vector<PreviewTurn> kiro_turns(std::string_view bytes) {
    std::vector<PreviewTurn> out;
    std::size_t start = 0;
    while (start < bytes.size()) {
        auto end = bytes.find('\n', start);
        std::string_view line =
            bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        start = end == std::string_view::npos ? bytes.size() : end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        auto v = json::parse(line);
        if (!v || !v->is_object()) continue;
        std::string kind = "unknown";
        auto const* payload = v->contains("payload") ? &(*v)["payload"] : nullptr;
        if (payload && payload->is_object() && payload->contains("type") && (*payload)["type"].is_string())
            kind = (*payload)["type"].get<std::string>();
        std::string role;
        if (kind.find("user") != std::string::npos || kind == "prompt")
            role = "user";
        else if (kind.find("assistant") != std::string::npos || kind == "turn")
            role = "assistant";
        else
            continue;
        std::string text;
        if (payload && payload->is_object())
            for (char const* k : {"text", "content", "say"})
                if (payload->contains(k)) {
                    if ((*payload)[k].is_string()) text = (*payload)[k].get<std::string>();
                    break;
                }
        if (blank(text)) continue;
        PreviewTurn t{std::move(role), std::move(text), std::nullopt};
        if (v->contains("timestamp") && (*v)["timestamp"].is_number_unsigned())
            t.timestamp_ms = (*v)["timestamp"].get<std::uint64_t>();
        out.push_back(std::move(t));
    }
    return out;
}

rt::Task<std::expected<std::vector<PreviewTurn>, CmdError>> kiro_preview(ListingDeps const& deps,
                                                                         std::string id) {
    auto home = deps.kiro_home();
    if (!home) co_return std::unexpected(CmdError::internal("Kiro store not found"));
    kiro::KiroStore store{*home, deps.turn_markers()};
    auto probe = deps.probe;
    auto job = [store, probe, id]() -> std::optional<fs::path> {
        kiro::SessionListQuery q;
        q.max_age = kPreviewMaxAge;
        q.limit = kPreviewSearch;
        q.live_only = true;
        for (auto const& e : kiro::list_sessions(store, q, probe))
            if (e.name == id) return kiro::messages_path(e.path);
        return std::nullopt;
    };
    auto file = co_await rt::blocking(*deps.runtime, std::move(job));
    if (!file) co_return std::unexpected(CmdError::internal("Kiro session not found"));
    auto read_job = [f = *file]() -> std::string {
        auto r = kiro::read_shared(f);
        return r ? std::move(*r) : std::string();
    };
    auto bytes = co_await rt::blocking(*deps.runtime, std::move(read_job));
    co_return kiro_turns(bytes);
}

// The texts of a message's parts, a line apart; `typed`: only parts of type "text" (not a tool
// step's or a thought's).
std::string part_texts(json::Value const& parts, bool typed) {
    std::string text;
    for (auto const& p : parts)
        if (p.is_object() && p.contains("text") && p["text"].is_string() &&
            (!typed || !p.contains("type") || p["type"] == "text")) {
            if (!text.empty()) text += '\n';
            text += p["text"].get<std::string>();
        }
    return text;
}

std::vector<PreviewTurn> opencode_turns(json::Value const& data) {
    std::vector<PreviewTurn> out;
    for (auto const& m : data) {
        std::string role = "user";
        std::string text;
        if (m.is_object() && !m.contains("role") && m.contains("type") && m["type"].is_string()) {
            // The server's history names who spoke by "type", and holds entries nobody said (the
            // system prompt, a model switch, a turn's end): only the user's and the assistant's show.
            role = m["type"].get<std::string>();
            if (role != "user" && role != "assistant") continue;
            if (m.contains("text") && m["text"].is_string())
                text = m["text"].get<std::string>();
            else if (m.contains("content") && m["content"].is_array())
                text = part_texts(m["content"], true);
            else if (m.contains("content") && m["content"].is_string())
                text = m["content"].get<std::string>();
        } else if (m.is_object()) {
            if (m.contains("role") && m["role"].is_string()) role = m["role"].get<std::string>();
            if (m.contains("parts") && m["parts"].is_array())
                text = part_texts(m["parts"], false);
            else if (m.contains("content") && m["content"].is_string())
                text = m["content"].get<std::string>();
        }
        if (blank(text)) continue;
        PreviewTurn t{std::move(role), std::move(text), std::nullopt};
        if (m.contains("timestamp") && m["timestamp"].is_number_unsigned())
            t.timestamp_ms = m["timestamp"].get<std::uint64_t>();
        // The server's history keeps a message's time as "time"."created".
        else if (m.contains("time") && m["time"].is_object() && m["time"].contains("created"))
            if (auto at = json::value_as_u64(m["time"]["created"]); at && *at != 0) t.timestamp_ms = at;
        out.push_back(std::move(t));
    }
    return out;
}

// The turns a preview shows, or why there are none when that is no failure.
struct PreviewBody {
    std::vector<PreviewTurn> turns;
    std::optional<std::string> note;
};

// Recents hold only sessions murmel ran itself over ACP; an attached server's sessions are never
// recents.
bool ran_over_acp(ListingDeps const& deps, AgentBrand agent, std::string_view id) {
    if (!deps.actors) return false;
    for (auto const& e : deps.actors->recents.entries())
        if (e.agent == agent && e.session_id == id) return true;
    return false;
}

// `opencode acp` keeps its sessions in OpenCode's own database, whose layout is OpenCode's
// private matter; only a running server can be asked for them.
constexpr std::string_view kOpenCodeAcpNote =
    "This session ran with OpenCode directly, which keeps its messages to itself, and no OpenCode "
    "server is running that could show them. Resume it to carry on where you left off.";

rt::Task<std::expected<PreviewBody, CmdError>> opencode_preview(ListingDeps const& deps, std::string id,
                                                                std::optional<std::string> folder) {
    const bool acp = ran_over_acp(deps, AgentBrand::Opencode, id);
    const PreviewBody no_preview{{}, std::string(kOpenCodeAcpNote)};
    auto dirs = deps.opencode_dirs();
    if (!dirs) {
        if (acp) co_return no_preview;
        co_return std::unexpected(CmdError::internal("OpenCode environment not found"));
    }
    oc::discovery::DiscoveryContext ctx{.dirs = dirs,
                                        .timeout = std::chrono::seconds(3),
                                        .http = shared_client(),
                                        .proc_root = deps.proc_root};
    auto servers = co_await oc::discovery::discover_all(ctx);
    // Of several servers, the one that holds the session.
    auto found = servers.front();
    if (servers.size() > 1)
        if (auto holder = co_await oc::discovery::holder_of(ctx, std::move(servers), id, folder))
            found = std::move(*holder);
    const bool ready = found.registration && std::holds_alternative<oc::discovery::state::Ready>(found.state);
    if (!ready && acp) co_return no_preview;
    if (!found.registration)
        co_return std::unexpected(CmdError::internal("OpenCode background service not registered"));
    if (!ready) co_return std::unexpected(CmdError::io(oc::discovery::describe(found.state)));
    oc::OcClient client(ctx.http, oc::discovery::endpoint_of(*found.registration), std::move(folder));
    client.set_dialect(std::get<oc::discovery::state::Ready>(found.state).dialect);
    auto req = client.request("GET", "/api/session/" + oc::encode_component(id) + "/message");
    // The latest exchange: the newest entries, turned oldest-first below.
    req.query("order", "desc").query("limit", std::to_string(kPreviewMessages));
    auto body = co_await client.fetch_json(std::move(req));
    if (!body) {
        // A server of other folders may not know a session run over ACP.
        if (acp && body.error().kind == oc::OcError::Kind::Http && body.error().status == 404)
            co_return no_preview;
        co_return std::unexpected(CmdError::internal(body.error().display()));
    }
    json::Value data;
    if (body->is_object() && body->contains("data")) data = (*body)["data"];
    if (!data.is_array())
        co_return std::unexpected(CmdError::internal(
            "unexpected response: invalid type: " + std::string(data.is_null() ? "null" : data.type_name()) +
            ", expected a sequence"));
    auto turns = opencode_turns(data);
    std::ranges::reverse(turns);
    // The newest entries may begin inside an exchange: the preview starts at a prompt, so no reply
    // shows without what it answers. A window with no prompt in it is shown as it is.
    if (auto prompt = std::ranges::find(turns, "user", &PreviewTurn::role); prompt != turns.end())
        turns.erase(turns.begin(), prompt);
    co_return PreviewBody{std::move(turns), std::nullopt};
}

}  // namespace

ListingDeps ListingDeps::system(rt::Runtime const* runtime) {
    ListingDeps d;
    d.runtime = runtime;
    d.kiro_home = [] { return kiro::kiro_home(); };
    d.turn_markers = [] { return kiro::turn_markers_dir(); };
    d.opencode_dirs = [] { return oc::discovery::opencode_dirs(); };
    d.probe = kiro::system_probe();
    return d;
}

rt::Task<std::vector<AttachableSession>> discover_sessions(ListingDeps const& deps,
                                                           std::optional<std::string> folder) {
    auto job = [&deps, folder] { return kiro_rows(deps, folder); };
    auto rows = co_await rt::blocking(*deps.runtime, std::move(job));
    auto more = co_await opencode_rows(deps, folder);
    for (auto& r : more) rows.push_back(std::move(r));
    // An unfiltered discovery is what the recent sessions merge from now on.
    if (!folder && deps.actors) {
        std::lock_guard lock(*deps.actors->discovery_mu);
        *deps.actors->discovery = as_discovered(rows);
    }
    co_return rows;
}

void register_listing_commands(shell::Dispatcher& d, ListingDeps deps) {
    auto s = std::make_shared<ListingDeps const>(std::move(deps));

    d.add("list_attachable", [s](shell::Call call) -> rt::Task<void> {
        auto folder = shell::Args(call.args, call.cmd).optional<std::string>("folder");
        if (!folder) {
            call.reply.refuse(folder.error());
            co_return;
        }
        if (*folder)
            if (auto v = check_folder(**folder); !v) {
                call.reply.err(json::to_json(v.error()));
                co_return;
            }
        auto rows = co_await discover_sessions(*s, *folder);
        call.reply.ok(json::to_json(rows));
    });
    d.add("list_recent_sessions", [s](shell::Call call) -> rt::Task<void> {
        auto include = shell::Args(call.args, call.cmd).get<bool>("includeAttachable");
        if (!include) {
            call.reply.refuse(include.error());
            co_return;
        }
        if (*include) {
            auto rows = co_await discover_sessions(*s, std::nullopt);
            call.reply.ok(
                json::to_json(as_recent(merge_rows(s->actors->recents.entries(), as_discovered(rows)))));
            co_return;
        }
        call.reply.ok(
            json::to_json(as_recent(merge_rows(s->actors->recents.entries(), s->actors->last_discovery()))));
    });
    d.add("list_kiro_chats", [s](shell::Call call) -> rt::Task<void> {
        auto job = [s] {
            std::vector<KiroChatRow> out;
            auto home = s->kiro_home();
            if (!home) return out;
            kiro::KiroStore store{*home, std::nullopt};
            kiro::SessionListQuery q;
            q.max_age = kChatsMaxAge;
            auto entries = kiro::list_sessions(store, q, s->probe);
            for (auto& c : kiro::collect_summaries(std::move(entries), kChatsLimit))
                out.push_back(KiroChatRow{.session_id = c.id,
                                          .title = c.title,
                                          .folder = c.workspace.value_or(""),
                                          .last_active_ms = ms_of(c.modified),
                                          .busy = c.busy,
                                          .owned_by_cli = c.live,
                                          .model = c.model_id});
            return out;
        };
        auto rows = co_await rt::blocking(*s->runtime, std::move(job));
        call.reply.ok(json::to_json(rows));
    });
    d.add("get_session_preview", [s](shell::Call call) -> rt::Task<void> {
        shell::Args a(call.args, call.cmd);
        auto agent = a.get<AgentBrand>("agent");
        auto id = a.get<std::string>("sessionId");
        auto folder = a.optional<std::string>("folder");
        if (!agent || !id || !folder) {
            call.reply.refuse(!agent ? agent.error() : !id ? id.error() : folder.error());
            co_return;
        }
        // The id goes into a path of the server and is looked up in the store: checked first.
        if (auto v = validate_id(*id, "session id"); !v) {
            call.reply.err(json::to_json(v.error()));
            co_return;
        }
        if (*folder)
            if (auto v = check_folder(**folder); !v) {
                call.reply.err(json::to_json(v.error()));
                co_return;
            }
        std::expected<PreviewBody, CmdError> turns;
        switch (*agent) {
            case AgentBrand::Kiro: {
                auto kiro_turns = co_await kiro_preview(*s, *id);
                if (kiro_turns)
                    turns = PreviewBody{std::move(*kiro_turns), std::nullopt};
                else
                    turns = std::unexpected(std::move(kiro_turns.error()));
                break;
            }
            case AgentBrand::Opencode:
                turns = co_await opencode_preview(*s, *id, *folder);
                break;
            case AgentBrand::Claude:
                turns = std::unexpected(CmdError::internal("Session preview not supported for Claude"));
                break;
            case AgentBrand::Cursor:
                turns = std::unexpected(CmdError::internal("Session preview not supported for Cursor"));
                break;
            case AgentBrand::Other:
                turns = std::unexpected(CmdError::internal("Session preview not supported for this agent"));
                break;
        }
        if (!turns) {
            call.reply.err(json::to_json(turns.error()));
            co_return;
        }
        SessionPreview p{.session_id = *id,
                         .agent = *agent,
                         .folder = folder->value_or(""),
                         .title = std::nullopt,
                         .turns = std::move(turns->turns),
                         .note = std::move(turns->note)};
        call.reply.ok(json::to_json(p));
    });
}

}  // namespace mrm::desktop::app
