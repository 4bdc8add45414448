/*
 * Builds, installs and removes the single JSON file that makes a Stop hook run the companion
 * program with the argument "hook". Installing compares the wanted text with the text on disk and
 * writes when the file is absent or was written by this code; removing applies the same ownership
 * test before deleting. Ownership is judged from the content, so the hook name and command shape
 * that are written must keep matching what the test looks for. Failures come back as text for the
 * caller to show.
 */
#include "mrm/agents/kiro/hook_file.hpp"

#include <mrm/json.hpp>

#include "mrm/agents/kiro/store.hpp"
#include "mrm/types/unicode.hpp"
#include "voice_rule/atomic_file.hpp"

namespace mrm::agents::kiro {

namespace {
// Also the ownership mark: after a change here, files installed under the old name count as
// foreign and are neither updated nor removed.
constexpr std::string_view kHookName = "murmel voice";
constexpr std::string_view kDescription =
    "Added by murmel (Settings > Agents > Kiro IDE voice). When a turn ends, murmel reads you the reply and "
    "sends "
    "what you say next as your message. Turn the setting off to remove this file.";
constexpr std::int64_t kHookTimeoutSeconds = 120;  // longer than the companion's own 110 s wait
}  // namespace

fs::path hook_path(const fs::path& kiro_home) {
    return kiro_home / "hooks" / "murmel.json";
}

// Quotes the path for a POSIX shell and adds the argument. For example, /opt/it's/mrm becomes
// '/opt/it'\''s/mrm' hook.
std::expected<std::string, std::string> hook_command(const fs::path& companion) {
    const std::string& p = companion.native();
    if (!types::unicode::is_valid_utf8(p))
        return std::unexpected("the companion's path is not UTF-8, so the hook command cannot name it: " +
                               types::unicode::repair_utf8(p));
    // The bytes must be unsigned: a UTF-8 byte such as 0xC3 would be negative as a signed char and
    // be refused as a control character.
    for (unsigned char c : p)
        if (c < 0x20 || c == 0x7f)
            return std::unexpected(
                "the companion's path holds a control character, so the hook command cannot name it");
    // Inside single quotes the shell leaves spaces, $ and backslashes alone. A single quote cannot
    // be escaped there, so the loop closes the string, adds an escaped quote and opens it again.
    std::string out = "'";
    for (char c : p) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "' hook";
}

std::expected<std::string, std::string> hook_json(const fs::path& companion) {
    auto command = hook_command(companion);
    if (!command) return std::unexpected(command.error());
    json::Value action = json::Value::object();
    action["type"] = "command";
    action["command"] = *command;
    json::Value hook = json::Value::object();
    hook["name"] = kHookName;
    hook["description"] = kDescription;
    hook["trigger"] = "Stop";
    hook["action"] = std::move(action);
    hook["timeout"] = kHookTimeoutSeconds;
    json::Value file = json::Value::object();
    file["version"] = "v1";
    file["hooks"] = json::Value::array({std::move(hook)});
    return json::to_pretty_json(file) + "\n";
}

// One matching entry is enough, and entries of the wrong shape are skipped. The companion's full
// path is not compared, so a file written for another install folder is still recognised and can
// be replaced.
bool is_our_hook_file(std::string_view raw) {
    if (!types::unicode::is_valid_utf8(raw)) return false;
    auto v = json::parse(skip_boms(raw));
    if (!v || !v->is_object()) return false;
    auto hooks = v->find("hooks");
    if (hooks == v->end() || !hooks->is_array()) return false;
    for (const auto& h : *hooks) {
        if (!h.is_object()) continue;
        auto name = h.find("name");
        auto action = h.find("action");
        if (name == h.end() || !name->is_string() || *name != kHookName) continue;
        if (action == h.end() || !action->is_object()) continue;
        auto cmd = action->find("command");
        if (cmd == action->end() || !cmd->is_string()) continue;
        const auto& c = cmd->get_ref<const std::string&>();
        if (types::unicode::ascii_lower(c).find("mrm") == std::string::npos) continue;
        // The space before "hook" keeps a command ending in "webhook" from matching.
        if (types::unicode::trim_end(c).ends_with(" hook")) return true;
    }
    return false;
}

std::expected<HookInstall, std::string> install_hook(const fs::path& kiro_home, const fs::path& companion) {
    auto wanted = hook_json(companion);
    if (!wanted) return std::unexpected(wanted.error());
    const auto path = hook_path(kiro_home);
    auto current = voice_rule::read_file(path);
    if (!current) return std::unexpected(current.error());
    // The outer result tells whether the read worked, the inner one whether a file exists.
    if (*current) {
        // An exact match skips the write, so repeated installs leave the file untouched.
        if (**current == *wanted) return HookInstall::UpToDate;
        if (!is_our_hook_file(**current))
            return HookInstall::LeftForeign;  // never overwrite a hand-written file
    }
    if (auto w = voice_rule::write_atomic(path, *wanted); !w) return std::unexpected(w.error());
    return HookInstall::Written;
}

std::expected<HookFileRemoval, std::string> remove_hook(const fs::path& kiro_home) {
    const auto path = hook_path(kiro_home);
    auto current = voice_rule::read_file(path);
    if (!current) return std::unexpected(current.error());
    if (!*current) return HookFileRemoval::NotInstalled;
    if (!is_our_hook_file(**current)) return HookFileRemoval::Foreign;
    auto removed = voice_rule::remove_file(path);
    if (!removed) return std::unexpected(removed.error());
    // The file may vanish between the read and the removal, which then counts as not installed.
    return *removed ? HookFileRemoval::Removed : HookFileRemoval::NotInstalled;
}

std::string_view outcome_text(HookInstall o) {
    switch (o) {
        case HookInstall::UpToDate:
            return "up to date";
        case HookInstall::Written:
            return "installed";
        case HookInstall::LeftForeign:
            break;
    }
    return "left a hand-written murmel.json alone";
}

std::string_view outcome_text(HookFileRemoval o) {
    switch (o) {
        case HookFileRemoval::Removed:
            return "removed";
        case HookFileRemoval::NotInstalled:
            return "not installed";
        case HookFileRemoval::Foreign:
            break;
    }
    return "left a hand-written murmel.json alone";
}

}  // namespace mrm::agents::kiro
