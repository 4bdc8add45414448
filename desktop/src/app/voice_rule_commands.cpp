// Installing and removing the voice rule: Kiro's steering file and the managed block in
// OpenCode's AGENTS.md, both under the user's home folder.
#include <mrm/agents/voice_rule.hpp>
#include <mrm/json.hpp>
#include "app/commands.hpp"

#include <cstdlib>
#include <utility>

namespace mrm::desktop::app {
namespace {

namespace vr = agents::voice_rule;
namespace fs = std::filesystem;

// Used by both install and uninstall, so the two work on the same file: home "/home/u" gives
// "/home/u/.config/opencode/AGENTS.md".
fs::path agents_md(fs::path const& home) {
    return home / ".config" / "opencode" / "AGENTS.md";
}

// The agents that have a rule, and the home folder they need.
std::expected<fs::path, CmdError> rule_home(AgentBrand agent, std::optional<fs::path> const& home) {
    // Past this check the callers treat whatever is not Opencode as Kiro, so a further agent needs
    // its own branch in both functions before it is let through here.
    if (agent != AgentBrand::Kiro && agent != AgentBrand::Opencode)
        return std::unexpected(CmdError::invalid("this agent voice rule is not implemented"));
    // An empty path is refused as well as a missing one: joined with ".config" it would give a
    // path relative to the working directory.
    if (!home || home->empty()) return std::unexpected(CmdError::io("user home is unavailable"));
    return *home;
}

}  // namespace

// An unset HOME and an empty one both give nullopt, which rule_home later reports as an error.
std::optional<fs::path> home_from_env() {
    char const* h = std::getenv("HOME");
    if (h == nullptr || *h == '\0') return std::nullopt;
    return fs::path(h);
}

// Errors from the rule libraries come back as io errors with their text. A rule that is already in
// place is a success with changed set to false, so installing twice does no harm to the caller.
std::expected<VoiceRuleResult, CmdError> install_voice_rule(AgentBrand agent,
                                                            std::optional<fs::path> const& home) {
    auto root = rule_home(agent, home);
    if (!root) return std::unexpected(root.error());
    if (agent == AgentBrand::Opencode) {
        // The preview supplies the diff for the result and is also what install works from, so it
        // has to be made first and kept until the result is built.
        auto path = agents_md(*root);
        auto preview = vr::opencode::preview(path);
        if (!preview) return std::unexpected(CmdError::io(preview.error()));
        // The install refuses when the file changed after the preview was made.
        auto done = vr::opencode::install(*preview);
        if (!done) return std::unexpected(CmdError::io(done.error()));
        // The diff is moved out of preview here, after install has finished with it.
        return VoiceRuleResult{.path = path.string(),
                               .changed = *done != vr::opencode::Outcome::Unchanged,
                               .diff = std::move(preview->diff)};
    }
    auto done = vr::kiro::install(*root);
    if (!done) return std::unexpected(CmdError::io(done.error()));
    // Foreign is an outcome and not an error of the library, so it is turned into an error by
    // hand; otherwise it would pass the comparison below and be reported as a change.
    if (*done == vr::kiro::Outcome::Foreign)
        return std::unexpected(CmdError::io(vr::kiro::foreign_message(*root)));
    return VoiceRuleResult{.path = vr::kiro::rule_path(*root).string(),
                           .changed = *done != vr::kiro::Outcome::UpToDate,
                           .diff = std::nullopt};
}

// Mirrors the install, without a diff. Only outcomes that removed something count as changed, so
// having nothing to remove is still a success.
std::expected<VoiceRuleResult, CmdError> uninstall_voice_rule(AgentBrand agent,
                                                              std::optional<fs::path> const& home) {
    auto root = rule_home(agent, home);
    if (!root) return std::unexpected(root.error());
    if (agent == AgentBrand::Opencode) {
        auto path = agents_md(*root);
        auto done = vr::opencode::uninstall(path);
        if (!done) return std::unexpected(CmdError::io(done.error()));
        // Two outcomes are changes here: the block was taken out of a file that remains, or the
        // file itself was deleted.
        return VoiceRuleResult{.path = path.string(),
                               .changed = *done == vr::opencode::Outcome::BlockRemoved ||
                                          *done == vr::opencode::Outcome::FileDeleted,
                               .diff = std::nullopt};
    }
    auto done = vr::kiro::uninstall(*root);
    if (!done) return std::unexpected(CmdError::io(done.error()));
    if (*done == vr::kiro::Outcome::Foreign)
        return std::unexpected(CmdError::io(vr::kiro::foreign_message(*root)));
    return VoiceRuleResult{.path = vr::kiro::rule_path(*root).string(),
                           .changed = *done == vr::kiro::Outcome::Removed,
                           .diff = std::nullopt};
}

void register_voice_rule_commands(shell::Dispatcher& d, VoiceRuleDeps deps) {
    // Callers may supply their own source for the home folder; an empty function falls back to the
    // HOME variable.
    auto home = deps.home ? std::move(deps.home) : std::function<std::optional<fs::path>()>(home_from_env);
    // This helper captures by reference because it is used only before the function returns. The
    // handler it registers lives longer, so it copies home and install.
    auto add = [&](std::string_view name, bool install) {
        d.add(name, [home, install](shell::Call call) -> rt::Task<void> {
            auto agent = shell::Args(call.args, call.cmd).get<AgentBrand>("agent");
            if (!agent) {
                call.reply.refuse(agent.error());
                co_return;
            }
            // home() is called anew for each command, so the folder is looked up when the command
            // runs and not at registration.
            auto r = install ? install_voice_rule(*agent, home()) : uninstall_voice_rule(*agent, home());
            if (r)
                call.reply.ok(json::to_json(*r));
            else
                call.reply.err(json::to_json(r.error()));
        });
    };
    add("voice_rule_install", true);
    add("voice_rule_uninstall", false);
}

}  // namespace mrm::desktop::app
