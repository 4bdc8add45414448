#pragma once
// The companion and hook sockets without the runtime: names, peer credentials and the checks both
// programs make of the other end. mrm uses these blocking calls; murmel's server (socket_server.hpp)
// is built on them.
//
// A socket lives in the runtime folder ($XDG_RUNTIME_DIR/murmel, 0700, owner checked) with mode
// 0600. Each end then checks the other: SO_PEERCRED's uid must be ours (the real guard), and the
// peer's /proc/<pid>/exe must equal, byte for byte, the canonical path of an allowed executable.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "mrm/platform/fd.hpp"
#include "mrm/platform/paths.hpp"
#include "mrm/platform/process.hpp"

namespace mrm::platform::ipc {

/// How long a new peer may stay silent: the companion's hello, the hook's stop message.
inline constexpr std::chrono::milliseconds kHelloTimeout{5000};
inline constexpr std::chrono::milliseconds kStopTimeout{3000};

/// $XDG_RUNTIME_DIR/murmel/companion-v1.sock and hook-v1.sock (protocol version 1).
std::filesystem::path companion_socket(const DataRoots& roots);
std::filesystem::path hook_socket(const DataRoots& roots);

/// The companions murmel admits, in order: mrm in the product folder (only with a home), then mrm
/// next to `self_exe` when that is another file.
std::vector<std::filesystem::path> allowed_companions(const DataRoots& roots,
                                                      const std::filesystem::path& self_exe);

struct PeerCred {
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    bool operator==(const PeerCred&) const = default;
};
/// SO_PEERCRED of a connected socket: for a server, the client; for a client, the server.
std::expected<PeerCred, std::error_code> peer_cred(int fd);
using CredReader = std::function<std::expected<PeerCred, std::error_code>(int fd)>;

/// Whether a running image (a /proc exe target) is the allowed executable: equal to its canonical
/// path byte for byte. An allowed path that does not exist matches nothing.
bool same_executable(const std::filesystem::path& image, const std::filesystem::path& allowed);

/// Why a peer was refused; only logged.
struct PeerRejection {
    enum class Kind : std::uint8_t { NoPid, NoImage, OtherUser, NotAllowed };
    Kind kind = Kind::NoPid;
    std::uint32_t pid = 0;
    std::uint32_t uid = 0;
    std::filesystem::path image;
    std::string text;  // the system's message (NoPid, NoImage)
    /// `NoPid("…")`, `NoImage(pid, "…")`, `OtherUser(pid, uid)`, `NotAllowed(pid, "/path")`
    std::string debug() const;
};

struct CheckedPeer {
    std::uint32_t pid = 0;
    std::filesystem::path image;
};
/// The checks of the other end of `fd`: our uid, then an allowed executable.
std::expected<CheckedPeer, PeerRejection> check_peer(int fd,
                                                     const std::vector<std::filesystem::path>& allowed,
                                                     const CredReader& creds = peer_cred,
                                                     const ProcFs& proc = ProcFs());

/// Connects to a socket (blocking, close-on-exec).
std::expected<UniqueFd, std::error_code> connect_socket(const std::filesystem::path& path);

/// The companion's check of the server: ours, and running `expected` (murmel next to mrm).
/// Refusal text: "pipe server is {image} (expected {expected})", or the peer's other rejection.
std::expected<void, std::string> verify_server(int fd, const std::filesystem::path& expected,
                                               const CredReader& creds = peer_cred,
                                               const ProcFs& proc = ProcFs());

}  // namespace mrm::platform::ipc
