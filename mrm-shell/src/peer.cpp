/*
 * Finds the owner of a TCP socket on this machine from what the kernel tells. For an accepted
 * connection, owner_of_peer asks netlink first and falls back to the tables in /proc. For a taken
 * port, listener_on finds the listening row, then uses its inode to look for the process, and
 * describe turns the result into words for a message. Failed lookups end in an empty result, not
 * in an exception of their own.
 */
#include "peer.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <vector>

namespace mrm::shell::peer {

namespace {

using tcp = boost::asio::ip::tcp;

// Closes the descriptor on every return path. It must not be copied, since both copies would close
// the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The bytes are in network order already. An IPv4 address fills only the first of the four words,
// so the caller must pass zeroed memory.
void put_address(boost::asio::ip::address const& a, __be32 out[4]) {
    if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        std::memcpy(out, b.data(), b.size());
    } else {
        auto b = a.to_v6().to_bytes();
        std::memcpy(out, b.data(), b.size());
    }
}

// One exact lookup in the kernel's socket table: the socket that sent from `theirs` to `ours`.
std::optional<std::uint32_t> diag_owner(tcp::endpoint const& ours, tcp::endpoint const& theirs) {
    Fd nl{::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)};
    if (nl.fd < 0) return std::nullopt;
    // recv blocks the calling thread, so it waits at most 200 ms; a timeout counts as no answer
    // and owner_of_peer turns to /proc.
    timeval tv{0, 200 * 1000};
    ::setsockopt(nl.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg{};
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST;
    msg.head.nlmsg_seq = 1;
    msg.req.sdiag_family = theirs.address().is_v4() ? AF_INET : AF_INET6;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the peer's socket is not filtered out by its TCP state.
    msg.req.idiag_states = ~0u;
    // The lookup is for the peer's socket, so the source is its end and the destination ours: a
    // client on port 50000 talking to port 8000 gives sport 50000 and dport 8000.
    msg.req.id.idiag_sport = htons(theirs.port());
    msg.req.id.idiag_dport = htons(ours.port());
    put_address(theirs.address(), msg.req.id.idiag_src);
    put_address(ours.address(), msg.req.id.idiag_dst);
    // We know no cookie for the socket; this value tells the kernel not to compare one.
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(nl.fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0)
        return std::nullopt;
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(nl.fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    auto len = static_cast<unsigned>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
        // An error here includes the kernel's answer that it has no such socket.
        if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
        // The length is checked before the payload is read as an inet_diag_msg.
        if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY || h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        auto const* m = static_cast<inet_diag_msg const*>(NLMSG_DATA(h));
        return m->idiag_uid;
    }
    return std::nullopt;
}

// Reads to the end rather than asking for the size, which /proc files report as 0. A file that
// cannot be opened gives an empty string, a later read error the part read so far.
std::string read_all(char const* path) {
    Fd f{::open(path, O_RDONLY | O_CLOEXEC)};
    std::string out;
    if (f.fd < 0) return out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The whole text must be a number that fits T: "0A" gives 10, while "0Ax", an empty text, or
// "1BA0F" for a 16-bit port fails.
template <class T>
bool hex(std::string_view s, T& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
    return ec == std::errc{} && end == s.data() + s.size();
}
template <class T>
bool dec(std::string_view s, T& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc{} && end == s.data() + s.size();
}

// "0100007F:BA0F" → its port.
std::optional<std::uint16_t> port_of(std::string_view address) {
    // For "0100007F:BA0F" the part after the last colon is 0xBA0F, port 47631.
    auto colon = address.rfind(':');
    std::uint16_t port = 0;
    if (colon == std::string_view::npos || !hex(address.substr(colon + 1), port)) return std::nullopt;
    return port;
}

// The pid of a process of ours whose descriptors include the socket `inode`.
std::optional<std::int32_t> pid_with_socket(std::uint64_t inode) {
    // This is how a socket's link under /proc/<pid>/fd reads, so comparing link texts is enough.
    std::string want = fmt::format("socket:[{}]", inode);
    DIR* proc = ::opendir("/proc");
    if (!proc) return std::nullopt;
    std::optional<std::int32_t> found;
    while (!found) {
        dirent* e = ::readdir(proc);
        if (!e) break;
        std::int32_t pid = 0;
        // Entries of /proc that are not processes, such as "self", have no number for a name.
        if (!dec(std::string_view(e->d_name), pid)) continue;
        std::string fds = fmt::format("/proc/{}/fd", pid);
        DIR* d = ::opendir(fds.c_str());
        if (!d) continue;  // another account's process
        while (dirent* f = ::readdir(d)) {
            // The longest text sought is 29 bytes with a 20-digit inode, so a target cut at 64
            // bytes cannot match by mistake. readlink writes no terminator, hence the explicit
            // length.
            char target[64];
            std::string link = fds + "/" + f->d_name;
            ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)) == want) {
                found = pid;
                break;
            }
        }
        ::closedir(d);
    }
    ::closedir(proc);
    return found;
}

std::string user_name(std::uint32_t uid) {
    // An account record that does not fit makes getpwuid_r fail; the name is then empty and
    // describe shows the uid alone.
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* got = nullptr;
    if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &got) == 0 && got && got->pw_name) return got->pw_name;
    return {};
}

}  // namespace

std::optional<TableEntry> find_in_table(std::string_view table, std::uint16_t local_port,
                                        std::optional<std::uint16_t> remote_port, unsigned state) {
    bool header = true;
    while (!table.empty()) {
        auto end = table.find('\n');
        std::string_view line = table.substr(0, end);
        table = end == std::string_view::npos ? std::string_view{} : table.substr(end + 1);
        // The table's first line holds the column titles.
        if (std::exchange(header, false)) continue;
        // sl local remote st tx:rx tr:when retrnsmt uid timeout inode …
        std::string_view f[10];
        std::size_t n = 0;
        // Columns are padded with runs of spaces, so each field starts at the next non-space
        // character.
        while (n < 10) {
            auto start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            auto stop = line.find(' ');
            f[n++] = line.substr(0, stop);
            line = stop == std::string_view::npos ? std::string_view{} : line.substr(stop);
        }
        if (n < 10) continue;
        unsigned st = 0;
        TableEntry e;
        // The state is hexadecimal in the table, the uid and inode are decimal.
        if (!hex(f[3], st) || st != state || !dec(f[7], e.uid) || !dec(f[9], e.inode)) continue;
        if (port_of(f[1]) != local_port) continue;
        if (remote_port && port_of(f[2]) != *remote_port) continue;
        return e;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> owner_of_peer(tcp::endpoint const& ours, tcp::endpoint const& theirs) {
    if (auto uid = diag_owner(ours, theirs)) return uid;
    // Without the socket-diagnostics module the table in /proc says the same, more slowly.
    char const* path = theirs.address().is_v4() ? "/proc/net/tcp" : "/proc/net/tcp6";
    // Both ends of a loopback connection have a row. Taking the peer's port as the local one picks
    // its row and not that of our accepted socket.
    if (auto e = find_in_table(read_all(path), theirs.port(), ours.port(), 0x01)) return e->uid;
    return std::nullopt;
}

std::optional<Holder> listener_on(std::uint16_t port) {
    // The IPv6 table counts too, as an IPv6 socket can also hold the port for IPv4.
    for (char const* path : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        auto e = find_in_table(read_all(path), port, std::nullopt, 0x0A);
        if (!e) continue;
        Holder h;
        h.uid = e->uid;
        h.user = user_name(e->uid);
        h.pid = pid_with_socket(e->inode);
        if (h.pid) {
            auto comm = read_all(fmt::format("/proc/{}/comm", *h.pid).c_str());
            while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
            h.program = comm;
        }
        return h;
    }
    return std::nullopt;
}

// Without a name and a pid the text becomes "user uid 1001"; with a pid but no program name it
// says "a program".
std::string describe(Holder const& h) {
    std::string who =
        h.user.empty() ? fmt::format("uid {}", h.uid) : fmt::format("{} (uid {})", h.user, h.uid);
    if (h.pid)
        return fmt::format("{} (pid {}) of user {}", h.program.empty() ? std::string("a program") : h.program,
                           *h.pid, who);
    return "user " + who;
}

}  // namespace mrm::shell::peer
