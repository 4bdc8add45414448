/*
 * Decides whether a permission request deserves a risk warning, working on text alone. assess
 * gathers the command, the touched paths and the kind of tool, then lets judge_command speak
 * first; path checks chosen by kind follow when that finds nothing. judge_command matches the rule
 * table against the command line, then scan_command walks its segments in order. A FolderTracker
 * carries the current folder from one segment to the next, so that "cd .. && rm x" is judged from
 * the folder the deletion would run in.
 */
#include "mrm/conv/risk/risk.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "mrm/types/unicode.hpp"
#include "risk/static_regex.hpp"
#include "shell/segments.hpp"

namespace mrm::conv::risk {
namespace {

// Compiled on the first call and shared from then on. Table order is kept, which matters because
// the first matching rule wins.
const std::vector<CompiledRiskRule>& compiled_rules() {
    static const std::vector<CompiledRiskRule> rules = compile_rules(rule_table());
    return rules;
}

const regex::Regex& path_pattern() {
    // The first alternative needs at least one separator and allows a root in front, as in
    // src/main.cpp or ~/notes/a. The second takes a bare file name with an extension of 1 to 8
    // characters, such as notes.txt.
    static const regex::Regex re = detail::compile_static(
        R"re((?:[A-Za-z]:[\\/]|\\\\|~[\\/]|\.{1,2}[\\/]|/)?(?:[\w.@$%~-]+[\\/])+[\w.@$-]+|\b[\w@$-]+\.[A-Za-z0-9]{1,8}\b)re",
        "static regex");
    return re;
}

// The command as a shell would see it once quotes and escape characters are
// gone, so that 'r'm, r\m, r""m, r^m (cmd) and r`m (PowerShell) read as rm.
std::string unquoted(std::string_view command) {
    std::string out;
    out.reserve(command.size());
    for (char c : command)
        if (c != '\'' && c != '"' && c != '\\' && c != '^' && c != '`') out += c;
    return out;
}

// Each end is stripped by itself, so a quote without its partner goes too. The result is a view
// into the argument.
std::string_view trim_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
    return s;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Drive, root or backslash-rooted; switches written with a slash count too.
bool is_absolute_word(std::string_view w) {
    // Two characters are enough, so "C:" alone and "C:tmp" are absolute as well.
    if (w.size() >= 2 && is_ascii_letter(w[0]) && w[1] == ':') return true;
    return !w.empty() && (w[0] == '/' || w[0] == '\\');
}

bool is_deleting_program(std::string_view word) {
    static constexpr std::array<std::string_view, 9> kDelete{
        "rm", "rd", "ri", "del", "erase", "rmdir", "shred", "unlink", "remove-item"};
    auto listed = [](const std::string& p) {
        return std::find(kDelete.begin(), kDelete.end(), p) != kDelete.end();
    };
    std::string plain = types::unicode::ascii_lower(word);
    while (plain.ends_with(".exe")) plain.resize(plain.size() - 4);
    if (listed(plain) || listed(shell::program_name(word))) return true;
    // r\m is rm to a POSIX shell
    std::string unescaped;
    for (char c : word)
        if (c != '\\') unescaped += c;
    return listed(shell::program_name(unescaped));
}

// Compares exactly, so the name has to arrive in lower case.
bool is_folder_change(const std::string& prog) {
    return prog == "set-location" || prog == "chdir" || prog == "pushd" || prog == "cd" || prog == "sl";
}

// Pulls the bodies of $(...), <(...), >(...) and backtick substitutions out of
// one segment (outside single quotes), replacing each by a blank.
std::string take_substitutions(std::string_view seg, std::vector<std::string>& bodies) {
    // For "rm $(cat list) b" the body is "cat list" and the returned text keeps rm and b as
    // separate words. A substitution nested in a body stays there, and the recursion in
    // scan_command takes it out.
    std::string outer;
    bool in_single = false;
    for (std::size_t i = 0; i < seg.size(); ++i) {
        const char c = seg[i];
        // Shells do not expand substitutions in single quotes, so that text is copied unchanged.
        if (in_single) {
            outer += c;
            if (c == '\'') in_single = false;
            continue;
        }
        if (c == '\'') {
            in_single = true;
            outer += c;
            continue;
        }
        const bool paren = (c == '$' || c == '<' || c == '>') && i + 1 < seg.size() && seg[i + 1] == '(';
        if (paren || c == '`') {
            std::size_t j = paren ? i + 2 : i + 1;
            const std::size_t start = j;
            // Parentheses nest, so "$(a (b) c)" ends at the second ')'. A backtick does not: the
            // next one closes it.
            int depth = 1;
            for (; j < seg.size(); ++j) {
                if (paren && seg[j] == '(') ++depth;
                if ((paren && seg[j] == ')') || (!paren && seg[j] == '`')) {
                    if (--depth == 0) break;
                }
            }
            bodies.emplace_back(seg.substr(start, j - start));
            outer += ' ';
            // When unclosed, the body is the rest of the segment, j equals its size, and the outer
            // loop ends.
            i = j;  // at the closer, or past the end when unclosed
            continue;
        }
        outer += c;
    }
    return outer;
}

// The current folder of the deletion scan. Folders are kept as a shared tree
// of resolved segments, so following "cd" and testing each deleted path costs
// time in proportion to those words only, whatever the length of the line.
class FolderTracker {
  public:
    FolderTracker(std::string_view workspace, PathCase pc) : pc_(pc) {
        // Node 0 stands for the bare root, at depth 0. Every other node descends from it, and
        // absolute paths start again here.
        nodes_.push_back({-1, {}, 0, 0, 0});
        ws_empty_ = types::unicode::trim(workspace).empty();
        if (!ws_empty_) {
            const auto w = prepare(workspace);
            ws_root_ = root_of(w);
            // ws_segs_ has to be complete before the pushes below, since push compares against it.
            // For /home/me/proj the tracker then starts at a node with depth 3 and matched 3.
            for (auto part : parts(w, ws_root_)) apply_part(ws_segs_, part, !ws_root_.empty());
        }
        cur_.root = ws_root_;
        cur_.node = 0;
        for (const auto& seg : ws_segs_) cur_.node = push(cur_.node, seg);
    }

    // A cheap snapshot: node is an index, and nodes are not removed while the tracker lives, so a
    // saved Folder stays valid whatever the scan adds later.
    struct Folder {
        bool home = false;
        std::string root;  // "", "/" or "//"
        int node = 0;
        bool absolute = false;  // set from a drive, root or backslash-rooted word
    };

    const Folder& current() const { return cur_; }
    void restore(const Folder& f) { cur_ = f; }

    // cd / pushd / set-location to `arg`.
    void change_to(std::string_view arg) {
        // Where the home folder or a variable leads is unknown. From here on outside() reports
        // every relative path, until a change to an absolute folder.
        if (is_home_or_env_path(arg)) {
            cur_ = {true, {}, 0, false};
            return;
        }
        const std::string a = prepare(arg);
        if (is_absolute_word(arg))
            cur_ = {false, root_of(a), 0, true};
        else if (cur_.home)
            return;  // still somewhere under the home folder
        // Segments are applied one at a time, so "cd ../lib" first climbs and then descends. A
        // relative word has no root to cut off.
        for (auto part : parts(a, is_absolute_word(arg) ? root_of(a) : std::string_view{})) step(cur_, part);
    }

    // Whether deleting `arg` from the current folder touches something outside.
    bool outside(std::string_view arg) const {
        // Resolves the path without adding nodes: base climbs the tree for "..", while extra
        // collects the segments below it. With workspace /w and current folder /w/a, "../../x"
        // moves base up to node 0 and leaves x in extra, which differs from w and so is outside.
        const std::string_view t = trim_quotes(types::unicode::trim(arg));
        // An empty word names nothing to delete, but in the home folder it still falls through and
        // counts as outside.
        if (t.empty() && !cur_.home) return false;
        if (is_home_or_env_path(t)) return true;
        const bool abs = is_absolute_word(t);
        if (cur_.home && !abs) return true;
        const std::string a = prepare(t);
        const std::string root = abs ? root_of(a) : cur_.root;
        int base = abs ? 0 : cur_.node;
        std::vector<std::string_view> extra;
        for (auto part : parts(a, abs ? std::string_view(root) : std::string_view{})) {
            if (part == "..") {
                if (!extra.empty()) {
                    // A drive or an unresolved ".." cannot be climbed, so a run of leading ".."
                    // shrinks to one, which is enough to show that the path leaves.
                    if (extra.back() == ".." || extra.back().ends_with(':')) continue;
                    extra.pop_back();
                } else if (nodes_[static_cast<std::size_t>(base)].depth == 0) {
                    // Above a real root there is nothing, so "/.." stays "/". Without a root the
                    // climb has to be remembered.
                    if (root.empty()) extra.push_back(part);
                } else {
                    const auto& top = nodes_[static_cast<std::size_t>(base)];
                    if (top.seg == ".." || top.seg.ends_with(':')) continue;
                    base = top.parent;
                }
            } else {
                extra.push_back(part);
            }
        }
        const auto& b = nodes_[static_cast<std::size_t>(base)];
        const std::size_t depth = b.depth + extra.size();
        if (ws_empty_) {
            // No workspace: absolute paths are outside, relative ones unless they climb out.
            if (abs || cur_.absolute) return true;
            // After "cd .." the unresolved ".." sits at the top of the tree, so a later "rm x" is
            // seen as climbing out too.
            const std::string_view first =
                b.depth > 0 ? first_segment(base) : (extra.empty() ? "" : extra.front());
            return first == "..";
        }
        // "/", "//" and no root at all are different places, even when the segments agree.
        if (root != ws_root_) return true;
        const std::size_t m = ws_segs_.size();
        if (m == 0) return depth != 0;  // the root folder itself is the only inside
        // Too short to lie within the workspace. A parent of the workspace ends here and is
        // outside; the workspace folder itself has depth m and passes.
        if (depth < m) return true;
        // The first m segments must be the workspace's.
        if (b.depth >= m) return b.matched < m;
        if (b.matched < b.depth) return true;
        // The base agrees so far, and extra has to supply the rest. With workspace /home/me/proj
        // and current folder /home/me, "proj/build" is compared at proj only and is inside. depth
        // >= m guarantees that extra is long enough for the index.
        for (std::size_t i = 0; i + b.depth < m; ++i)
            if (extra[i] != ws_segs_[b.depth + i]) return true;
        return false;
    }

  private:
    struct Node {
        int parent;
        std::string seg;
        std::size_t depth;
        std::size_t matched;  // leading segments equal to the workspace's (at most its depth)
        int first;            // the ancestor at depth 1 (itself there), so no walk up the tree
    };

    // The workspace and every word pass through the same steps, which is what allows segments to
    // be compared with plain equality.
    std::string prepare(std::string_view text) const {
        std::string s(trim_quotes(types::unicode::trim(text)));
        std::replace(s.begin(), s.end(), '\\', '/');
        if (pc_ == PathCase::Insensitive) s = types::unicode::to_lower(s);
        return s;
    }
    // "//" has to be tested before "/". A drive path has no root here: its first segment is "c:",
    // which is why the climbing code looks for a trailing ':'.
    static std::string root_of(std::string_view s) {
        if (s.starts_with("//")) return "//";
        if (s.starts_with("/")) return "/";
        return "";
    }
    // Returns views into s, so the caller must keep that string alive. Empty and "." segments are
    // dropped: "a//./b" gives a and b.
    static std::vector<std::string_view> parts(std::string_view s, std::string_view root) {
        s.remove_prefix(root.size());
        std::vector<std::string_view> out;
        while (true) {
            const auto pos = s.find('/');
            const auto part = s.substr(0, pos);
            if (!part.empty() && part != ".") out.push_back(part);
            if (pos == std::string_view::npos) break;
            s.remove_prefix(pos + 1);
        }
        return out;
    }
    // The same climbing rules as step, on a plain list, because the workspace is resolved before
    // the tree has nodes for it.
    static void apply_part(std::vector<std::string>& segs, std::string_view part, bool absolute) {
        if (part != "..") {
            segs.emplace_back(part);
        } else if (segs.empty()) {
            if (!absolute) segs.emplace_back(part);
        } else if (segs.back() != ".." && !segs.back().ends_with(':')) {
            segs.pop_back();
        }
    }
    int push(int parent, std::string_view seg) {
        const auto& p = nodes_[static_cast<std::size_t>(parent)];
        std::size_t matched = p.matched;
        // matched grows only while every segment above agrees, so it is the length of the common
        // start. With workspace /a/b, the node /a/x has matched 1, and a b below it does not raise
        // that.
        if (p.matched == p.depth && p.depth < ws_segs_.size() && ws_segs_[p.depth] == seg) ++matched;
        const int self = static_cast<int>(nodes_.size());
        const int first = p.depth == 0 ? self : p.first;
        // This may reallocate nodes_ and leave p dangling, so everything needed from p is read
        // before or within this call.
        nodes_.push_back({parent, std::string(seg), p.depth + 1, matched, first});
        return self;
    }
    void step(Folder& f, std::string_view part) {
        // push can invalidate this reference, so nothing may read top after a push.
        const auto& top = nodes_[static_cast<std::size_t>(f.node)];
        if (part != "..") {
            f.node = push(f.node, part);
        } else if (top.depth == 0) {
            if (f.root.empty()) f.node = push(f.node, part);
        } else if (top.seg != ".." && !top.seg.ends_with(':')) {
            f.node = top.parent;
        }
    }
    // The view points into a node and holds only until the next push. outside() is const and adds
    // none.
    std::string_view first_segment(int node) const {
        return nodes_[static_cast<std::size_t>(nodes_[static_cast<std::size_t>(node)].first)].seg;
    }

    PathCase pc_;
    bool ws_empty_ = false;
    std::string ws_root_;
    std::vector<std::string> ws_segs_;
    std::vector<Node> nodes_;
    Folder cur_;
};

// What a scan of a command line found: a rule that the script of a shell
// matches, a deletion outside the workspace, a script it cannot read.
struct Scan {
    std::optional<RiskFinding> script_rule;
    bool deletes_outside = false;
    bool unreadable = false;
};

// Follows the chain's folder changes, command substitutions and shells' inline
// scripts; stops at the first deletion outside the workspace.
void scan_command(std::string_view command, FolderTracker& folders, int depth, Scan& found) {
    // All segments share one tracker, which is how a cd affects what follows it. depth counts
    // nested scripts and substitutions and bounds the recursion.
    for (const auto& raw_seg : shell::split_segments(command)) {
        std::vector<std::string> bodies;
        std::string seg = take_substitutions(raw_seg, bodies);
        // Substitutions run first, in a subshell that starts in the current folder.
        if (depth < shell::kMaxScriptDepth) {
            for (const auto& body : bodies) {
                // A copy is needed: current() returns a reference to the very folder that the
                // nested scan changes.
                const auto saved = folders.current();
                scan_command(body, folders, depth + 1, found);
                folders.restore(saved);
                if (found.deletes_outside) return;
            }
        }
        std::string_view s = seg;
        // call operator, subshell and group openers
        while (!s.empty() && (s.front() == '&' || s.front() == '(' || s.front() == '{' || s.front() == ' ' ||
                              s.front() == '\t'))
            s.remove_prefix(1);
        const auto words = shell::command_words(types::unicode::trim(s));
        if (words.empty()) continue;
        // A shell's script is judged as the command it is, in a shell of its own.
        if (auto script = shell::shell_script(words)) {
            // Being unreadable does not end the scan, since a later segment may still hold a
            // deletion outside, which judge_command ranks higher.
            if (!script->readable || depth >= shell::kMaxScriptDepth) {
                found.unreadable = true;
                continue;
            }
            // The script's text is matched by itself, without the shell call around it. The first
            // finding is kept, and the scan goes on.
            if (!found.script_rule) found.script_rule = match_command_rules(script->text);
            const auto saved = folders.current();
            scan_command(script->text, folders, depth + 1, found);
            folders.restore(saved);
            if (found.deletes_outside) return;
            continue;
        }
        // Tests both the program name and the whole word in lower case; either may be the one that
        // is recognised.
        if (is_folder_change(shell::program_name(words[0])) ||
            is_folder_change(types::unicode::ascii_lower(words[0]))) {
            if (words.size() > 1) folders.change_to(words[1]);
            continue;
        }
        if (!is_deleting_program(words[0])) continue;
        // Options are tested like paths: "-rf" reads as a name below the current folder, and so is
        // inside as long as that folder is.
        for (std::size_t i = 1; i < words.size(); ++i) {
            std::string_view w = words[i];
            while (!w.empty() && (w.back() == ')' || w.back() == '}')) w.remove_suffix(1);
            if (folders.outside(w)) {
                found.deletes_outside = true;
                return;
            }
        }
    }
}

// Each scan starts with a new tracker placed in the workspace, so no folder change carries over
// between command lines.
Scan scan(std::string_view command, std::string_view workspace, PathCase pc) {
    FolderTracker folders(workspace, pc);
    Scan found;
    scan_command(command, folders, 0, found);
    return found;
}

// The verdict on a command line: the rules on its text, then what its scripts,
// deletions and unreadable scripts show. A title read as a command names a
// tool ("bash") more often than it runs one: a shell there is no unread script.
std::optional<RiskFinding> judge_command(std::string_view command, std::string_view workspace,
                                         bool is_title = false) {
    if (auto f = match_command_rules(command)) return f;
    const Scan found = scan(command, workspace, kHostPathCase);
    if (found.script_rule) return found.script_rule;
    if (found.deletes_outside) return kDeleteOutsideWorkspace;
    if (found.unreadable && !is_title) return kUnreadableScript;
    return std::nullopt;
}

// Expects the output of normalize_path, where a climb can only stand at the front. The slash keeps
// a name such as "..a" from matching.
bool is_relative_escape(const std::string& normalized) {
    return normalized == ".." || normalized.starts_with("../");
}

}  // namespace

// Patterns match without regard to case. Output follows the order of the input, and a pattern that
// cannot be compiled is left to compile_static to handle.
std::vector<CompiledRiskRule> compile_rules(std::span<const RiskRule> rules) {
    std::vector<CompiledRiskRule> out;
    out.reserve(rules.size());
    for (const auto& r : rules)
        out.push_back(
            {r.id, detail::compile_static("(?i)" + std::string(r.pattern), "static risk regex"), r.reason});
    return out;
}

std::optional<RiskFinding> match_command_rules(std::string_view command) {
    const std::string plain = unquoted(command);
    // Both spellings are tried per rule, since a pattern may depend on the very quotes or
    // backslashes that unquoted removes. The second search is skipped when the texts are equal.
    const bool differs = plain != command;
    for (const auto& r : compiled_rules()) {
        if (r.re.is_match(command) || (differs && r.re.is_match(plain))) return RiskFinding{r.id, r.reason};
    }
    return std::nullopt;
}

// Only the start of the path is looked at, so "~other/x" counts as well. Callers ask this before
// resolving anything, because such a prefix has no known location.
bool is_home_or_env_path(std::string_view path) {
    const auto l = types::unicode::ascii_lower(path);
    return l.starts_with("~") || l.starts_with("%") || l.starts_with("$env:") || l.starts_with("$home") ||
           l.starts_with("${");
}

// Examples: "/a/../../b" gives "/b", "a/../../b" gives "../b", and "C:\a\..\b" gives "c:/b" when
// case is ignored. A trailing slash disappears.
std::string normalize_path(std::string_view path, PathCase pc) {
    std::string s(trim_quotes(types::unicode::trim(path)));
    std::replace(s.begin(), s.end(), '\\', '/');
    if (pc == PathCase::Insensitive) s = types::unicode::to_lower(s);
    const bool unc = s.starts_with("//");
    const bool absolute = s.starts_with("/");
    // Holds views into s, which therefore must not change until the result has been joined.
    std::vector<std::string_view> stack;
    std::string_view rest = s;
    while (true) {
        const auto pos = rest.find('/');
        const std::string_view part = rest.substr(0, pos);
        if (part.empty() || part == ".") {
            // dropped
        } else if (part == "..") {
            if (stack.empty()) {
                if (!absolute) stack.push_back(part);
            } else if (stack.back() == ".." || stack.back().ends_with(':')) {
                // cannot climb above a drive or an unresolved ".."
            } else {
                stack.pop_back();
            }
        } else {
            stack.push_back(part);
        }
        if (pos == std::string_view::npos) break;
        rest.remove_prefix(pos + 1);
    }
    // The root is put back from the flags, because splitting dropped the empty segments in front
    // of it.
    std::string out = unc ? "//" : absolute ? "/" : "";
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i) out += '/';
        out += stack[i];
    }
    return out;
}

bool is_outside_workspace(std::string_view path, std::string_view workspace, PathCase pc) {
    const std::string_view p = trim_quotes(types::unicode::trim(path));
    if (p.empty()) return false;
    if (is_home_or_env_path(p)) return true;
    if (types::unicode::trim(workspace).empty()) {
        if (is_absolute_word(p)) return true;
        // With no known workspace a relative path is inside unless it climbs out.
        return is_relative_escape(normalize_path(p, pc));
    }
    const std::string w = normalize_path(workspace, pc);
    std::string candidate;
    if (is_absolute_word(p)) {
        candidate = normalize_path(p, pc);
    } else {
        // A relative path is taken from the workspace root. Joining comes before normalising, so
        // that "../x" can climb out of the workspace and be noticed.
        std::string joined(workspace);
        joined += '/';
        joined += p;
        candidate = normalize_path(joined, pc);
    }
    if (candidate == w) return false;
    // The added slash keeps a sibling out: with workspace /work, /work2/a does not count as
    // inside.
    return !candidate.starts_with(w + "/");
}

// List entries are in lower case with forward slashes, and the path is brought into that form
// before it is compared. The entries are searched for anywhere in the path, while profile files
// have to equal its last segment.
bool is_system_or_profile_path(std::string_view path) {
    static constexpr std::array<std::string_view, 25> kSensitive{"c:/windows",
                                                                 "/program files",
                                                                 "/programdata",
                                                                 "/appdata/",
                                                                 "%appdata%",
                                                                 "%localappdata%",
                                                                 "%programfiles%",
                                                                 "%systemroot%",
                                                                 "%windir%",
                                                                 "$env:appdata",
                                                                 "$env:localappdata",
                                                                 "$env:programfiles",
                                                                 "$env:windir",
                                                                 "$env:systemroot",
                                                                 "/.ssh",
                                                                 "/.gnupg",
                                                                 "/.aws",
                                                                 "/.kiro/",
                                                                 "/.config/opencode",
                                                                 "~/.ssh",
                                                                 "~/.kiro",
                                                                 "~/.aws",
                                                                 "/etc/",
                                                                 "/usr/",
                                                                 "system32"};
    static constexpr std::array<std::string_view, 8> kProfiles{
        ".zshrc",     ".bashrc",     ".profile",      ".zprofile",
        ".gitconfig", "profile.ps1", ".bash_profile", "microsoft.powershell_profile.ps1"};
    auto sensitive = [&](const std::string& p) {
        if (p.find("$profile") != std::string::npos) return true;
        for (auto e : kSensitive) {
            if (p.find(e) != std::string::npos) return true;
            // Entries that end in a slash would miss the folder itself, so "/etc" is caught by
            // comparing the path's end with the entry minus its slash.
            std::string_view stripped = e;
            while (stripped.ends_with('/')) stripped.remove_suffix(1);
            if (!stripped.empty() && p.ends_with(stripped)) return true;
        }
        const auto slash = p.rfind('/');
        const std::string_view last =
            slash == std::string::npos ? std::string_view(p) : std::string_view(p).substr(slash + 1);
        return std::find(kProfiles.begin(), kProfiles.end(), last) != kProfiles.end();
    };
    std::string s(trim_quotes(types::unicode::trim(path)));
    std::replace(s.begin(), s.end(), '\\', '/');
    s = types::unicode::to_lower(s);
    // Also judge the resolved form, so "~/.bashrc/" or ".bashrc/." is no way around the list.
    return sensitive(s) || sensitive(normalize_path(s, PathCase::Insensitive));
}

// Reports only the deletion part of the scan; a script rule or unreadable script met on the way is
// dropped.
bool deletes_outside_workspace(std::string_view command, std::string_view workspace, PathCase pc) {
    return scan(command, workspace, pc).deletes_outside;
}

// Paths reported by the step take precedence. The title is searched only when there are none,
// which includes a null step.
std::vector<std::string> touched_paths(const PermissionRequest& request, const WorkStep* step) {
    std::vector<std::string> out;
    if (step) {
        for (const auto& l : step->locations) out.push_back(l.path);
        for (const auto& d : step->diffs) out.push_back(d.path);
    }
    if (out.empty()) {
        const regex::Regex& re = path_pattern();
        const std::string_view text = request.title;
        regex::Match m;
        std::size_t pos = 0;
        while (pos <= text.size() && re.find(text, pos, m)) {
            out.emplace_back(m.whole());
            // An empty match would be found again at the same place, so the search moves on by one
            // and the loop is sure to end.
            pos = m.end() > m.start() ? m.end() : m.end() + 1;
        }
    }
    // Removes neighbouring repeats only, which keeps the order in which the paths were reported.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// The sources are tried in order of weight: the step's own kind unless it is Other, then the
// presence of a command, then the first word of the title. "Editing main.cpp" gives Edit.
StepKind effective_tool_kind(const PermissionRequest& request, const WorkStep* step) {
    if (step && step->kind != StepKind::Other) return step->kind;
    if (request.command) return StepKind::Execute;
    const auto words = types::unicode::split_white_space(request.title);
    if (words.empty()) return StepKind::Other;
    const std::string w = types::unicode::ascii_lower(words.front());
    struct Row {
        std::initializer_list<std::string_view> words;
        StepKind kind;
    };
    static const std::array<Row, 7> kTable{{
        {{"run", "bash", "shell", "running", "execute", "powershell"}, StepKind::Execute},
        {{"edit", "write", "patch", "create", "modify", "update", "editing", "writing", "creating"},
         StepKind::Edit},
        {{"delete", "remove", "deleting", "removing"}, StepKind::Delete},
        {{"move", "moving", "rename", "renaming"}, StepKind::Move},
        {{"read", "open", "view", "reading"}, StepKind::Read},
        {{"grep", "find", "search"}, StepKind::Search},
        {{"get", "fetch", "browse", "fetching", "download"}, StepKind::Fetch},
    }};
    // The whole word has to be equal, so a form that is not listed, such as "edits", ends as
    // Other.
    for (const auto& row : kTable)
        for (auto candidate : row.words)
            if (w == candidate) return row.kind;
    return StepKind::Other;
}

std::optional<RiskFinding> assess(const PermissionRequest& request, const WorkStep* step) {
    const std::string& workspace = request.cwd;
    std::optional<std::string> command = request.command;
    // The request's own command wins; the step's is only a fallback, and step may be null.
    if (!command && step && step->command) command = step->command;
    const auto paths = touched_paths(request, step);
    const StepKind kind = effective_tool_kind(request, step);

    // Runs whatever the kind is, so a command attached to an edit or a read is judged as well.
    if (command)
        if (auto f = judge_command(*command, workspace)) return f;
    switch (kind) {
        case StepKind::Edit:
        case StepKind::Move:
            // Both conditions are needed: a file such as .gitconfig within the workspace is not
            // reported.
            for (const auto& p : paths)
                if (is_outside_workspace(p, workspace) && is_system_or_profile_path(p))
                    return kSystemOrProfileEdit;
            return std::nullopt;
        case StepKind::Delete:
            for (const auto& p : paths)
                if (is_outside_workspace(p, workspace)) return kDeleteOutsideWorkspace;
            return std::nullopt;
        case StepKind::Execute:
            // A command was already judged above, so its title adds nothing. Without one, the
            // title is read as if it were the command line.
            if (command) return std::nullopt;
            return judge_command(request.title, workspace, true);
        default:
            return std::nullopt;
    }
}

}  // namespace mrm::conv::risk
