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
    return std::nullopt;
}

bool is_dead_state(char state) {
    return state == 'Z' || state == 'X' || state == 'x';
}

std::optional<std::uint32_t> parse_pid(const char* name) {
    std::uint32_t v = 0;
    const char* end = name + std::char_traits<char>::length(name);
    auto [p, ec] = std::from_chars(name, end, v);
    if (ec != std::errc{} || p != end || v == 0) return std::nullopt;
    return v;
}

}  // namespace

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

std::vector<ProcessInfo> ProcFs::tree_of(std::uint32_t pid) const {
    auto table = snapshot();
    std::unordered_multimap<std::uint32_t, const ProcessInfo*> by_parent;
    const ProcessInfo* root = nullptr;
    for (const auto& row : table) {
        if (row.pid == pid && root == nullptr) root = &row;
        if (row.pid != row.ppid) by_parent.emplace(row.ppid, &row);
    }
    if (root == nullptr) return {};

    std::vector<ProcessInfo> out{*root};
    std::unordered_set<std::uint32_t> seen{pid};
    for (std::size_t i = 0; i < out.size(); ++i) {
        auto [lo, hi] = by_parent.equal_range(out[i].pid);
        // The multimap keeps no order among equal keys; children follow the snapshot's order.
        std::vector<const ProcessInfo*> kids;
        for (auto it = lo; it != hi; ++it) kids.push_back(it->second);
        std::sort(kids.begin(), kids.end());
        for (const ProcessInfo* k : kids)
            if (seen.insert(k->pid).second) out.push_back(*k);
    }
    return out;
}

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
    return btime * 1000 + static_cast<std::int64_t>(*ticks * 1000 / static_cast<std::uint64_t>(hz));
}

std::expected<std::filesystem::path, std::error_code> ProcFs::exe(std::uint32_t pid) const {
    if (pid == 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
    std::error_code ec;
    auto target = std::filesystem::read_symlink(root_ / std::to_string(pid) / "exe", ec);
    if (ec) return std::unexpected(ec);
    return target;
}

std::vector<ProcessInfo> process_snapshot() {
    return ProcFs().snapshot();
}
std::vector<ProcessInfo> tree_of(std::uint32_t pid) {
    return ProcFs().tree_of(pid);
}

std::expected<void, std::error_code> become_child_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0)
        return std::unexpected(std::error_code(errno, std::system_category()));
    return {};
}

namespace {
// Our ended children (zombies) whose stat `keep` accepts.
template <class Keep>
std::vector<std::uint32_t> ended_children_if(Keep keep) {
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

std::vector<std::uint32_t> ended_children_of_other_sessions() {
    const auto own_session = static_cast<std::uint32_t>(::getsid(0));
    return ended_children_if([&](auto const& st) { return st.session != own_session; });
}

std::vector<std::uint32_t> ended_children() {
    return ended_children_if([](auto const&) { return true; });
}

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

bool is_same_process(const ProcessInfo& p) {
    return process_start_time(p.pid) == p.start_time;
}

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

bool is_executable_file(const std::filesystem::path& p) {
    struct stat sb {};
    if (::stat(p.c_str(), &sb) != 0) return false;
    return S_ISREG(sb.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::filesystem::path> find_executable(std::string_view name, std::string_view path_list,
                                                     const std::vector<std::filesystem::path>& extra_dirs) {
    if (name.empty()) return std::nullopt;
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
        if (entry.starts_with('~') && (entry.size() == 1 || entry[1] == '/') && home != nullptr &&
            *home != '\0')
            entry = std::string(home) + entry.substr(1);
        // An empty or relative entry would search wherever we happen to run: skipped.
        if (entry.empty() || entry.front() != '/') continue;
        auto candidate = std::filesystem::path(entry) / name;
        if (is_executable_file(candidate)) return candidate;
    }
    for (const auto& dir : extra_dirs) {
        auto candidate = dir / name;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     const std::vector<std::filesystem::path>& extra_dirs) {
    const char* path = std::getenv("PATH");
    return find_executable(name, path != nullptr ? std::string_view(path) : std::string_view(), extra_dirs);
}

}  // namespace mrm::platform
