// settings.json around the stored form: the start-up load that never fails,
// the patch and validation of a change, and the atomic save.
#pragma once

#include <mrm/rt/clock.hpp>
#include <mrm/types/settings/json.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::desktop::settings {

using types::settings::Settings;
using Value = ::mrm::json::Value;

// A settings file larger than this is not settings: it is moved aside.
inline constexpr std::size_t kMaxFileBytes = 4u << 20;

// What reading the file gave: its bytes, none when it does not exist, or the
// error of a read that failed for another reason (no access, a lock, …).
using ReadResult = std::expected<std::optional<std::string>, std::string>;
using ReadFile = std::function<ReadResult(std::filesystem::path const&)>;
// Only a regular file is read: what stands in its place instead is the error, as "a folder is in
// its place" (ending in kInItsPlace).
// A file above kMaxFileBytes is refused unread with kTooLarge: it is not murmel's file as written,
// so its callers move it aside whole.
ReadResult read_file(std::filesystem::path const& file);
inline constexpr std::string_view kInItsPlace = " is in its place";
inline constexpr std::string_view kTooLarge = "it is larger than 4 MiB";

struct LoadedSettings {
    Settings settings;
    // Top-level keys that could not be read, then the dotted keys of values
    // outside their bounds; each was set to its default.
    std::vector<std::string> reset_sections;
    // Where a copy of the damaged file lies, when one was made.
    std::optional<std::filesystem::path> kept_copy;
    // The file exists but could not be read (the error text): it was left in
    // place, and nothing may be saved over it until a later load reads it.
    std::optional<std::string> unreadable;
    // The file is damaged and no copy of it could be made (the error text): it was left in place,
    // and nothing may be saved over it until a later load keeps one.
    std::optional<std::string> no_copy;

    // The "settings were reset" toast is due: it says a copy was kept.
    [[nodiscard]] bool needs_notice() const { return kept_copy.has_value(); }
    // Why nothing may be saved over the file for now, as a save error says it; none when saves may go.
    [[nodiscard]] std::optional<std::string> held_because(std::string_view file_name) const;
    // What the user reads of the unreadable file at `file` and what to do about it; none when it was
    // read. Something else in its place is named, and moving it away is the way out; otherwise the
    // account must be let read and write it.
    [[nodiscard]] std::optional<std::string> unreadable_text(std::filesystem::path const& file) const;
};

// "<file name>.broken-<ms since 1970>" beside the file.
std::filesystem::path broken_copy_path(std::filesystem::path const& file, rt::WallTime now);
// Renames a damaged file to its broken_copy_path; the kept path, or the system's error (logged).
std::expected<std::filesystem::path, std::string> move_aside(std::filesystem::path const& file,
                                                             rt::WallTime now);

// What a load did with a file of murmel's it could not use, so that no save of the run loses it.
struct FileTrouble {
    std::optional<std::filesystem::path> kept_copy;  // where the damaged file now lies
    std::optional<std::string> held;                 // why the file was left in place and is never saved over
    // The save's error while the file is held: "<name> is left as it is (<why>)"; none otherwise.
    [[nodiscard]] std::optional<std::string> refusal(std::filesystem::path const& file) const;
};
// A damaged file moved aside (kept_copy), or left where it is when it cannot be moved (held: "it
// could not be moved aside: <why>").
FileTrouble set_aside(std::filesystem::path const& file, rt::WallTime now);

// Empty or only white space: a file that holds nothing, read as no file at all.
bool blank(std::string_view text);

// Reads settings.json once at start. A missing or empty file gives the
// defaults; content that is not a settings object is moved aside; unreadable
// sections and out-of-range values take their defaults and a copy of the
// file is kept beside it; a failed read leaves the file alone. Logs warnings.
LoadedSettings load(std::filesystem::path const& file, rt::WallTime now, ReadFile const& read = read_file);

// The first failing bound, in the fixed order of the checks; none when the
// record is within every bound.
std::optional<std::string> validate(Settings const& s);

// Sets every value outside its bounds to its default; returns their dotted
// keys in check order.
std::vector<std::string> repair(Settings& s);

// The new record for a patch (an object merged into the current tree, the
// schema version kept at 1, read back strictly, validated), or the error.
std::expected<Settings, std::string> apply_patch(Settings const& current, Value const& patch);

// Writes the stored form atomically: "<name>.tmp" in the same folder (mode
// 0600), flushed to disk, renamed over the file. A failure leaves the old
// file as it was.
std::expected<void, std::string> save(std::filesystem::path const& file, Settings const& s);

// Writes `text` atomically to `file` the same way (the diagnostics export and
// the kept copies use it too).
std::expected<void, std::string> write_file_atomic(std::filesystem::path const& file, std::string_view text);

// Makes `dir` ready to write into: its last `own` folders are murmel's own (made 0700 when
// missing; a link or someone else's folder is an error, never written through), the ones above
// are made when missing. The error: "{dir} is not a private folder of ours: …".
std::expected<void, std::string> prepare_folder(std::filesystem::path const& dir, std::size_t own);

}  // namespace mrm::desktop::settings
