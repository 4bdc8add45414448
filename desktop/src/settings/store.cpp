/*
 * Turns the bytes of a settings file into a usable record at start, and turns a patch into a
 * checked record and then a file later on. One table of rules serves both ways: validate refuses a
 * record at its first failing rule, while repair resets whatever fails and reports the keys.
 * Loading runs read, parse, repair, copy in that order, and records in LoadedSettings any reason
 * why the file must not be overwritten. The save itself does not look at that reason, so whoever
 * saves has to ask held_because first. The table and the default record are built once on first
 * use and only read afterwards.
 */
#include "settings/store.hpp"

#include <mrm/log/log.hpp>
#include <mrm/platform/files.hpp>
#include <mrm/platform/paths.hpp>
#include <mrm/types/settings/stored.hpp>
#include <mrm/types/ui/event.hpp>

#include <fmt/format.h>
#include <unistd.h>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace mrm::desktop::settings {
namespace fs = std::filesystem;

namespace {

const log::Logger store_log("murmel_lib::settings");

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Length limits go through the shared code point count rather than size(), so they are not byte
// limits.
std::size_t chars(std::string_view s) {
    return types::ui::code_points(s);
}

// The bounds come in as text so the message shows them just as written. They stand apart from the
// numbers in the checks, so a changed bound has to be changed in both places.
std::string between(std::string_view key, std::string_view lo, std::string_view hi) {
    return fmt::format("{} must be between {} and {}", key, lo, hi);
}
std::string longer(std::string_view key, std::size_t limit) {
    return fmt::format("{} is longer than {} characters", key, limit);
}

// Both ends are allowed, and NaN or an infinity counts as outside.
bool f32_within(float v, float lo, float hi) {
    return std::isfinite(v) && v >= lo && v <= hi;
}
bool cost_within(double v) {
    return std::isfinite(v) && v >= 0.0 && v <= 100.0;
}

// One bound: the check, and the reset of the member it guards.
struct Rule {
    // Only a view, copied into a table that lives until the program ends, so it must point at a
    // string literal or other static storage.
    std::string_view key;  // the member reset when the check fails
    // Gives the error text when the bound is broken and nullopt when it holds, so a value in the
    // result means failure.
    std::function<std::optional<std::string>(Settings const&)> check;
    std::function<void(Settings&)> reset;
};

// Built once and handed out by reference, so the reset functions can copy single members without
// making a whole record each time.
Settings const& defaults() {
    static const Settings d{};
    return d;
}

// A text (or optional text) member; `member` maps a record, const or not, to it.
template <class M>
Rule text_rule(std::string_view key, M member, std::size_t limit) {
    // Both functions capture the key, accessor and limit by value, because they outlive this call
    // inside the table. The one accessor serves for reading in the check and for writing in the
    // reset, so the two cannot drift to different members.
    return {key,
            [=](Settings const& s) -> std::optional<std::string> {
                auto const& v = member(s);
                // Decided at compile time: an optional member is measured only when it holds a
                // value, so an unset one passes at any limit.
                if constexpr (requires { v.has_value(); }) {
                    if (v && chars(*v) > limit) return longer(key, limit);
                } else {
                    if (chars(v) > limit) return longer(key, limit);
                }
                return std::nullopt;
            },
            [=](Settings& s) { member(s) = member(defaults()); }};
}

// The order of the entries is visible outside: validate reports the first one that fails, and
// repair lists its keys in this order. A new bounded member needs an entry here, or neither of
// them looks at it.
std::vector<Rule> const& rules() {
    static const std::vector<Rule> table = [] {
        std::vector<Rule> r;
        // Checked in float, ends included: 1.5 passes, while 1.6 gives "tts.speed must be between
        // 0.5 and 1.5".
        r.push_back({"tts.speed",
                     [](Settings const& s) -> std::optional<std::string> {
                         if (f32_within(s.tts.speed, 0.5f, 1.5f)) return std::nullopt;
                         return between("tts.speed", "0.5", "1.5");
                     },
                     [](Settings& s) { s.tts.speed = defaults().tts.speed; }});
        r.push_back({"turn.patience",
                     [](Settings const& s) -> std::optional<std::string> {
                         double p = s.turn.patience;
                         if (std::isfinite(p) && p >= 0.6 && p <= 0.9) return std::nullopt;
                         return between("turn.patience", "0.6", "0.9");
                     },
                     [](Settings& s) { s.turn.patience = defaults().turn.patience; }});
        r.push_back({"speak.floorLength",
                     [](Settings const& s) -> std::optional<std::string> {
                         if (s.speak.floor_length >= 1 && s.speak.floor_length <= 5) return std::nullopt;
                         return std::string("speak.floorLength must be between 1 and 5");
                     },
                     [](Settings& s) { s.speak.floor_length = defaults().speak.floor_length; }});
        r.push_back(text_rule(
            "tts.voice", [](auto& s) -> auto& { return s.tts.voice; }, 64));
        r.push_back(text_rule(
            "tts.offlineVoice", [](auto& s) -> auto& { return s.tts.offline_voice; }, 64));
        // The lexicon is one rule, so a single entry that is too long makes repair reset the whole
        // list. The error names the field, such as lexicon.written, but repair reports the key
        // speak.lexicon.
        r.push_back({"speak.lexicon",
                     [](Settings const& s) -> std::optional<std::string> {
                         if (s.speak.lexicon.size() > 500)
                             return std::string("speak.lexicon has more than 500 entries");
                         for (auto const& e : s.speak.lexicon) {
                             if (chars(e.written) > 200) return longer("lexicon.written", 200);
                             if (chars(e.spoken) > 200) return longer("lexicon.spoken", 200);
                             // An entry without an engine is fine; only a name that is present is
                             // measured.
                             if (e.engine && chars(*e.engine) > 64) return longer("lexicon.engine", 64);
                         }
                         return std::nullopt;
                     },
                     [](Settings& s) { s.speak.lexicon = defaults().speak.lexicon; }});
        r.push_back(
            {"commands.extraStopWords",
             [](Settings const& s) -> std::optional<std::string> {
                 // The count is tested before the words. As with the lexicon, one word above 40
                 // characters costs the whole list when repair runs.
                 auto const& w = s.commands.extra_stop_words;
                 if (w.size() > 32) return std::string("commands.extraStopWords has more than 32 entries");
                 for (auto const& e : w)
                     if (chars(e) > 40) return longer("commands.extraStopWords", 40);
                 return std::nullopt;
             },
             [](Settings& s) { s.commands.extra_stop_words = defaults().commands.extra_stop_words; }});
        // The outer lambda holds the vector by reference and is used only while the table is
        // built. The two inner ones are stored, so they copy the key and the member pointer
        // instead of referring to this call's parameters.
        auto cost = [&](std::string_view key, double types::settings::CostSettings::*m) {
            r.push_back({key,
                         [=](Settings const& s) -> std::optional<std::string> {
                             if (cost_within(s.cost.*m)) return std::nullopt;
                             return between(key, "0", "100");
                         },
                         [=](Settings& s) { s.cost.*m = defaults().cost.*m; }});
        };
        cost("cost.sttPerMin", &types::settings::CostSettings::stt_per_min);
        cost("cost.fluxTtsPer1kChars", &types::settings::CostSettings::flux_tts_per_1k_chars);
        cost("cost.auraTtsPer1kChars", &types::settings::CostSettings::aura_tts_per_1k_chars);
        r.push_back(text_rule(
            "shortcuts.toggleWidget", [](auto& s) -> auto& { return s.shortcuts.toggle_widget; }, 64));
        r.push_back(text_rule(
            "shortcuts.toggleMode", [](auto& s) -> auto& { return s.shortcuts.toggle_mode; }, 64));
        r.push_back(text_rule(
            "shortcuts.muteMic", [](auto& s) -> auto& { return s.shortcuts.mute_mic; }, 64));
        r.push_back(text_rule(
            "input.pttKey", [](auto& s) -> auto& { return s.input.ptt_key; }, 256));
        r.push_back(text_rule(
            "mic.device", [](auto& s) -> auto& { return s.mic.device; }, 256));
        r.push_back(text_rule(
            "mic.outputDevice", [](auto& s) -> auto& { return s.mic.output_device; }, 256));
        r.push_back(text_rule(
            "agents.kiro.agent", [](auto& s) -> auto& { return s.agents.kiro.agent; }, 256));
        r.push_back(text_rule(
            "agents.kiro.model", [](auto& s) -> auto& { return s.agents.kiro.model; }, 256));
        r.push_back(text_rule(
            "agents.kiro.effort", [](auto& s) -> auto& { return s.agents.kiro.effort; }, 256));
        r.push_back(text_rule(
            "agents.kiro.ideChat", [](auto& s) -> auto& { return s.agents.kiro.ide_chat; }, 256));
        r.push_back(text_rule(
            "agents.opencode.model", [](auto& s) -> auto& { return s.agents.opencode.model; }, 256));
        // Paths get a wider limit than the names and models above.
        r.push_back(text_rule(
            "agents.kiro.path", [](auto& s) -> auto& { return s.agents.kiro.path; }, 1024));
        r.push_back(text_rule(
            "agents.opencode.path", [](auto& s) -> auto& { return s.agents.opencode.path; }, 1024));
        r.push_back({"engine.order",
                     [](Settings const& s) -> std::optional<std::string> {
                         auto const& order = s.engine.order;
                         if (order.empty()) return std::string("engine.order must not be empty");
                         // Each engine once, so the list is as short as the engines are few.
                         bool seen[256] = {};
                         for (auto e : order) {
                             // The cast keeps the index within 0 to 255, so even a value that is
                             // no known engine stays inside the array. For an order of A, B, A the
                             // first two set their marks and the third finds A's already set,
                             // which gives the error.
                             auto& was = seen[static_cast<std::uint8_t>(e)];
                             if (was)
                                 return fmt::format("engine.order lists {} more than once",
                                                    ::mrm::json::to_json(e));
                             was = true;
                         }
                         return std::nullopt;
                     },
                     [](Settings& s) { s.engine.order = defaults().engine.order; }});
        return r;
    }();
    return table;
}

// The text is copied into a string at once, since a later strerror call may reuse the buffer.
std::string errno_text(int e) {
    return std::strerror(e);
}

// Writes the given bytes to a second file and leaves the original where it is, unlike move_aside,
// which renames it. Used when most of the file was still usable.
std::expected<fs::path, std::string> keep_copy(fs::path const& file, std::string_view text,
                                               rt::WallTime now) {
    auto to = broken_copy_path(file, now);
    if (auto w = write_file_atomic(to, text); !w) {
        store_log.warn("settings copy could not be written", log::kv("path", to.string()),
                       log::kv("error", w.error()));
        return std::unexpected(w.error());
    }
    return to;
}

// Where the copy of a damaged file went, or why there is none.
void note_copy(LoadedSettings& out, std::expected<fs::path, std::string> copy) {
    // Sets exactly one of the two fields. A kept copy makes needs_notice true; an error makes
    // held_because give a reason against saving.
    if (copy)
        out.kept_copy = std::move(*copy);
    else
        out.no_copy = std::move(copy.error());
}

}  // namespace

ReadResult read_file(fs::path const& file) {
    // Without blocking, so a FIFO or device in the file's place cannot hold the start up: only a
    // regular file is read.
    auto got = platform::files::read_if_present(file, {.limit = kMaxFileBytes});
    // Success is passed on as it came, including an empty optional, which load takes to mean that
    // there is no file yet.
    if (got) return std::move(*got);
    auto const& e = got.error();
    switch (e.kind) {
        case platform::files::ReadError::Kind::NotRegular:
            // The text has to end in kInItsPlace, because unreadable_text tests for that ending to
            // choose its advice.
            return std::unexpected(fmt::format("{}{}", e.what_stands(), kInItsPlace));
        case platform::files::ReadError::Kind::TooLarge:
            // Returned without any addition: load compares the error with kTooLarge for equality
            // to tell this case from a passing failure.
            return std::unexpected(std::string(kTooLarge));
        case platform::files::ReadError::Kind::Missing:
        case platform::files::ReadError::Kind::Failed:
            break;
    }
    return std::unexpected(errno_text(e.error.value()));
}

std::expected<fs::path, std::string> move_aside(fs::path const& file, rt::WallTime now) {
    // A clock set before 1970 gives a negative count, which would become a huge number as an
    // unsigned one, so it is taken as 0 in the next line.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    auto to = platform::paths::move_aside(file, static_cast<std::uint64_t>(ms < 0 ? 0 : ms));
    if (!to) {
        store_log.warn("damaged file could not be moved aside", log::kv("path", file.string()),
                       log::kv("error", to.error().message()));
        return std::unexpected(to.error().message());
    }
    return *to;
}

// Exactly one field is set on return: the new path after a rename, or the reason in held, which
// refusal then turns into the save's error.
FileTrouble set_aside(fs::path const& file, rt::WallTime now) {
    FileTrouble t;
    if (auto to = move_aside(file, now))
        t.kept_copy = std::move(*to);
    else
        t.held = "it could not be moved aside: " + to.error();
    return t;
}

// Finding no other character covers the empty string too. Only these four characters count as
// white space.
bool blank(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// For a file named x.json that could not be renamed this reads "x.json is left as it is (it could
// not be moved aside: <why>)". Without a held reason there is no refusal.
std::optional<std::string> FileTrouble::refusal(fs::path const& file) const {
    if (!held) return std::nullopt;
    return file.filename().string() + " is left as it is (" + *held + ")";
}

fs::path broken_copy_path(fs::path const& file, rt::WallTime now) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    // A path that ends in a separator has no file name, so a fixed one stands in. For
    // settings.json at 1500 ms the result is settings.json.broken-1500 in the same folder.
    std::string name = file.has_filename() ? file.filename().string() : std::string("settings.json");
    return file.parent_path() / fmt::format("{}.broken-{}", name, ms < 0 ? 0 : ms);
}

LoadedSettings load(fs::path const& file, rt::WallTime now, ReadFile const& read) {
    LoadedSettings out;
    auto got = read(file);
    // Has to come before the general error branch, which would mark the file as unreadable and
    // leave it in place. If the rename fails, the error lands in no_copy and the file is held all
    // the same.
    if (!got && got.error() == kTooLarge) {
        // Not settings: kept aside whole, like any other content that does not read.
        note_copy(out, move_aside(file, now));
        store_log.warn(out.kept_copy ? "settings file too large; renamed and using defaults"
                                     : "settings file too large; left in place, using defaults",
                       log::kv("path", file.string()));
        return out;
    }
    if (!got) {
        // A passing failure (no access, a lock): the file stays where it is.
        store_log.warn(fmt::format("settings unreadable ({}); using defaults", got.error()),
                       log::kv("path", file.string()));
        out.unreadable = got.error();
        return out;
    }
    if (!*got) return out;  // no file yet: the first saved change creates it
    // A view into the string owned by got, which therefore must stay alive and unchanged until the
    // end. Dropping the mark below shortens only the view, so the copy made at the end still has
    // every byte.
    std::string_view text = **got;
    if (text.starts_with(kBom)) text.remove_prefix(kBom.size());  // some editors write one

    // No result means that nothing could be used, so the file is renamed whole. A result with
    // dropped keys still counts as parsed and goes on below.
    std::optional<types::settings::LoadedSettings> parsed = types::settings::parse_stored(text);
    if (!parsed) {
        note_copy(out, move_aside(file, now));
        if (out.kept_copy)
            store_log.warn("settings file corrupt; renamed and using defaults",
                           log::kv("path", file.string()));
        else
            store_log.warn("settings file corrupt; left in place, using defaults",
                           log::kv("path", file.string()));
        return out;
    }
    out.settings = std::move(parsed->settings);
    out.reset_sections = std::move(parsed->dropped_keys);
    if (!out.reset_sections.empty())
        store_log.warn("settings sections reset to defaults",
                       log::kv("sections", fmt::format("{}", fmt::join(out.reset_sections, ","))));

    // One hand-edited value out of bounds would refuse every later change: it
    // takes its default here, and the copy keeps what was written.
    auto repaired = repair(out.settings);
    if (!repaired.empty())
        store_log.warn("settings values out of range reset to defaults",
                       log::kv("keys", fmt::format("{}", fmt::join(repaired, ","))));
    // Appended only after the warning about sections, so that each log line lists its own kind of
    // key.
    out.reset_sections.insert(out.reset_sections.end(), repaired.begin(), repaired.end());

    // Either kind of reset calls for a copy. With a tts.speed of 3.0 in the file, the record gets
    // the default, reset_sections gets "tts.speed", and the copy still shows 3.0. The bytes
    // already read are written, not the file read anew, so the copy matches what was parsed.
    if (!out.reset_sections.empty()) note_copy(out, keep_copy(file, **got, now));
    return out;
}

// load never sets both reasons, because its unreadable branch returns before any copy is tried. No
// value means that nothing holds the file back.
std::optional<std::string> LoadedSettings::held_because(std::string_view file_name) const {
    if (unreadable)
        return fmt::format("{} could not be read ({}); it is left as it is until it can be read", file_name,
                           *unreadable);
    if (no_copy)
        return fmt::format(
            "{} is damaged and no copy of it could be made ({}); it is left as it is until one can",
            file_name, *no_copy);
    return std::nullopt;
}

std::optional<std::string> LoadedSettings::unreadable_text(fs::path const& file) const {
    if (!unreadable) return std::nullopt;
    // The ending separates something else standing at the path, such as "a folder is in its
    // place", from a file that would not open. The first is cured by moving it away, the second by
    // access rights.
    if (unreadable->ends_with(kInItsPlace))
        return fmt::format(
            "{} could not be read: {}, so murmel uses the defaults and saves no change over "
            "it. Move it out of the way, then restart murmel.",
            file.string(), *unreadable);
    return fmt::format(
        "{} could not be read ({}), so murmel uses the defaults and saves no change "
        "over it. Let your account read and write it, then restart murmel.",
        file.string(), *unreadable);
}

// Stops at the first failure, so a record with several bad values reports just one of them.
std::optional<std::string> validate(Settings const& s) {
    for (auto const& r : rules())
        if (auto e = r.check(s)) return e;
    return std::nullopt;
}

// Works in place and relies on each default passing its own check, since nothing is checked again
// after a reset. A tts.speed of 3.0 with a speak.floorLength of 9 returns "tts.speed" and
// "speak.floorLength", in that order.
std::vector<std::string> repair(Settings& s) {
    std::vector<std::string> keys;
    for (auto const& r : rules()) {
        if (!r.check(s)) continue;
        r.reset(s);
        keys.emplace_back(r.key);
    }
    return keys;
}

// The current record is not touched; the caller gets a new one or an error. The whole merged
// record is validated, not just the patched members, so a bad value already in the current one
// would fail here as well.
std::expected<Settings, std::string> apply_patch(Settings const& current, Value const& patch) {
    auto next = types::settings::read_patched(current, patch);
    if (!next) return std::unexpected(next.error().text());
    if (auto e = validate(*next)) return std::unexpected(std::move(*e));
    return std::move(*next);
}

std::expected<void, std::string> write_file_atomic(fs::path const& file, std::string_view text) {
    if (auto w = platform::files::write_atomic(file, text); !w) return std::unexpected(w.error().text());
    return {};
}

// Ownership is judged against the effective user, the one under which the process creates its
// files.
std::expected<void, std::string> prepare_folder(fs::path const& dir, std::size_t own) {
    if (auto r = platform::paths::ensure_own_folders(dir, own, ::geteuid()); !r)
        return std::unexpected(
            fmt::format("{} is not a private folder of ours: {}", dir.string(), r.error().message()));
    return {};
}

std::expected<void, std::string> save(fs::path const& file, Settings const& s) {
    // A bare file name has no parent, so there is no folder to prepare. Otherwise only the folder
    // that directly holds the file must be our own, hence the 1, and a problem with it ends the
    // save before anything is written.
    if (file.has_parent_path())
        if (auto ready = prepare_folder(file.parent_path(), 1); !ready) return ready;
    // The complete text exists in memory before the file is touched, so the atomic write gets it
    // in one piece.
    std::string text = ::mrm::json::to_pretty_json(types::settings::to_stored_value(s));
    return write_file_atomic(file, text);
}

}  // namespace mrm::desktop::settings
