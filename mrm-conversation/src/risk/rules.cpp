/*
 * Holds a fixed table that pairs regular expressions for destructive or far-reaching shell
 * commands with a short plain-language phrase saying what such a command does. The patterns cover
 * Unix shells, cmd and PowerShell, as well as git, SQL, package and infrastructure tools. No
 * matching happens here: the table is constant data, and other code reaches it through a read-only
 * view. Patterns overlap, so one command can fit several entries: `rm -r dir` fits both
 * `rm_recursive` and `remove_item_recurse`, while `rm -rf dir` fits only the first.
 */
#include <array>

#include "mrm/conv/risk/risk.hpp"

namespace mrm::conv::risk {
namespace {

// Each entry gives an identifier, a pattern and the phrase. The size must change with the list: an
// extra entry does not compile, but a missing one is not reported if a rule can be built from
// `{}`. `[^|;&\n]*` keeps a match inside one command, so `git push origin && ls --force` does not
// count as a forced push. `(?-i:...)` makes its group case-sensitive even under case-insensitive
// matching: `git branch -D x` matches, `git branch -d x` does not, and `git branch -d -f x`
// matches through the second alternative.
constexpr std::array<RiskRule, 26> kRules{{
    {"rm_recursive", R"re(\brm\s+(?:-{1,2}[\w-]+\s+)*(?:-[fivdIR]*[rR][fivdIR]*|--recursive)\b)re",
     "deletes a whole folder"},
    {"remove_item_recurse",
     R"re(\b(?:remove-item|ri|rm|del|erase|rmdir|rd)\b[^|;&\n]*\s-r(?:ecurse|ecurs|ecur|ecu|ec|e)?\b)re",
     "deletes a whole folder"},
    {"rd_s", R"re(\b(?:rd|rmdir)\b[^|;&\n]*\s/s\b)re", "deletes a whole folder"},
    {"del_s", R"re(\b(?:del|erase)\b[^|;&\n]*\s/s\b)re", "deletes files in every subfolder"},
    {"find_delete", R"re(\bfind\b[^|;&\n]*\s-delete\b)re", "deletes every file it finds"},
    {"find_exec_rm", R"re(\bfind\b[^|;&\n]*\s-exec(?:dir)?\s+(?:\S*/)?rm\b)re",
     "deletes every file it finds"},
    {"git_force_push",
     R"re(\bgit\s+push\b[^|;&\n]*(?:--force\b|--force-with-lease|\s-[a-z]*f[a-z]*\b|\s\+[\w/.-]))re",
     "force-pushes and can overwrite history"},
    {"git_reset_hard", R"re(\bgit\s+reset\b[^|;&\n]*--hard\b)re", "throws away uncommitted changes"},
    {"git_clean_f", R"re(\bgit\s+clean\b[^|;&\n]*(?:\s-\w*f|--force\b))re", "deletes untracked files"},
    {"git_discard_all",
     R"re(\bgit\s+(?:checkout|restore)\s+(?:(?:--\S+|-\w+)\s+)*(?:--\s+)?\.\s*(?:$|[;&|]))re",
     "throws away uncommitted changes"},
    {"git_branch_force_delete",
     R"re(\bgit\s+branch\b[^|;&\n]*(?-i:\s-D\b)|\bgit\s+branch\b[^|;&\n]*(?:--delete\s+--force|--force\s+--delete|\s-d\s+-f\b))re",
     "deletes a branch"},
    {"sql_drop", R"re(\b(?:drop\s+(?:table|database|schema)|truncate\s+table)\b)re", "deletes database data"},
    {"chmod_777", R"re(\bchmod\s+-R\s+777\b|\bicacls\b[^|;&\n]*/grant(?::r)?\s+\*?(?:everyone|s-1-1-0)\b)re",
     "opens up permissions on everything"},
    {"pipe_to_shell",
     R"re(\b(?:curl|wget|iwr|irm|invoke-webrequest|invoke-restmethod)\b[^|]*\|\s*(?:sh|bash|zsh|iex|invoke-expression|python3?|pwsh|powershell|node)\b|\b(?:iex|invoke-expression)\b[^|;&\n]*\b(?:irm|iwr|invoke-restmethod|invoke-webrequest|downloadstring|curl|wget)\b|\b(?:sh|bash|zsh)\b[^|;&\n]*\$?\(\s*(?:curl|wget)\b)re",
     "runs a script straight from the internet"},
    {"publish",
     R"re(\b(?:(?:npm|cargo|pnpm|yarn|bun)\s+(?:un)?publish|twine\s+upload|gem\s+push|dotnet\s+nuget\s+push|vsce\s+publish)\b)re",
     "publishes a package publicly"},
    {"format_drive",
     R"re(\bformat(?:\.com)?\s+[a-z]:|\b(?:format-volume|clear-disk|initialize-disk|diskpart|mkfs(?:\.\w+)?)\b|\bdd\b[^|;&\n]*\bof=/dev/)re",
     "formats a drive"},
    {"shutdown", R"re(\b(?:shutdown(?:\.exe)?|restart-computer|stop-computer)\b)re",
     "restarts or shuts down the computer"},
    {"registry_delete",
     R"re(\breg(?:\.exe)?\s+delete\b|\bremove-item(?:property)?\b[^|;&\n]*\b(?:hklm|hkcu|hkey_\w+|registry::))re",
     "deletes registry keys"},
    {"execution_policy", R"re(\bset-executionpolicy\b)re", "changes PowerShell security settings"},
    {"no_verify", R"re(--no-verify\b)re", "skips the safety hooks"},
    {"infrastructure",
     R"re(\b(?:terraform\s+(?:apply|destroy)|kubectl\s+delete|docker\s+system\s+prune|pulumi\s+(?:up|destroy)|helm\s+(?:uninstall|delete))\b)re",
     "changes live infrastructure"},
    {"admin", R"re(\b(?:sudo|gsudo|runas|doas)\b|\bstart-process\b[^|;&\n]*-verb\s+runas\b)re",
     "runs as administrator"},
    {"git_remote_branch_delete", R"re(\bgit\s+push\b[^|;&\n]*(?:--delete\b|\s:[\w/.-]+))re",
     "deletes a branch on the server"},
    {"shell_profile_write",
     R"re((?:>>?|\b(?:set-content|add-content|out-file|tee-object|tee|sc|ac)\b)[^|;&\n]*(?:\$profile\b|\.bashrc\b|\.zshrc\b|\.bash_profile\b|(?:^|[\s/\\~])\.profile\b|powershell_profile\.ps1))re",
     "changes your shell profile"},
    {"system_settings",
     R"re(\bsetx\b[^|;&\n]*\s/m\b|\breg(?:\.exe)?\s+(?:add|import)\b[^|;&\n]*\bhklm|\bbcdedit\b|\bnetsh\s+advfirewall\b|\b(?:set|add)-mppreference\b)re",
     "changes system-wide settings"},
    {"delete_backups", R"re(\b(?:vssadmin\s+delete|wbadmin\s+delete)\b)re", "deletes backups"},
}};

}  // namespace

// The array has internal linkage, so this is how other source files get at the rules, in the order
// they are written above.
std::span<const RiskRule> rule_table() {
    // The span copies nothing and stays valid after the return, because the array has static
    // storage duration.
    return kRules;
}

}  // namespace mrm::conv::risk
