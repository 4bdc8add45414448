/*
 * Manages a steering file that belongs wholly to this program, deciding from its content whether
 * it may be touched. install and uninstall both start with status and leave a file without the
 * marker alone. Otherwise install writes the complete expected text and uninstall deletes the
 * file.
 */
#include "stderr_tail.hpp"
#include "voice_rule.hpp"
#include "voice_rule/atomic_file.hpp"

namespace mrm::agents::voice_rule::kiro {

fs::path rule_path(const fs::path& root) {
    return root / ".kiro" / "steering" / "murmel-voice.md";
}

std::string expected_content() {
    std::string out = "---\ninclusion: always\n---\n";
    out += std::string(kMarkerPrefix) + std::to_string(kRuleVersion) +
           " \u2014 installed by murmel; safe to delete -->\n\n";
    out += "# Voice replies (murmel)\n\n";
    out += rule_body();
    out += "\n";
    return out;
}

std::string foreign_message(const fs::path& root) {
    return rule_path(root).string() + " exists and was not written by murmel; leaving it alone";
}

std::expected<Status, std::string> status(const fs::path& root) {
    auto bytes = read_file(rule_path(root));
    if (!bytes) return std::unexpected(bytes.error());
    if (!*bytes) return Status{Status::Kind::Missing, false};
    // Valid UTF-8 passes through unchanged, while an invalid byte becomes U+FFFD, so a damaged
    // file that still has the marker is Ours but not current.
    const std::string text = utf8_lossy(**bytes);
    // The prefix stops before the version number and may stand anywhere, so a file from another
    // rule version still counts as Ours and can be updated.
    if (text.find(kMarkerPrefix) == std::string::npos) return Status{Status::Kind::Foreign, false};
    return Status{Status::Kind::Ours, text == expected_content()};
}

std::expected<Outcome, std::string> install(const fs::path& root) {
    auto st = kiro::status(root);
    if (!st) return std::unexpected(st.error());
    if (st->kind == Status::Kind::Foreign) return Outcome::Foreign;
    if (st->kind == Status::Kind::Ours && st->current) return Outcome::UpToDate;
    // This is reached for a missing file or an outdated one; the latter is replaced whole,
    // including edits made to it.
    if (auto w = write_atomic(rule_path(root), expected_content()); !w) return std::unexpected(w.error());
    return st->kind == Status::Kind::Missing ? Outcome::Created : Outcome::Updated;
}

std::expected<Outcome, std::string> uninstall(const fs::path& root) {
    auto st = kiro::status(root);
    if (!st) return std::unexpected(st.error());
    if (st->kind == Status::Kind::Missing) return Outcome::NotInstalled;
    if (st->kind == Status::Kind::Foreign) return Outcome::Foreign;
    auto removed = remove_file(rule_path(root));
    if (!removed) return std::unexpected(removed.error());
    // The file may disappear between status and the deletion, which then reports NotInstalled.
    return *removed ? Outcome::Removed : Outcome::NotInstalled;
}

}  // namespace mrm::agents::voice_rule::kiro
