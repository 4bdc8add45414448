// The companion's side of the companion socket: connects to murmel (starting it once in the
// background when nobody serves the socket), refuses a server that is not the murmel installed
// beside us, replays the session's present state after every connection, forwards the session's
// messages, answers pings and hands murmel's inject and key requests and its aside notices to the
// session.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <mrm/types/pipe/codec.hpp>
#include <mrm/types/pipe/messages.hpp>

#include "mrm/cli/kiro.hpp"
#include "mrm/cli/session.hpp"

namespace mrm::cli::pipe_client {

namespace pipe = ::mrm::types::pipe;

// The present state of the session, sent first on every new connection.
struct ReplayState {
    std::mutex mu;
    std::optional<pipe::MrmToApp> hello;
    std::vector<pipe::MrmToApp> queued;
};

// Where murmel's requests go; false once the session no longer listens.
using RequestSink = std::function<bool(pipe::AppToMrm)>;
// What the session hears of the line: each connection that ends while the client runs on, and each
// new refusal of the server (the text logged once while it lasts).
struct LineWatch {
    std::function<void()> lost;
    std::function<void(std::string)> refused;
};

// The socket under our private runtime folder: companion-v1.sock or hook-v1.sock.
std::expected<std::filesystem::path, std::string> companion_socket(const EnvLookup& env);
std::expected<std::filesystem::path, std::string> hook_socket(const EnvLookup& env);
// murmel beside our own executable; "no executable directory" when that cannot be had.
std::expected<std::filesystem::path, std::string> expected_app_path();

// Writes all bytes to a socket; a gone peer is an error (EPIPE), not a signal.
std::error_code send_all(int fd, std::string_view bytes);

// Encodes and writes one whole line (retrying partial writes). Refusals of the encoder write nothing:
// "message too large ({} bytes > 1048576)" or "invalid message: …".
template <class M>
std::expected<void, std::string> write_message(int fd, const M& message);

// Whether a connect error means nobody serves the socket, or that it is momentarily full.
bool is_not_found(const std::error_code& ec) noexcept;
bool is_busy(const std::error_code& ec) noexcept;

// A random whole number of milliseconds below `bound` (0 for a bound under 1 ms).
std::chrono::milliseconds jitter(std::chrono::milliseconds bound);

// Starts murmel with `--background`, detached: its own session, standard streams on /dev/null,
// none of our descriptors. Failures are ignored.
void start_app(const std::filesystem::path& path);

// How a start of murmel went in its first moments.
struct AppStart {
    enum class Kind { Serving, Running, Failed } kind = Kind::Failed;
    std::string why;  // Failed: what the user reads ("… was not found", "it exited at once: …")
    int pid = -1;     // Running: murmel's process, still starting
};
// Starts murmel as start_app does, but with "--watched-start" and its standard error in an unnamed
// file beside the socket (murmel leaves it for /dev/null once set up), and watches it for up to
// `moments`: Serving once the socket answers (or murmel handed
// the start to one already running and ended well), Failed when it is missing, cannot be
// started or exits at once (its first error line said), else Running.
AppStart start_app_watched(const std::filesystem::path& path, const std::filesystem::path& socket,
                           std::chrono::milliseconds moments);

class PipeClient {
  public:
    // Starts the thread `mrm-pipe`; the error is the thread's.
    static std::expected<std::unique_ptr<PipeClient>, std::string> spawn(PipeClientConfig config,
                                                                         std::shared_ptr<ReplayState> replay,
                                                                         RequestSink requests,
                                                                         LineWatch line = {});
    ~PipeClient();

    // Never blocks; dropped while not connected.
    void send(pipe::MrmToApp message) { out_->push(std::move(message)); }
    // Closes the outbound queue and waits up to `timeout` for the thread; after that it is left to
    // end by itself.
    void stop(std::chrono::milliseconds timeout);

  private:
    PipeClient() = default;
    std::shared_ptr<Queue<pipe::MrmToApp>> out_;
    std::shared_ptr<std::atomic<bool>> done_;
    std::thread thread_;
};

}  // namespace mrm::cli::pipe_client
