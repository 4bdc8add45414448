/*
 * Names the local sockets and checks who is at the other end of a connection. The check takes the
 * peer's pid and user from a credential reader, asks for the executable behind that pid, and
 * compares it with a list of allowed paths. A server can run it on its clients, and a client runs
 * the same check on the server with a list of one. The credential reader and the process lookup
 * are passed in, so a caller can substitute them.
 */
#include "mrm/platform/ipc/local_socket.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "file_util.hpp"

namespace mrm::platform::ipc {

namespace fs = std::filesystem;

fs::path companion_socket(const DataRoots& roots) {
    return paths::runtime_dir(roots) / "companion-v1.sock";
}
fs::path hook_socket(const DataRoots& roots) {
    return paths::runtime_dir(roots) / "hook-v1.sock";
}

std::vector<fs::path> allowed_companions(const DataRoots& roots, const fs::path& self_exe) {
    std::vector<fs::path> out;
    if (auto dir = paths::product_dir(roots)) out.push_back(*dir / "mrm");
    if (!self_exe.empty()) {
        fs::path beside = self_exe.parent_path() / "mrm";
        // When the running program sits in the product folder both paths are equal, and one entry
        // is enough.
        if (out.empty() || out.front() != beside) out.push_back(beside);
    }
    return out;
}

std::expected<PeerCred, std::error_code> peer_cred(int fd) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(detail::last_error());
    // The kernel reports pid 0 for a peer in a pid namespace we cannot see; no executable could be
    // looked up for it.
    if (cred.pid <= 0) return std::unexpected(std::make_error_code(std::errc::no_such_process));
    return PeerCred{static_cast<std::uint32_t>(cred.pid), static_cast<std::uint32_t>(cred.uid)};
}

bool same_executable(const fs::path& image, const fs::path& allowed) {
    std::error_code ec;
    // Only the allowed side is resolved through links here, so image must already be a resolved
    // path; an allowed file that does not exist matches nothing.
    fs::path canon = fs::canonical(allowed, ec);
    return !ec && canon.native() == image.native();
}

std::string PeerRejection::debug() const {
    auto quoted = [](const std::string& s) {
        std::string out = "\"";
        // A quote or backslash inside the text gets a backslash before it, so the closing quote
        // stays unambiguous.
        for (char c : s) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    };
    switch (kind) {
        case Kind::NoPid:
            return "NoPid(" + quoted(text) + ")";
        case Kind::NoImage:
            return "NoImage(" + std::to_string(pid) + ", " + quoted(text) + ")";
        case Kind::OtherUser:
            return "OtherUser(" + std::to_string(pid) + ", " + std::to_string(uid) + ")";
        case Kind::NotAllowed:
            return "NotAllowed(" + std::to_string(pid) + ", " + quoted(image.string()) + ")";
    }
    return {};
}

std::expected<CheckedPeer, PeerRejection> check_peer(int fd, const std::vector<fs::path>& allowed,
                                                     const CredReader& creds, const ProcFs& proc) {
    auto cred = creds(fd);
    if (!cred)
        return std::unexpected(PeerRejection{PeerRejection::Kind::NoPid, 0, 0, {}, cred.error().message()});
    // The user is compared before the executable is looked up, so another user's process is
    // rejected as OtherUser even when its image could not be read.
    if (cred->uid != ::geteuid())
        return std::unexpected(PeerRejection{PeerRejection::Kind::OtherUser, cred->pid, cred->uid, {}, {}});
    auto image = proc.exe(cred->pid);
    if (!image)
        return std::unexpected(
            PeerRejection{PeerRejection::Kind::NoImage, cred->pid, cred->uid, {}, image.error().message()});
    for (const auto& a : allowed)
        if (same_executable(*image, a)) return CheckedPeer{cred->pid, *image};
    return std::unexpected(PeerRejection{PeerRejection::Kind::NotAllowed, cred->pid, cred->uid, *image, {}});
}

std::expected<UniqueFd, std::error_code> connect_socket(const fs::path& path) {
    struct sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    const std::string& p = path.native();
    // The terminating zero is copied too, hence >= and not >.
    if (p.size() >= sizeof addr.sun_path)
        return std::unexpected(std::make_error_code(std::errc::filename_too_long));
    std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::unexpected(detail::last_error());
    int rc;
    do rc = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    while (rc != 0 && errno == EINTR);
    // A socket file whose listener has gone gives ECONNREFUSED here, an absent one ENOENT.
    if (rc != 0) return std::unexpected(detail::last_error());
    return fd;
}

std::expected<void, std::string> verify_server(int fd, const fs::path& expected, const CredReader& creds,
                                               const ProcFs& proc) {
    auto peer = check_peer(fd, {expected}, creds, proc);
    if (peer) return {};
    const auto& why = peer.error();
    if (why.kind == PeerRejection::Kind::NotAllowed)
        return std::unexpected("pipe server is " + why.image.string() + " (expected " + expected.string() +
                               ")");
    if (why.kind == PeerRejection::Kind::OtherUser)
        return std::unexpected("pipe server runs as user " + std::to_string(why.uid) + ", not as us");
    // NoPid and NoImage are left here; both carry the system's message in text.
    return std::unexpected("pipe server cannot be checked: " + why.text);
}

}  // namespace mrm::platform::ipc
