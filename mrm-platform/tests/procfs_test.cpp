/*
 * Checks process queries against proc files, partly on a tree written by hand and partly on the
 * running system. FakeProc lays out stat files in a temporary folder, and its fs() gives a ProcFs
 * rooted there, so zombies, parent cycles and reused pids can be set up exactly. Process folders
 * are removed and written again between queries, and the same ProcFs must see the change. A
 * spawned child and a loopback socket then put the reading to work on what the kernel itself
 * writes.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "helpers.hpp"
#include "mrm/platform/process.hpp"

namespace fs = std::filesystem;
using namespace mrm::platform;
using test_support::TempDir;

namespace {

// A proc file system of our own making: one stat line per process.
struct FakeProc {
    TempDir dir;
    // btime is the boot time in seconds; start_time_ms needs it to turn ticks since boot into
    // wall-clock time.
    FakeProc() { test_support::write_file(dir.path / "stat", "cpu  1 2 3\nbtime 1700000000\nprocesses 9\n"); }
    void put(std::uint32_t pid, std::string comm, char state, std::uint32_t ppid, std::uint64_t start) {
        std::string line = std::to_string(pid) + " (" + comm + ") " + state + " " + std::to_string(ppid);
        // Pid, name, state and parent are fields 1 to 4, so 17 zeros put the start time in field
        // 22, where proc keeps it.
        for (int field = 5; field <= 21; ++field) line += " 0";
        line += " " + std::to_string(start) + " 0 0\n";
        test_support::write_file(dir.path / std::to_string(pid) / "stat", line);
    }
    void gone(std::uint32_t pid) { fs::remove_all(dir.path / std::to_string(pid)); }
    ProcFs fs() const { return ProcFs(dir.path); }
};

// Keeps the order of the rows, so the comparisons below check the order of a tree as well as its
// members.
std::vector<std::uint32_t> pids(const std::vector<ProcessInfo>& rows) {
    std::vector<std::uint32_t> out;
    for (const auto& r : rows) out.push_back(r.pid);
    return out;
}

}  // namespace

TEST(ProcFs, TreeLivenessAndStartTime) {
    FakeProc p;
    p.put(1, "init", 'S', 0, 1);
    p.put(10, "node", 'S', 1, 500);
    p.put(11, "kiro cli (v3)", 'R', 10, 600);  // a name with blanks and parentheses
    p.put(12, "bun", 'Z', 10, 700);            // ended, not reaped
    p.put(13, "sh", 'S', 11, 800);
    p.put(20, "loop", 'S', 20, 900);  // its own parent
    p.put(30, "a", 'S', 31, 1000);    // reused pids that point at each other
    p.put(31, "b", 'S', 30, 1100);

    auto pfs = p.fs();
    auto tree = pfs.tree_of(10);
    // The root comes first, 13 is reached through 11, and the zombie 12 is still listed although
    // it is not alive.
    EXPECT_EQ(pids(tree), (std::vector<std::uint32_t>{10, 11, 12, 13}));
    // The name ends at the last closing parenthesis of the line; stopping at the first would give
    // "kiro cli (v3".
    EXPECT_EQ(tree[1].image, "kiro cli (v3)");
    EXPECT_EQ(tree[1].ppid, 10u);
    EXPECT_EQ(pids(pfs.tree_of(20)), (std::vector<std::uint32_t>{20}));
    // From 30 the walk finds 31, whose child is 30 again: each pid must be listed once, or the
    // walk would never end.
    EXPECT_EQ(pids(pfs.tree_of(30)), (std::vector<std::uint32_t>{30, 31}));
    EXPECT_TRUE(pfs.tree_of(99).empty());
    EXPECT_EQ(pfs.snapshot().size(), 8u);

    EXPECT_TRUE(pfs.is_alive(11));
    EXPECT_FALSE(pfs.is_alive(12)) << "a zombie is dead";
    EXPECT_FALSE(pfs.is_alive(0));
    EXPECT_FALSE(pfs.is_alive(99));
    EXPECT_EQ(pfs.start_time(11), 600u);

    long hz = ::sysconf(_SC_CLK_TCK);
    // With 100 ticks per second, 600 ticks are 6000 ms, which gives 1700000006000.
    EXPECT_EQ(pfs.start_time_ms(11), 1700000000LL * 1000 + 600 * 1000 / hz);
    EXPECT_EQ(pfs.start_time_ms(12), std::nullopt);

    // The process exits; a new one gets its pid. Only the start time tells them apart.
    auto before = pfs.start_time(13);
    p.gone(13);
    EXPECT_FALSE(pfs.is_alive(13));
    // The new 13 hangs under 1 instead of 11, so it must also drop out of the tree of 10.
    p.put(13, "sh", 'S', 1, 5000);
    EXPECT_TRUE(pfs.is_alive(13));
    EXPECT_NE(pfs.start_time(13), before);
    EXPECT_EQ(pids(pfs.tree_of(10)), (std::vector<std::uint32_t>{10, 11, 12}));
}

TEST(ProcFs, ExecutableAndImageNameOfARealChild) {
    auto child = spawn({"/bin/sleep", {"30"}, {}, {}});
    ASSERT_TRUE(child) << child.error().text();
    auto exe = process_exe(child->pid());
    ASSERT_TRUE(exe) << exe.error().message();
    // The link in proc names the resolved file, so the expected path is made canonical in case
    // /bin is itself a link.
    EXPECT_EQ(*exe, fs::canonical("/bin/sleep"));
    auto rows = tree_of(child->pid());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].image, "sleep");
    auto ms = process_start_time_ms(child->pid());
    ASSERT_TRUE(ms);
    // A value in seconds, or one counted from boot, would fall far below this bound.
    EXPECT_GT(*ms, 1600000000000LL);

    child->kill_tree();
    child->wait();
    EXPECT_FALSE(is_process_alive(child->pid()));
    EXPECT_FALSE(process_exe(child->pid()));
    EXPECT_EQ(current_exe().value(), fs::canonical("/proc/self/exe"));
}

TEST(ProcFs, AgentImageNames) {
    for (const char* yes : {"bun", "node", "kiro", "kiro-cli", "NODE", "Kiro-Cli", "bUn"})
        EXPECT_TRUE(is_agent_image_name(yes)) << yes;
    // Case is ignored but the whole name must match: a longer name, a shorter one or a trailing
    // blank is refused.
    for (const char* no : {"", "nodejs", "bun.exe", "kiro-cl", "kiro-cli2", "sh", "node "})
        EXPECT_FALSE(is_agent_image_name(no)) << no;
}

TEST(ProcFs, ListeningPortsAreTheProcessOwnReachableListenersAndItsEnvironmentIsRead) {
    FakeProc p;
    p.put(40, "opencode", 'S', 1, 100);
    const auto base = p.dir.path / "40";
    fs::create_directories(base / "fd");
    int fd = 3;
    // The links dangle, since only their text matters: the number in brackets is the inode that
    // ties a descriptor to a row of the tables below.
    for (const char* target : {"socket:[1001]", "socket:[1002]", "socket:[1003]", "socket:[1004]",
                               "socket:[1006]", "pipe:[77]", "/dev/null", "socket:[12x]"})
        fs::create_symlink(target, base / "fd" / std::to_string(fd++));
    auto row = [](int n, const char* local, const char* remote, const char* st, int inode) {
        return "  " + std::to_string(n) + ": " + local + " " + remote + " " + st +
               " 00000000:00000000 00:00000000 00000000  1000        0 " + std::to_string(inode) +
               " 1 0000000000000000 100 0 0 10 0\n";
    };
    const std::string head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    test_support::write_file(base / "net" / "tcp",
                             head + row(0, "0100007F:1F90", "00000000:0000", "0A", 1001) +  // 127.0.0.1:8080
                                 row(1, "00000000:2328", "00000000:0000", "0A", 1002) +     // any:9000
                                 row(2, "0501A8C0:1B58", "00000000:0000", "0A", 1003) +  // 192.168.1.5 only
                                 row(3, "0100007F:1F91", "0100007F:C350", "01", 1004) +  // a connection
                                 row(4, "0100007F:0FA0", "00000000:0000", "0A", 2000) +  // not its socket
                                 "garbage line\n");
    // An IPv6 address is four 32-bit words, each byte-swapped, so the final 1 of ::1 shows as
    // 01000000.
    test_support::write_file(base / "net" / "tcp6",
                             head + row(0, "00000000000000000000000001000000:1F92",
                                        "00000000000000000000000000000000:0000", "0A", 1006));  // [::1]:8082
    // The length is given because the text holds NUL separators, at which a plain C string would
    // end: 10 + 30 + 7 bytes.
    test_support::write_file(base / "environ",
                             std::string("PATH=/bin\0OPENCODE_SERVER_PASSWORD=pw=x\0EMPTY=\0", 47));

    auto pfs = p.fs();
    // Both tables are merged in ascending order. Left out are 7000 (bound to one outside address),
    // 8081 (a connection) and 4000 (inode 2000 is not among the descriptors).
    EXPECT_EQ(pfs.listening_ports(40), (std::vector<std::uint16_t>{8080, 8082, 9000}));
    EXPECT_TRUE(pfs.listening_ports(99).empty());
    // Only the first equals sign splits name from value, so the second stays in the value.
    EXPECT_EQ(pfs.environment_value(40, "OPENCODE_SERVER_PASSWORD"), "pw=x");
    EXPECT_EQ(pfs.environment_value(40, "EMPTY"), "");
    // The start of a longer name is no match, and an unset variable differs from one set to
    // nothing.
    EXPECT_EQ(pfs.environment_value(40, "OPENCODE_SERVER"), std::nullopt);
    EXPECT_EQ(pfs.environment_value(99, "PATH"), std::nullopt);
}

TEST(ProcFs, ThisProcessIsFoundListeningOnItsLoopbackPort) {
    int sock = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port is still zero here, so the kernel picks a free one, and getsockname reads back
    // which.
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const auto port = ntohs(addr.sin_port);
    const auto self = static_cast<std::uint32_t>(::getpid());
    // Reads the tables afresh at each call; a port listed twice would fail as well.
    auto has = [&] { return std::ranges::count(ProcFs().listening_ports(self), port) == 1; };
    EXPECT_FALSE(has()) << "bound, not listening";
    ASSERT_EQ(::listen(sock, 1), 0);
    EXPECT_TRUE(has());
    ::close(sock);
    EXPECT_FALSE(has());
}
