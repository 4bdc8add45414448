// The sessions murmel drove itself and can resume: at most 20, newest first, one per
// (session id, agent), kept in recents.json. Not an actor: the list sits behind a mutex held only
// for in-memory work; saves run on the blocking pool, one at a time, each writing the list as it
// is when its turn comes, through recents.json.tmp renamed over the file, so a failed write
// leaves the old file whole.
#pragma once

#include <mrm/json.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/types/folder.hpp>
#include <mrm/types/ui/state.hpp>
#include "settings/store.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::desktop::app {

using types::ui::AgentBrand;

inline constexpr std::size_t kMaxRecents = 20;
inline constexpr std::uint32_t kRecentsVersion = 1;

struct RecentEntry {
    AgentBrand agent{};
    std::string folder;
    std::string session_id;
    std::optional<std::string> title;
    std::uint64_t last_used_ms = 0;
    // An agent of no brand (`Other`): the name it gave for itself, and the agent whose program
    // path started it, which starts it again to resume.
    std::optional<std::string> agent_label{};
    std::optional<AgentBrand> started_as{};
    friend bool operator==(RecentEntry const&, RecentEntry const&) = default;
};
// A missing title is absent in both forms, so a short array fails at lastUsedMs (position 4); the
// identity of an agent of no brand came later, so an entry written without it still reads.
MRM_RECORD(RecentEntry, (agent, folder, session_id, title, last_used_ms, agent_label, started_as),
           .module = "murmel_lib::recents", .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "title", .def = true},
                       {.member = "agent_label", .def = true},
                       {.member = "started_as", .def = true}})

// Who ran a session beside its brand: set for an agent of no brand only.
struct RecentIdentity {
    std::optional<std::string> agent_label{};
    std::optional<AgentBrand> started_as{};
};
// Whether this build can start the session of an entry again (Kiro, OpenCode, or an agent of no
// brand that one of them started).
bool resumable(AgentBrand agent, std::optional<AgentBrand> started_as);

// A session that discovery found running (the parts the listing merges).
struct DiscoveredRow {
    AgentBrand agent{};
    std::string session_id;
    std::optional<std::string> title;
    std::optional<std::uint64_t> last_active_ms;
};

// Trimmed, control characters as spaces, at most 200 code points; none when empty.
std::optional<std::string> sanitize_title(std::optional<std::string> const& title);
// Newest first (stable), one per (session id, agent), at most 20.
void normalize(std::vector<RecentEntry>& list);
// The folder rule shared with `mrm` (mrm/types/folder.hpp).
using types::validate_folder;

// The pretty document: {"version": 1, "entries": [...]}.
std::string render_document(std::vector<RecentEntry> const& list);
struct ParsedRecents {
    std::vector<RecentEntry> entries;
    std::size_t dropped = 0;       // elements that were not valid entries
    std::size_t other_agents = 0;  // entries of agents this build does not drive (dropped)
};
// The document's entries in normal form; an error text for a corrupt document or a version other
// than 1 ("unknown version {n}").
std::expected<ParsedRecents, std::string> parse_document(std::string_view text);

class Recents {
  public:
    // Never fails: a missing, unreadable or corrupt file gives an empty list (logged). A corrupt
    // file is first moved aside as "recents.json.broken-<ms>"; a file of another version, or one
    // that cannot be read or moved, is left where it is and no save replaces it in this run.
    static Recents load(std::filesystem::path path);
    static Recents empty(std::filesystem::path path);

    // Records a use and starts a save on the runtime's blocking pool.
    void record(rt::Runtime const& rt, std::string session_id, AgentBrand agent, std::string folder,
                std::optional<std::string> title, std::uint64_t used_ms, RecentIdentity who = {}) const;
    // The in-memory part of record.
    void upsert(std::string session_id, AgentBrand agent, std::string folder,
                std::optional<std::string> title, std::uint64_t used_ms, RecentIdentity who = {}) const;
    // Writes the current list; a failure is logged and leaves the file as it was.
    rt::Task<void> save(rt::Runtime const& rt) const;
    // The blocking part of save; the error text when the file could not be written.
    std::expected<void, std::string> save_now() const;
    // Told the error of the first failed save after a good one (or the start), on the saving
    // thread: the user hears of a full or read-only disk once, not at every recorded use.
    void on_save_trouble(std::function<void(std::string const& error)> tell) const;

    [[nodiscard]] std::vector<RecentEntry> entries() const;
    // What the load did to a file it could not use, for the user to be told once.
    using LoadTrouble = settings::FileTrouble;
    [[nodiscard]] LoadTrouble const& load_trouble() const { return shared_->trouble; }
    [[nodiscard]] std::filesystem::path const& path() const { return shared_->path; }

  private:
    struct Shared {
        std::filesystem::path path;
        mutable std::mutex mu;  // the list
        std::vector<RecentEntry> list;
        mutable std::mutex save_mu;  // one write of the file at a time
        LoadTrouble trouble;         // set at load, read-only after
        // Under save_mu.
        std::function<void(std::string const&)> tell_trouble;
        bool failing = false;
    };
    explicit Recents(std::shared_ptr<Shared> s) : shared_(std::move(s)) {}
    std::shared_ptr<Shared> shared_;
};

// The listing: the stored entries, refreshed by what discovery knows of them (title when the
// entry has none, the later of the two times); at most 20, newest first. Kiro ids match with or
// without a leading "sess_".
std::vector<RecentEntry> merge_rows(std::vector<RecentEntry> const& entries,
                                    std::vector<DiscoveredRow> const& rows);

}  // namespace mrm::desktop::app
