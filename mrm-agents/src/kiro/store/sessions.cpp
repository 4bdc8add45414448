/*
 * Builds a view of the session folders on disk and of the processes that hold them.
 * read_session_entry combines session.json, the lock file, turn markers and file times into one
 * entry; list_sessions filters, sorts and cuts such entries, collect_summaries reduces them for
 * display, and find_session_for_pids picks one by its lock holder. Whether a lock counts as held
 * is decided in liveness, from the process image name and start time that the caller's probe
 * supplies. Unreadable or malformed files become empty optionals here, so callers must check
 * before using session, lock or modified.
 */
#include "mrm/agents/kiro/sessions.hpp"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include <mrm/types/turn_marker.hpp>

#include "mrm/types/unicode.hpp"

namespace mrm::agents::kiro {

namespace {

// Read errors and parse errors both end in an empty result, so the caller cannot tell a missing
// file from a broken one.
template <class T>
std::optional<T> read_record(const fs::path& path) {
    auto bytes = read_shared(path);
    if (!bytes) return std::nullopt;
    auto parsed = json::from_str<T>(skip_boms(*bytes));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

// Takes and returns null, so lookups can be nested without checking each level.
const json::Value* child(const json::Value* v, const char* key) {
    if (!v || !v->is_object()) return nullptr;
    auto it = v->find(key);
    return it == v->end() ? nullptr : &*it;
}

bool present(const json::Value* v) {
    return v && !v->is_null();
}

// Empty if the file is missing or its time cannot be read, and then `*size` is left untouched. The
// time is converted to the system clock so it can be compared with a FileTime `now`.
std::optional<FileTime> write_time(const fs::path& p, std::uint64_t* size = nullptr) {
    std::error_code ec;
    auto st = fs::status(p, ec);
    if (ec || !fs::exists(st)) return std::nullopt;
    auto t = fs::last_write_time(p, ec);
    if (ec) return std::nullopt;
    if (size) {
        auto n = fs::file_size(p, ec);
        *size = ec ? 0 : n;
    }
    return std::chrono::time_point_cast<FileTime::duration>(std::chrono::file_clock::to_sys(t));
}

// Allows one leading sign and then digits alone, so "+7" is 7 while "+-7" and "7 " are refused.
// The magnitude is parsed unsigned, because the lowest int64 has one that does not fit the signed
// type.
std::optional<std::int64_t> signed_decimal(std::string_view s) {
    bool neg = false;
    if (s.starts_with('+') || s.starts_with('-')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t mag = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), mag);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!neg) {
        if (mag > kMax) return std::nullopt;
        return static_cast<std::int64_t>(mag);
    }
    if (mag > kMax + 1) return std::nullopt;
    // For "-9223372036854775808" the magnitude is kMax + 1; casting and negating it would not
    // work, so the minimum is returned directly.
    return mag == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(mag);
}

}  // namespace

std::optional<SessionJson> read_session_json(const fs::path& folder) {
    return read_record<SessionJson>(folder / "session.json");
}

bool is_workflow_or_subagent(const fs::path& folder) {
    auto bytes = read_shared(folder / "session.json");
    if (!bytes) return false;
    auto v = json::parse(skip_boms(*bytes));
    if (!v) return false;
    const json::Value* kiro = child(child(&*v, "_meta"), "kiro");
    if (present(child(kiro, "workflow"))) return true;
    return present(child(child(kiro, "serverSession"), "role"));
}

std::optional<LockFile> read_lock_file(const fs::path& lock_path) {
    return read_record<LockFile>(lock_path);
}

std::optional<MarkerName> parse_marker_name(std::string_view name) {
    auto m = ::mrm::types::parse_turn_marker_name(name);
    if (!m) return std::nullopt;
    return MarkerName{m->pid, m->n};
}

// `pid` matters only when `filter` is set. A folder that cannot be opened gives an empty list, and
// an error while iterating ends the walk with what was found so far.
std::vector<TurnMarker> list_turn_markers(const fs::path& folder, bool filter, std::uint32_t pid,
                                          std::int64_t now) {
    std::vector<TurnMarker> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto name = types::unicode::repair_utf8(it->path().filename().string());
        auto parsed_name = parse_marker_name(name);
        if (!parsed_name || (filter && parsed_name->pid != pid)) continue;
        std::optional<TurnMarker> marker;
        if (auto bytes = read_shared(it->path())) {
            if (auto m = json::from_str<TurnMarker>(*bytes)) marker = std::move(*m);
        }
        if (!marker) {  // unreadable or half written: the name alone still counts
            marker.emplace();
            marker->pid = parsed_name->pid;
            marker->turn_started_at_ms = parsed_name->n;
        }
        // The newest evidence comes first: last sign of life, then the start time, then the number
        // in the file name. A marker started long ago therefore stays listed while its
        // last_alive_at_ms is recent. An age of exactly kMarkerFreshMs still passes.
        const std::int64_t t =
            marker->last_alive_at_ms.value_or(marker->turn_started_at_ms.value_or(parsed_name->n));
        // A time in the future is fresh; the difference is taken unsigned so no value overflows.
        if (t<now&& static_cast<std::uint64_t>(now) -
              static_cast<std::uint64_t>(t)> static_cast<std::uint64_t>(kMarkerFreshMs))
            continue;
        out.push_back(std::move(*marker));
    }
    // Oldest start first; a marker without a start time sorts as 0, ahead of positive ones.
    std::ranges::stable_sort(out, {}, [](const TurnMarker& m) { return m.turn_started_at_ms.value_or(0); });
    return out;
}

bool has_fresh_turn_marker(const fs::path& folder, std::uint32_t pid, std::int64_t now) {
    return !list_turn_markers(folder, true, pid, now).empty();
}

namespace liveness {

// `start` and `end` are byte positions, end exclusive. Positions inside a multi-byte character are
// refused. A sign is accepted, so callers that need bare digits must check for one themselves.
std::optional<std::int64_t> parse_int_field(std::string_view t, std::size_t start, std::size_t end) {
    if (start >= end || end > t.size()) return std::nullopt;
    if (types::unicode::floor_boundary(t, start) != start || types::unicode::floor_boundary(t, end) != end)
        return std::nullopt;
    return signed_decimal(t.substr(start, end - start));
}

// Counts days from 1970-01-01 with years that begin in March, which puts the leap day last. For
// 1970-01-01: y = 1969, era = 4, yoe = 369, doy = 306, doe = 135080, and 584388 + 135080 - 719468
// = 0.
std::int64_t days_from_civil(std::int64_t year, std::int64_t month, std::int64_t day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    // Division truncates toward zero, so negative years are shifted first: y = -1 gives era -1 and
    // yoe 399, keeping yoe within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * ((month + 9) % 12) + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> parse_timestamp(std::string_view raw) {
    const auto t = types::unicode::trim(raw);
    // The length test must come first, as the fixed positions are indexed right after it.
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ')) return std::nullopt;
    auto year = parse_int_field(t, 0, 4), month = parse_int_field(t, 5, 7), day = parse_int_field(t, 8, 10);
    auto hour = parse_int_field(t, 11, 13), minute = parse_int_field(t, 14, 16),
         second = parse_int_field(t, 17, 19);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // Second 60 is let through for leap seconds and simply carries into the next minute.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *hour < 0 || *minute < 0 ||
        *minute > 59 || *second < 0 || *second > 60)
        return std::nullopt;
    std::size_t pos = 19;
    std::int64_t ms = 0;
    if (t.size() > 19 && t[19] == '.') {
        std::size_t e = 20;
        while (e < t.size() && t[e] >= '0' && t[e] <= '9') ++e;
        if (e == 20) return std::nullopt;
        // Fractions are cut or padded to three digits, not rounded: ".5" becomes 500 and ".1239"
        // becomes 123.
        std::string digits(t.substr(20, std::min<std::size_t>(e - 20, 3)));
        digits.resize(3, '0');
        ms = std::stoi(digits);
        pos = e;
    }
    const auto zone = t.substr(pos);
    std::int64_t offset_min = 0;
    // A timestamp without a zone is read as UTC.
    if (zone.empty() || zone == "Z" || zone == "z") {
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        auto hh = parse_int_field(zone, 1, 3), mm = parse_int_field(zone, 4, 6);
        // parse_int_field would accept a sign inside the field, so something like "+-5:30" has to
        // be refused here.
        if (!hh || !mm || zone[1] == '+' || zone[1] == '-' || zone[4] == '+' || zone[4] == '-')
            return std::nullopt;
        offset_min = (zone[0] == '-' ? -1 : 1) * (*hh * 60 + *mm);
    } else {
        return std::nullopt;
    }
    // The offset is subtracted to reach UTC: 1970-01-01T05:30:00+05:30 gives 19800 - 330 * 60 = 0.
    const std::int64_t secs = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 +
                              *second - offset_min * 60;
    return secs * 1000 + ms;
}

// Ignores ASCII case and allows an ".exe" ending: "Node.EXE" matches, "node22" does not. The exact
// length test keeps both substr calls in range.
bool is_agent_image_name(std::string_view name) {
    for (std::string_view known : {"bun", "node", "kiro", "kiro-cli"}) {
        if (types::unicode::ascii_iequals(name, known)) return true;
        if (name.size() == known.size() + 4 &&
            types::unicode::ascii_iequals(name.substr(0, known.size()), known) &&
            types::unicode::ascii_iequals(name.substr(known.size()), ".exe"))
            return true;
    }
    return false;
}

// The process must exist under a known image name. If the lock has no readable start time, that is
// enough; otherwise the process start must be known too.
bool is_live(const LockFile& lock, const ProcessProbe& probe) {
    auto image = probe.image_name ? probe.image_name(lock.pid) : std::nullopt;
    if (!image || !is_agent_image_name(*image)) return false;
    if (!lock.started_at) return true;
    auto taken = parse_timestamp(*lock.started_at);
    if (!taken) return true;
    auto start = probe.start_ms ? probe.start_ms(lock.pid) : std::nullopt;
    // A process that started after the lock was taken has merely reused the pid. Two seconds of
    // slack are allowed: for a lock at 10000, a start at 12000 counts as live and 12001 does not.
    return start && *start <= *taken + 2000;
}

}  // namespace liveness

// ---- the listing ----

std::optional<KiroSessionEntry> read_session_entry(const KiroStore& store, const fs::path& folder,
                                                   const ProcessProbe& probe) {
    if (!folder.has_filename()) return std::nullopt;
    auto name = types::unicode::repair_utf8(folder.filename().string());
    if (!name.starts_with("sess_")) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return std::nullopt;
    KiroSessionEntry e;
    e.name = std::move(name);
    e.path = folder;
    e.session = read_session_json(folder);
    e.lock = read_lock_file(folder / ".lock");
    // lock_live implies that `lock` holds a value; later code dereferences it on that basis.
    e.lock_live = e.lock && liveness::is_live(*e.lock, probe);
    if (e.lock_live && store.turn_markers)
        e.turn_active = has_fresh_turn_marker(*store.turn_markers, e.lock->pid, now_ms());
    auto messages = write_time(folder / "messages.jsonl", &e.messages_size);
    auto meta = write_time(folder / "session.json");
    if (messages && meta)
        e.modified = std::max(*messages, *meta);
    else
        e.modified = messages ? messages : meta;
    return e;
}

namespace {

// Passes entries on in directory order, which is unspecified, and skips whatever is not a session
// folder.
void read_folder(const KiroStore& store, const fs::path& folder, const ProcessProbe& probe,
                 const std::function<void(KiroSessionEntry)>& take) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec))
        if (auto e = read_session_entry(store, it->path(), probe)) take(std::move(*e));
}

}  // namespace

std::vector<KiroSessionEntry> list_sessions(const KiroStore& store, const SessionListQuery& q,
                                            const ProcessProbe& probe, FileTime now) {
    std::vector<fs::path> folders;
    // The listed workspaces together name a single folder, through one hash of the whole set, not
    // one folder per path.
    if (q.workspaces)
        folders.push_back(sessions_dir(store.home) / hashes_of_strings(*q.workspaces));
    else
        folders = workspace_dirs(store.home);
    std::vector<KiroSessionEntry> out;
    for (const auto& f : folders) {
        read_folder(store, f, probe, [&](KiroSessionEntry e) {
            if (q.live_only && !e.lock_live) return;
            // Entries with no known time, or with one in the future, are not dropped by the age
            // limit.
            if (q.max_age && e.modified && *e.modified <= now && now - *e.modified > *q.max_age) return;
            out.push_back(std::move(e));
        });
    }
    // Newest first, entries without a time last. The limit is applied afterwards, so it cuts off
    // the oldest.
    std::ranges::stable_sort(out, [](const KiroSessionEntry& a, const KiroSessionEntry& b) {
        if (a.modified && b.modified) return *a.modified > *b.modified;
        return a.modified.has_value() && !b.modified.has_value();
    });
    if (out.size() > q.limit) out.resize(q.limit);
    return out;
}

std::vector<KiroSessionSummary> collect_summaries(std::vector<KiroSessionEntry> entries, std::size_t n,
                                                  FileTime now) {
    std::vector<KiroSessionSummary> out;
    for (auto& e : entries) {
        // `n` limits the summaries produced, not the entries looked at; skipped entries do not use
        // it up.
        if (out.size() >= n) break;
        // The size test comes first and spares reading session.json again for empty sessions.
        if (e.messages_size == 0 || is_workflow_or_subagent(e.path)) continue;
        if (!e.session || e.session->workspace_paths.empty()) continue;
        KiroSessionSummary s;
        s.id = std::move(e.name);
        s.title = e.session->title.value_or("New Session");
        s.workspace = e.session->workspace_paths.front();
        if (e.session->model_id && !types::unicode::trim(*e.session->model_id).empty())
            s.model_id = e.session->model_id;
        s.modified = e.modified;
        // The status alone is not enough: an "in_progress" left behind stops counting once the
        // files have been still for longer than kBusyWindow.
        s.busy = e.session->status == "in_progress" && e.modified && *e.modified <= now &&
                 now - *e.modified <= kBusyWindow;
        s.live = e.lock_live;
        out.push_back(std::move(s));
    }
    return out;
}

// Searches the given workspace's folder first and the others only if it has no match, so a match
// there wins even over a more recent lock elsewhere.
std::optional<KiroSessionEntry> find_session_for_pids(const KiroStore& store,
                                                      std::optional<std::string_view> workspace,
                                                      const std::vector<std::uint32_t>& pids,
                                                      const ProcessProbe& probe) {
    using Key = std::pair<std::int64_t, std::optional<FileTime>>;
    auto select = [&](const std::vector<fs::path>& folders) -> std::optional<KiroSessionEntry> {
        std::optional<KiroSessionEntry> best;
        Key best_key;
        for (const auto& f : folders) {
            read_folder(store, f, probe, [&](KiroSessionEntry e) {
                if (!e.lock_live || std::ranges::find(pids, e.lock->pid) == pids.end()) return;
                // A missing or unreadable lock time ranks as 0; equal lock times are decided by
                // the modification time, where no time ranks lowest.
                Key key{e.lock->started_at ? liveness::parse_timestamp(*e.lock->started_at).value_or(0) : 0,
                        e.modified};
                if (!best || key >= best_key) {  // ties: the one read last wins
                    best_key = key;
                    best = std::move(e);
                }
            });
        }
        return best;
    };
    if (workspace) {
        if (auto found = select({sessions_dir(store.home) / hashes_of_paths({*workspace})})) return found;
    }
    return select(workspace_dirs(store.home));
}

}  // namespace mrm::agents::kiro
