/*
 * Reads running processes from a proc tree: parents, start times, programs, listening ports and
 * environment values. ProcFs does this under a root folder, and the free functions mostly apply it
 * to its default root. A pid can be reused, so a process is identified by pid and start time
 * together, which kill_if_same checks before it signals. Other functions find our ended or adopted
 * children, the latter arriving once become_child_subreaper has been called, and search a PATH
 * list for programs. Processes may end between two reads, so callers must expect empty results.
 */
#include "mrm/platform/process.hpp"

#include <dirent.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

namespace mrm::platform {

// Takes ownership of `fd` after closing the one held; a negative number means none. `fd` must not
// be the descriptor already held, since that one is closed first.
void UniqueFd::reset(int fd) noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

namespace {

struct StatLine {
    std::string comm;
    char state = '?';
    std::uint32_t ppid = 0;
    std::uint32_t session = 0;
    // In clock ticks since boot, as the kernel writes it; start_time_ms turns it into calendar
    // time.
    std::uint64_t start_time = 0;
};

// <root>/<pid>/stat: "pid (comm) state ppid ... starttime(22) ...". The name may hold spaces and
// parentheses, so the fields start after the last ')'.
std::optional<StatLine> read_stat(const std::filesystem::path& root, std::uint32_t pid) {
    std::ifstream in(root / std::to_string(pid) / "stat");
    if (!in) return std::nullopt;
    std::string line;
    std::getline(in, line);
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
    StatLine s;
    // For `7 (a) b) S 1 ...` the name is `a) b` and the fields start at `S`. Stopping at the first
    // ')' would shift every later field.
    s.comm = line.substr(open + 1, close - open - 1);
    std::istringstream rest(line.substr(close + 1));
    std::string field;
    // Field 3 is the state; fields are numbered from 1 with pid and comm as 1 and 2.
    for (int n = 3; rest >> field; ++n) {
        if (n == 3)
            s.state = field.empty() ? '?' : field[0];
        else if (n == 4)
            s.ppid = static_cast<std::uint32_t>(std::strtoul(field.c_str(), nullptr, 10));
        else if (n == 6)
            s.session = static_cast<std::uint32_t>(std::strtoul(field.c_str(), nullptr, 10));
        else if (n == 22) {
            s.start_time = std::strtoull(field.c_str(), nullptr, 10);
            return s;
        }
    }
    // The line ended before field 22. Without a start time the process could not be told from a
    // later one with the same pid.
    return std::nullopt;
}

// A zombie (Z) has ended but keeps its pid and its entry until its parent waits for it; X and x
// mark a dead process.
bool is_dead_state(char state) {
    return state == 'Z' || state == 'X' || state == 'x';
}

// The whole name must be a number: "self", "12a", "0" and a value beyond 32 bits give nothing.
// This picks the process folders out of the proc root.
std::optional<std::uint32_t> parse_pid(const char* name) {
    std::uint32_t v = 0;
    const char* end = name + std::char_traits<char>::length(name);
    auto [p, ec] = std::from_chars(name, end, v);
    if (ec != std::errc{} || p != end || v == 0) return std::nullopt;
    return v;
}

}  // namespace

// Read entry by entry, not at one instant, so a child may be listed without its parent. Zombies
// are included, unlike in start_time.
std::vector<ProcessInfo> ProcFs::snapshot() const {
    std::vector<ProcessInfo> table;
    DIR* dir = ::opendir(root_.c_str());
    if (dir == nullptr) return {};
    while (dirent* e = ::readdir(dir)) {
        auto p = parse_pid(e->d_name);
        if (!p) continue;
        auto st = read_stat(root_, *p);
        if (!st) continue;  // ended while we looked
        table.push_back(ProcessInfo{st->comm, *p, st->ppid, st->start_time});
    }
    ::closedir(dir);
    return table;
}

// Goes breadth first: the process, its children, then theirs. Empty when `pid` is not in the
// snapshot.
std::vector<ProcessInfo> ProcFs::tree_of(std::uint32_t pid) const {
    auto table = snapshot();
    // The pointers refer to rows of `table`, which must not grow or be reordered after this.
    std::unordered_multimap<std::uint32_t, const ProcessInfo*> by_parent;
    const ProcessInfo* root = nullptr;
    for (const auto& row : table) {
        if (row.pid == pid && root == nullptr) root = &row;
        if (row.pid != row.ppid) by_parent.emplace(row.ppid, &row);
    }
    if (root == nullptr) return {};

    std::vector<ProcessInfo> out{*root};
    // Pids reused during the snapshot could link parents in a circle; letting each pid in once
    // makes the walk end.
    std::unordered_set<std::uint32_t> seen{pid};
    // `out` is both result and queue: children are appended behind the row being expanded. An
    // index is used because push_back may move the rows.
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto [lo, hi] = by_parent.equal_range(out[i].pid);
        // The multimap keeps no order among equal keys; children follow the snapshot's order.
        std::vector<const ProcessInfo*> kids;
        for (auto it = lo; it != hi; ++it) kids.push_back(it->second);
        // All pointers lead into one vector, so their order is the order of the rows.
        std::sort(kids.begin(), kids.end());
        for (const ProcessInfo* k : kids)
            if (seen.insert(k->pid).second) out.push_back(*k);
    }
    return out;
}

// A zombie gives nothing although its entry is still there, so to the callers it counts as ended.
std::optional<std::uint64_t> ProcFs::start_time(std::uint32_t pid) const {
    if (pid == 0) return std::nullopt;
    auto st = read_stat(root_, pid);
    if (!st || is_dead_state(st->state)) return std::nullopt;
    return st->start_time;
}

std::optional<std::int64_t> ProcFs::start_time_ms(std::uint32_t pid) const {
    auto ticks = start_time(pid);
    if (!ticks) return std::nullopt;
    // "btime <seconds since 1970>" in <root>/stat is the boot time.
    std::ifstream in(root_ / "stat");
    std::string word;
    // Stays -1 when the file cannot be opened or has no btime line, and the result is then empty.
    std::int64_t btime = -1;
    while (in >> word) {
        if (word == "btime") {
            in >> btime;
            break;
        }
    }
    if (btime < 0) return std::nullopt;
    long hz = ::sysconf(_SC_CLK_TCK);
    if (hz <= 0) hz = 100;
    // Multiplying before dividing keeps the part below a second: with btime 1700000000, 250 ticks
    // and hz 100 this is 1700000000000 + 2500 ms.
    return btime * 1000 + static_cast<std::int64_t>(*ticks * 1000 / static_cast<std::uint64_t>(hz));
}

// Gives the link's text without checking that the file exists. Linux adds " (deleted)" to the path
// once the program's file is gone, so the result may name nothing.
std::expected<std::filesystem::path, std::error_code> ProcFs::exe(std::uint32_t pid) const {
    if (pid == 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
    std::error_code ec;
    auto target = std::filesystem::read_symlink(root_ / std::to_string(pid) / "exe", ec);
    if (ec) return std::unexpected(ec);
    return target;
}

namespace {
// What is read of one process: enough for any real one, bounded against a hostile table.
constexpr std::size_t kMaxDescriptors = 1u << 16;
constexpr std::size_t kMaxTableLines = 1u << 18;
// In bytes, and tested between entries, so the entry that crosses the limit is still read whole.
constexpr std::size_t kMaxEnvironment = 1u << 20;

// "socket:[12345]" -> 12345
std::optional<std::uint64_t> socket_inode(const std::string& target) {
    constexpr std::string_view head = "socket:[";
    if (!target.starts_with(head) || !target.ends_with(']')) return std::nullopt;
    std::uint64_t v = 0;
    const char* b = target.data() + head.size();
    // Points at the closing bracket, where from_chars must stop exactly. `socket:[]` has no digits
    // and `socket:[12x]` stops early, so both are refused.
    const char* e = target.data() + target.size() - 1;
    auto [ptr, ec] = std::from_chars(b, e, v);
    if (ec != std::errc{} || ptr != e) return std::nullopt;
    return v;
}

// A local address in a tcp/tcp6 table ("0100007F:1F90") that a client here reaches: loopback
// (127.0.0.0/8, ::1, ::ffff:127.x) or any.
bool reachable_here(std::string_view hex_addr) {
    if (hex_addr.size() == 8) {  // IPv4, the bytes in host order: 127.x.y.z reads "....7F"
        return hex_addr == "00000000" || hex_addr.substr(6) == "7F";
    }
    if (hex_addr.size() == 32) {
        if (hex_addr == "00000000000000000000000000000000") return true;
        // Each eight digits are one 32-bit word in host order, so the final bytes 00 00 00 01
        // print as 01000000 on a little-endian machine. FFFF0000 below is 00 00 FF FF for the same
        // reason.
        if (hex_addr == "00000000000000000000000001000000") return true;  // ::1
        // ::ffff:127.x.y.z
        return hex_addr.substr(0, 16) == "0000000000000000" && hex_addr.substr(16, 8) == "FFFF0000" &&
               hex_addr.substr(30) == "7F";
    }
    return false;
}
}  // namespace

// Joins two sources by socket inode: the descriptors tell which sockets the process holds, the tcp
// tables which sockets listen and where. The tables cover the whole network namespace, so without
// the match other processes' ports would be reported. Descriptors that may not be read lead to an
// empty list.
std::vector<std::uint16_t> ProcFs::listening_ports(std::uint32_t pid) const {
    std::vector<std::uint16_t> out;
    if (pid == 0) return out;
    const auto base = root_ / std::to_string(pid);
    std::unordered_set<std::uint64_t> inodes;
    std::error_code ec;
    std::filesystem::directory_iterator it(base / "fd", ec), end;
    std::size_t seen = 0;
    for (; !ec && it != end && seen < kMaxDescriptors; it.increment(ec), ++seen) {
        // Kept apart from `ec`, which ends the loop: a descriptor closed meanwhile should only be
        // skipped.
        std::error_code lec;
        auto target = std::filesystem::read_symlink(it->path(), lec);
        if (lec) continue;
        if (auto inode = socket_inode(target.native())) inodes.insert(*inode);
    }
    if (inodes.empty()) return out;
    for (const char* table : {"tcp", "tcp6"}) {
        std::ifstream in(base / "net" / table);
        std::string line;
        std::getline(in, line);  // the header
        for (std::size_t n = 0; n < kMaxTableLines && std::getline(in, line); ++n) {
            // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
            std::istringstream row(line);
            std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
            // Pairs joined by a colon, such as tx_queue:rx_queue, hold no blank and count as one
            // field, which makes the inode the tenth.
            if (!(row >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
                  inode))
                continue;
            if (state != "0A") continue;  // LISTEN
            auto colon = local.find(':');
            if (colon == std::string::npos || !reachable_here(std::string_view(local).substr(0, colon)))
                continue;
            std::uint64_t ino = 0;
            if (std::from_chars(inode.data(), inode.data() + inode.size(), ino).ec != std::errc{}) continue;
            if (!inodes.contains(ino)) continue;
            unsigned port = 0;
            const char* pb = local.data() + colon + 1;
            if (std::from_chars(pb, local.data() + local.size(), port, 16).ec != std::errc{} || port == 0 ||
                port > 65535)
                continue;
            out.push_back(static_cast<std::uint16_t>(port));
        }
    }
    // A port may be in both tables or bound to several addresses. unique only drops equal
    // neighbours, so the sort must come first.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// environ shows the block the process was started with, so a variable it sets later generally does
// not appear. No entry and an unreadable file look the same to the caller.
std::optional<std::string> ProcFs::environment_value(std::uint32_t pid, std::string_view name) const {
    if (pid == 0 || name.empty()) return std::nullopt;
    std::ifstream in(root_ / std::to_string(pid) / "environ", std::ios::binary);
    std::string entry;
    std::size_t read = 0;
    while (read < kMaxEnvironment && std::getline(in, entry, '\0')) {
        read += entry.size() + 1;
        // For the name AB, `AB=1` gives "1", `AB=` gives an empty string and `ABC=1` is passed
        // over, because the character after the name must be '='.
        if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return std::nullopt;
}

std::vector<ProcessInfo> process_snapshot() {
    return ProcFs().snapshot();
}
std::vector<ProcessInfo> tree_of(std::uint32_t pid) {
    return ProcFs().tree_of(pid);
}

// From now on a descendant whose parent ends becomes our child instead of going to init. We then
// have to wait for it when it ends, or it stays a zombie.
std::expected<void, std::error_code> become_child_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
}

namespace {
// Our ended children (zombies) whose stat `keep` accepts.
template <class Keep>
std::vector<std::uint32_t> ended_children_if(Keep keep) {
    // Reads stat itself because snapshot does not pass on state and session. It only lists pids;
    // the exit status is still there for whoever waits on them.
    std::vector<std::uint32_t> out;
    const auto self = static_cast<std::uint32_t>(::getpid());
    const std::filesystem::path root("/proc");
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (auto* e = ::readdir(dir)) {
        auto p = parse_pid(e->d_name);
        if (!p) continue;
        auto st = read_stat(root, *p);
        if (st && st->ppid == self && is_dead_state(st->state) && keep(*st)) out.push_back(*p);
    }
    ::closedir(dir);
    return out;
}
}  // namespace

// A child that stayed in our session is left out; one that, like its tree, runs in a session of
// its own is listed.
std::vector<std::uint32_t> ended_children_of_other_sessions() {
    const auto own_session = static_cast<std::uint32_t>(::getsid(0));
    return ended_children_if([&](auto const& st) { return st.session != own_session; });
}

std::vector<std::uint32_t> ended_children() {
    return ended_children_if([](auto const&) { return true; });
}

// Environments are inherited, so a mark given to the top of a tree also shows on descendants that
// kept it and later came to us by adoption. Direct children started with the mark match as well.
// An empty mark finds nothing.
std::vector<ProcessInfo> adopted_with_mark(std::string_view mark) {
    std::vector<ProcessInfo> found;
    if (mark.empty()) return found;
    const auto self = static_cast<std::uint32_t>(::getpid());
    std::string wanted(kTreeMarkVar);
    wanted += '=';
    wanted += mark;
    for (auto& p : process_snapshot()) {
        if (p.ppid != self) continue;
        std::ifstream in("/proc/" + std::to_string(p.pid) + "/environ", std::ios::binary);
        std::string entry;
        while (std::getline(in, entry, '\0')) {
            // The whole entry is compared, so mark 12 does not match a process marked 123.
            if (entry == wanted) {
                found.push_back(std::move(p));
                break;
            }
        }
    }
    return found;
}

bool is_process_alive(std::uint32_t pid) {
    return ProcFs().is_alive(pid);
}
std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    return ProcFs().start_time(pid);
}
std::optional<std::int64_t> process_start_time_ms(std::uint32_t pid) {
    return ProcFs().start_time_ms(pid);
}
std::expected<std::filesystem::path, std::error_code> process_exe(std::uint32_t pid) {
    return ProcFs().exe(pid);
}

std::expected<std::filesystem::path, std::error_code> current_exe() {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::unexpected(ec);
    return target;
}

// Only `name` is lowered, so the known names must be written in lower case. "Node" matches;
// "node20" does not, as the lengths differ.
bool is_agent_image_name(std::string_view name) {
    auto same = [](std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i) {
            auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            if (lower(a[i]) != b[i]) return false;
        }
        return true;
    };
    for (std::string_view known : {"bun", "node", "kiro", "kiro-cli"})
        if (same(name, known)) return true;
    return false;
}

// An empty optional never equals a number, so a process that is gone or a zombie gives false, just
// like a reused pid.
bool is_same_process(const ProcessInfo& p) {
    return process_start_time(p.pid) == p.start_time;
}

// True means that SIGKILL was sent, not that the process has already ended. Pid 0 is refused
// because kill would take it as our whole process group.
bool kill_if_same(const ProcessInfo& p) {
    if (p.pid == 0) return false;
    // Once the pidfd is open it names this process for good: if the start time matches after
    // opening it, the signal cannot reach whoever gets the pid next.
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(p.pid), 0);
    if (fd < 0) {
        if (errno == ESRCH) return false;
        // No pidfd from this kernel: the narrow check-then-kill is the best there is.
        return is_same_process(p) && ::kill(static_cast<pid_t>(p.pid), SIGKILL) == 0;
    }
    UniqueFd pidfd(static_cast<int>(fd));
    if (!is_same_process(p)) return false;
    return ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0) == 0;
}

namespace {

// stat follows links, so a link to a program counts. The regular file test matters because folders
// have execute bits too.
bool is_executable_file(const std::filesystem::path& p) {
    struct stat sb {};
    if (::stat(p.c_str(), &sb) != 0) return false;
    return S_ISREG(sb.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_list,
                                                     const std::vector<std::filesystem::path>& extra_dirs) {
    if (name.empty()) return std::nullopt;
    // A name with a slash is a path already: neither list is searched, and a relative one counts
    // from the working directory.
    if (name.find('/') != std::string_view::npos) {
        std::filesystem::path p(name);
        if (is_executable_file(p)) return p;
        return std::nullopt;
    }
    const char* home = std::getenv("HOME");
    std::size_t start = 0;
    while (start <= path_list.size()) {
        auto end = path_list.find(':', start);
        if (end == std::string_view::npos) end = path_list.size();
        std::string entry(path_list.substr(start, end - start));
        start = end + 1;
        // Only a tilde alone or before a slash is expanded: with HOME=/h, `~/bin` becomes /h/bin,
        // while `~x/bin` stays as it is and is skipped below.
        if (entry.starts_with('~') && (entry.size() == 1 || entry[1] == '/') && home != nullptr &&
            *home != '\0')
            entry = std::string(home) + entry.substr(1);
        // An empty or relative entry would search wherever we happen to run: skipped.
        if (entry.empty() || entry.front() != '/') continue;
        auto candidate = std::filesystem::path(entry) / name;
        if (is_executable_file(candidate)) return candidate;
    }
    // Reached only when the whole list had no match, so a program on PATH wins over one of the
    // same name here.
    for (const auto& dir : extra_dirs) {
        auto candidate = dir / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const std::vector<std::filesystem::path>& extra_dirs) {
    const char* path = std::getenv("PATH");
    // An unset PATH becomes an empty list, which leaves `extra_dirs` as the only places to search.
    return find_executable(name, path != nullptr ? std::string_view(path) : std::string_view(), extra_dirs);
}

}  // namespace mrm::platform
