/*
 * Keeps a short list of resumable sessions in memory and mirrors it to one JSON file. At start,
 * load reads the bytes, parse_document filters and cleans them, and normalize gives the list its
 * order and size. A recorded use goes through upsert into the same list, and save_now later
 * renders and writes it on another thread. Copies of Recents share one Shared block, where save_mu
 * covers the file and mu covers the list; a save takes save_mu first and mu inside it, so keep
 * that order.
 */
#include "app/recents.hpp"
#include <mrm/log/log.hpp>
#include "settings/store.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

namespace mrm::desktop::app {
namespace {

log::Logger const& recents_log() {
    static log::Logger const l("murmel_lib::recents");
    return l;
}

// One UTF-8 sequence's length at `s[i]` (1 for a stray byte).
std::size_t seq_len(std::string_view s, std::size_t i) {
    // The cast matters where char is signed: a byte such as 0xC3 would be negative, and the shifts
    // below would not give its lead bits.
    auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so 2 bytes; 0xE2 >> 4 is 14,
    // so 3; 0xF0 >> 3 is 30, so 4. A continuation byte matches none and counts as 1.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of the text counts as one byte, so callers that step by this
    // length never read past the end.
    return i + n <= s.size() ? n : 1;
}

bool is_space_at(std::string_view s, std::size_t i, std::size_t n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (n == 1) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    // The string comparison is by unsigned bytes, so the range U+2000 to U+200A works as text: it
    // is E2 80 80 to E2 80 8A, with only the last byte changing.
    std::string_view u = s.substr(i, n);
    // The Unicode white space beyond ASCII that titles meet.
    return u == "\u0085" || u == "\u00A0" || u == "\u1680" || u == "\u2028" || u == "\u2029" ||
           u == "\u202F" || u == "\u205F" || u == "\u3000" || (u >= "\u2000" && u <= "\u200A" && n == 3);
}

std::string trim(std::string_view s) {
    std::size_t b = 0;
    while (b < s.size()) {
        auto n = seq_len(s, b);
        if (!is_space_at(s, b, n)) break;
        b += n;
    }
    std::size_t e = s.size();
    // Walk back over whole sequences.
    while (e > b) {
        // Steps back over continuation bytes to a lead byte. For the bytes 61 E3 80 80, e is 4,
        // start moves from 3 to 1, the three bytes match U+3000, and e becomes 1.
        std::size_t start = e - 1;
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_space_at(s, start, e - start)) break;
        e = start;
    }
    return std::string(s.substr(b, e - b));
}

using types::has_control;

// Returns a view into the argument, so the id must outlive the result.
std::string_view without_sess(std::string_view id) {
    return id.starts_with("sess_") ? id.substr(5) : id;
}

}  // namespace

std::optional<std::string> sanitize_title(std::optional<std::string> const& title) {
    if (!title) return std::nullopt;
    // Trimming first keeps leading space from using up the 200 places.
    std::string t = trim(*title);
    std::string out;
    std::size_t points = 0;
    // Counts sequences, not bytes, so the cut at 200 does not split a well-formed character.
    for (std::size_t i = 0; i < t.size() && points < 200; ++points) {
        auto n = seq_len(t, i);
        auto c = static_cast<unsigned char>(t[i]);
        // Covers the ASCII controls and U+0080 to U+009F, which UTF-8 writes as C2 80 to C2 9F.
        // The n == 2 test also guarantees that t[i + 1] exists.
        bool control = (n == 1 && (c < 0x20 || c == 0x7F)) ||
                       (n == 2 && c == 0xC2 && static_cast<unsigned char>(t[i + 1]) <= 0x9F);
        if (control)
            out += ' ';
        else
            out.append(t, i, n);
        i += n;
    }
    // A control character at either end has become a space by now: 0x01 followed by Hi is " Hi"
    // here and "Hi" after this.
    out = trim(out);
    if (out.empty()) return std::nullopt;
    return out;
}

void normalize(std::vector<RecentEntry>& list) {
    // Sorting comes before the duplicate check, so the entry kept for each key is its newest;
    // equal times keep their earlier order.
    std::stable_sort(list.begin(), list.end(), [](RecentEntry const& a, RecentEntry const& b) {
        return a.last_used_ms > b.last_used_ms;
    });
    std::set<std::pair<std::string, AgentBrand>> seen;
    std::vector<RecentEntry> out;
    for (auto& e : list)
        if (seen.emplace(e.session_id, e.agent).second) out.push_back(std::move(e));
    // The cap comes after duplicates are gone, so they take no places: 22 entries with 3
    // duplicates leave 19, and nothing is cut.
    if (out.size() > kMaxRecents) out.resize(kMaxRecents);
    list = std::move(out);
}

namespace recents_doc {
// Used for writing only; parse_document picks the two fields out by hand so that it can skip
// single bad entries.
struct Envelope {
    std::uint32_t version = kRecentsVersion;
    std::vector<RecentEntry> entries;
};
MRM_RECORD(Envelope, (version, entries), .module = "murmel_lib::recents")
}  // namespace recents_doc

std::string render_document(std::vector<RecentEntry> const& list) {
    return json::to_pretty_json(recents_doc::Envelope{kRecentsVersion, list});
}

// A fault in the document's outer shape fails the whole parse, while a fault in one entry only
// drops and counts that entry.
std::expected<ParsedRecents, std::string> parse_document(std::string_view text) {
    auto doc = json::parse(text);
    if (!doc) return std::unexpected(doc.error().message());
    if (!doc->is_object())
        return std::unexpected("invalid type: " + json::kind_word(*doc) + ", expected struct EnvelopeIn");
    auto version = doc->find("version");
    auto entries = doc->find("entries");
    if (version == doc->end()) return std::unexpected("missing field `version`");
    if (entries == doc->end()) return std::unexpected("missing field `entries`");
    auto v = json::from_value<std::uint32_t>(*version);
    if (!v) return std::unexpected(v.error().text());
    if (!entries->is_array())
        return std::unexpected("invalid type: " + json::kind_word(*entries) + ", expected a sequence");
    // load recognises this text by its prefix and takes the number from position 16, the length of
    // "unknown version ", so the wording must change in both places together.
    if (*v != kRecentsVersion) return std::unexpected("unknown version " + std::to_string(*v));
    ParsedRecents out;
    for (auto const& el : *entries) {
        auto e = json::from_value<RecentEntry>(el);
        bool ok = e.has_value();
        // Tested before the other rules, so an undriven agent's entry with a bad folder counts
        // under other_agents and not under dropped.
        if (ok && !resumable(e->agent, e->started_as)) {
            ++out.other_agents;
            continue;
        }
        // The leading ok keeps e from being dereferenced when the conversion failed. The id limit
        // is in bytes, and a time of 0, the field's default, is refused.
        ok = ok && validate_folder(e->folder) && !e->session_id.empty() && e->session_id.size() <= 256 &&
             !has_control(e->session_id) && e->last_used_ms != 0;
        if (!ok) {
            ++out.dropped;
            continue;
        }
        e->title = sanitize_title(e->title);
        e->agent_label = sanitize_title(e->agent_label);
        out.entries.push_back(std::move(*e));
    }
    // The file may have been edited by hand, so its order, duplicates and length are not relied
    // on.
    normalize(out.entries);
    return out;
}

Recents Recents::empty(std::filesystem::path path) {
    auto s = std::make_shared<Shared>();
    s->path = std::move(path);
    return Recents(std::move(s));
}

Recents Recents::load(std::filesystem::path path) {
    Recents r = empty(path);
    auto& trouble = r.shared_->trouble;
    auto bytes = settings::read_file(path);
    // Size is tested apart from other read errors because this file is moved aside, while an
    // unreadable one stays in place and is held.
    if (!bytes && bytes.error() == settings::kTooLarge) {
        recents_log().warn("recents file is too large; starting empty", log::kv("path", path.string()));
        trouble = settings::set_aside(path, rt::WallClock::now());
        if (trouble.held) recents_log().warn("recents file is left as it is", log::kv("path", path.string()));
        return r;
    }
    if (!bytes) {
        recents_log().warn("recents file unreadable; starting empty", log::kv("path", path.string()),
                           log::kv("error", bytes.error()));
        trouble.held = bytes.error();
        return r;
    }
    // An empty file (a save cut short by a crash, a user's `touch`) held nothing to keep.
    if (!*bytes || settings::blank(**bytes)) return r;
    auto parsed = parse_document(**bytes);
    if (!parsed) {
        if (parsed.error().starts_with("unknown version ")) {
            recents_log().warn("recents file has an unknown version; starting empty",
                               log::kv("version", parsed.error().substr(16)));
            // Another murmel's list (a newer one's, after a downgrade): it stays where that murmel
            // reads it, and this run saves nothing over it.
            trouble.held = "another version of murmel wrote it (version " + parsed.error().substr(16) + ")";
            return r;
        }
        recents_log().warn("recents file is corrupt; starting empty", log::kv("error", parsed.error()));
        // Whatever it holds (a hand edit, a cut write) stays the user's: the next save must not
        // replace it.
        trouble = settings::set_aside(path, rt::WallClock::now());
        if (trouble.held) recents_log().warn("recents file is left as it is", log::kv("path", path.string()));
        return r;
    }
    if (parsed->dropped > 0)
        recents_log().debug("recents: invalid entries dropped", log::kv("dropped", parsed->dropped));
    if (parsed->other_agents > 0)
        recents_log().info("recents: entries of agents this build does not drive dropped",
                           log::kv("dropped", parsed->other_agents));
    // No lock is needed: r has not been handed to any other thread yet.
    r.shared_->list = std::move(parsed->entries);
    return r;
}

bool resumable(AgentBrand agent, std::optional<AgentBrand> started_as) {
    auto drives = [](AgentBrand b) { return b == AgentBrand::Kiro || b == AgentBrand::Opencode; };
    // A brandless agent depends on its starter: Other with Kiro gives true, while Other with none,
    // or with Other, gives false.
    if (agent == AgentBrand::Other) return started_as && drives(*started_as);
    return drives(agent);
}

void Recents::upsert(std::string session_id, AgentBrand agent, std::string folder,
                     std::optional<std::string> title, std::uint64_t used_ms, RecentIdentity who) const {
    // Cleaning runs before the lock is taken, which keeps the time under mu short.
    auto clean = sanitize_title(title);
    auto label = sanitize_title(who.agent_label);
    std::lock_guard lock(shared_->mu);
    auto& list = shared_->list;
    auto it = std::find_if(list.begin(), list.end(), [&](RecentEntry const& e) {
        return e.session_id == session_id && e.agent == agent;
    });
    if (it != list.end()) {
        it->folder = std::move(folder);
        it->last_used_ms = used_ms;
        // A use without a title, label or starter keeps what is stored, so a later call that knows
        // less does not erase it.
        if (clean) it->title = std::move(clean);
        if (label) it->agent_label = std::move(label);
        if (who.started_as) it->started_as = who.started_as;
    } else {
        list.push_back(RecentEntry{agent, std::move(folder), std::move(session_id), std::move(clean), used_ms,
                                   std::move(label), who.started_as});
    }
    // With 20 entries stored, a new one pushes out the oldest; if its own time is the oldest, it
    // is the one that goes.
    normalize(list);
}

void Recents::record(rt::Runtime const& rt, std::string session_id, AgentBrand agent, std::string folder,
                     std::optional<std::string> title, std::uint64_t used_ms, RecentIdentity who) const {
    upsert(std::move(session_id), agent, std::move(folder), std::move(title), used_ms, std::move(who));
    // The job holds its own copy of this object, and with it the shared block, so it stays valid
    // after the caller's copy is gone. The result is dropped because save_now logs failures
    // itself.
    rt.post_blocking([self = *this] { (void)self.save_now(); });
}

std::expected<void, std::string> Recents::save_now() const {
    // Taken before the list is rendered. If the text were made first, a waiting save could write
    // an older list over a newer one.
    std::lock_guard save(shared_->save_mu);
    std::string text;
    {
        std::lock_guard lock(shared_->mu);
        text = render_document(shared_->list);
    }
    std::expected<void, std::string> r;
    // A file held back at load is refused here, before anything on disk is touched. This path logs
    // but does not call tell_trouble.
    if (auto refused = shared_->trouble.refusal(shared_->path)) {
        r = std::unexpected(std::move(*refused));
        recents_log().warn("recents not saved", log::kv("error", r.error()));
        return r;
    }
    if (shared_->path.has_parent_path()) r = settings::prepare_folder(shared_->path.parent_path(), 1);
    if (r) r = settings::write_file_atomic(shared_->path, text);
    if (!r) {
        recents_log().warn("saving recents failed", log::kv("error", r.error()));
        // For the results fail, fail, good, fail, the callback runs at the first and the fourth.
        // It runs with save_mu held, so it must not call save_now or on_save_trouble, which would
        // wait on the same mutex.
        if (!std::exchange(shared_->failing, true) && shared_->tell_trouble) shared_->tell_trouble(r.error());
    } else {
        shared_->failing = false;
    }
    return r;
}

void Recents::on_save_trouble(std::function<void(std::string const& error)> tell) const {
    std::lock_guard save(shared_->save_mu);
    shared_->tell_trouble = std::move(tell);
}

rt::Task<void> Recents::save(rt::Runtime const& rt) const {
    // A named job: g++ 12 may destroy a temporary of a co_await expression twice.
    auto job = [self = *this] { (void)self.save_now(); };
    co_await rt::blocking(rt, std::move(job));
}

std::vector<RecentEntry> Recents::entries() const {
    std::lock_guard lock(shared_->mu);
    return shared_->list;
}

std::vector<RecentEntry> merge_rows(std::vector<RecentEntry> const& entries,
                                    std::vector<DiscoveredRow> const& rows) {
    std::vector<RecentEntry> out;
    std::set<std::pair<std::string, AgentBrand>> seen;
    for (auto const& e : entries) {
        if (!seen.emplace(e.session_id, e.agent).second) continue;
        RecentEntry row = e;
        for (auto const& d : rows) {
            // For Kiro, "sess_ab" and "ab" are the same session; other agents need an exact id.
            bool match = d.agent == e.agent && (e.agent == AgentBrand::Kiro
                                                    ? without_sess(d.session_id) == without_sess(e.session_id)
                                                    : d.session_id == e.session_id);
            if (!match) continue;
            if (!row.title) row.title = d.title;
            if (d.last_active_ms) row.last_used_ms = std::max(row.last_used_ms, *d.last_active_ms);
            // Only the first matching row counts. A row that matches no entry adds nothing to the
            // listing.
            break;
        }
        out.push_back(std::move(row));
    }
    // Times may have moved forward in the merge, so the incoming order no longer holds.
    std::stable_sort(out.begin(), out.end(), [](RecentEntry const& a, RecentEntry const& b) {
        return a.last_used_ms > b.last_used_ms;
    });
    if (out.size() > kMaxRecents) out.resize(kMaxRecents);
    return out;
}

}  // namespace mrm::desktop::app
