#pragma once
// Sockets that programs started by murmel do not inherit. Asio opens and accepts its sockets without
// close-on-exec, so a process started meanwhile (the web view's own processes are) would hold a
// copy: a connection murmel closed would stay open to its peer, a listener would stay bound.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/system/error_code.hpp>

namespace mrm::net {

/// Opens `s` for `protocol` with close-on-exec set from the first moment.
template <class Socket, class Protocol>
boost::system::error_code open_uninherited(Socket& s, const Protocol& protocol) {
    boost::system::error_code ec;
    const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
    if (fd < 0) return {errno, boost::system::system_category()};
    s.assign(protocol, fd, ec);
    if (ec) ::close(fd);
    return ec;
}

/// Marks a socket asio accepted (accept() gives none of the listener's flags) close-on-exec.
inline boost::system::error_code keep_uninherited(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0)
        return {errno, boost::system::system_category()};
    return {};
}

}  // namespace mrm::net
