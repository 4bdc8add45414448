// Who is on the other end of a loopback TCP connection, and who holds a listening port. TCP on
// 127.0.0.1 is open to every account on the machine, so the server counts its connections by the
// account that opened them; the kernel keeps each socket's owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

namespace mrm::shell::peer {

// The account (uid) that owns the socket at the other end of a connection we accepted: asked of
// the kernel's socket table by the exact address pair (netlink sock_diag), else read from
// /proc/net/tcp. None when neither knows it (the peer has closed already).
std::optional<std::uint32_t> owner_of_peer(boost::asio::ip::tcp::endpoint const& ours,
                                           boost::asio::ip::tcp::endpoint const& theirs);

// One socket of /proc/net/tcp or tcp6: its owner and its inode.
struct TableEntry {
    std::uint32_t uid = 0;
    std::uint64_t inode = 0;
};
// The socket whose local port is `local_port` (and, when given, whose remote port is
// `remote_port`) in the TCP state `state` (0x0A listening, 0x01 established), read from the whole
// text of such a table; none when no line matches.
std::optional<TableEntry> find_in_table(std::string_view table, std::uint16_t local_port,
                                        std::optional<std::uint16_t> remote_port, unsigned state);

// What holds a TCP port on the loopback address: the account, and for a process we may look
// into, its pid and program name.
struct Holder {
    std::uint32_t uid = 0;
    std::string user;                 // the account's name, or empty
    std::optional<std::int32_t> pid;  // when its descriptors are readable to us
    std::string program;              // its command name, with the pid
};
std::optional<Holder> listener_on(std::uint16_t port);

// "user alice (uid 1001)", "murmel (pid 4242) of user bob (uid 1000)".
std::string describe(Holder const& h);

}  // namespace mrm::shell::peer
