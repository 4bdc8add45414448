#pragma once
// The test process's own TCP sockets on a port, with whether each is close-on-exec: what a program
// started now would inherit.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace mrm::net::testing {

struct OpenSocket {
    int fd;
    bool close_on_exec;
};

enum class PortSide { Local, Peer };

inline std::vector<OpenSocket> sockets_on_port(std::uint16_t port, PortSide side) {
    std::vector<OpenSocket> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(e.path().filename().c_str());
        sockaddr_in a{};
        socklen_t n = sizeof a;
        const int r = side == PortSide::Local ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n)
                                              : ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &n);
        if (r != 0 || a.sin_family != AF_INET || ntohs(a.sin_port) != port) continue;
        const int flags = ::fcntl(fd, F_GETFD);
        out.push_back({fd, flags >= 0 && (flags & FD_CLOEXEC) != 0});
    }
    return out;
}

}  // namespace mrm::net::testing
