/*
 * Keeps a connection to murmel's companion socket alive from a background thread and can start
 * murmel when nothing listens there. PipeClient::spawn starts run_loop, which connects, verifies
 * the server, sends the replay state and then lets connected exchange messages until the line is
 * lost or the client is stopped. Outgoing messages reach that thread through a shared queue, and
 * incoming requests are handed to the sink on the same thread. Closing the queue is the stop
 * signal. The socket paths, send_all and the error tests also serve the hook.
 */
#include "pipe_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include <mrm/platform/ipc/local_socket.hpp>
#include <mrm/platform/process.hpp>

#include "log.hpp"
#include "text.hpp"

extern char** environ;

namespace mrm::cli::pipe_client {
namespace fs = std::filesystem;
namespace ipc = ::mrm::platform::ipc;

// Asking for the path has an effect: private_runtime_dir creates the runtime folder when it is
// missing and fails when the folder is not private.
std::expected<fs::path, std::string> companion_socket(const EnvLookup& env) {
    auto dir = private_runtime_dir(env);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "companion-v1.sock";
}

std::expected<fs::path, std::string> hook_socket(const EnvLookup& env) {
    auto dir = private_runtime_dir(env);
    if (!dir) return std::unexpected(dir.error());
    return *dir / "hook-v1.sock";
}

std::expected<fs::path, std::string> expected_app_path() {
    auto self = ::mrm::platform::current_exe();
    if (!self || !self->has_parent_path()) return std::unexpected(std::string("no executable directory"));
    return self->parent_path() / "murmel";
}

std::error_code send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A peer that went away is an error to handle, never a SIGPIPE that ends the companion.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {errno, std::system_category()};
        // send may take only part of the bytes; the loop goes on with the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

template <class M>
std::expected<void, std::string> write_message(int fd, const M& message) {
    auto line = pipe::encode_line(message);
    if (!line) return std::unexpected(line.error().text());
    if (auto ec = send_all(fd, *line)) return std::unexpected(ec.message());
    return {};
}
// The template's body is visible only in this file, so each message type that others send needs an
// instantiation here, or linking fails.
template std::expected<void, std::string> write_message(int, const pipe::MrmToApp&);
template std::expected<void, std::string> write_message(int, const pipe::HookToApp&);

// A socket file left behind by a server that has ended gives ECONNREFUSED, which means the same to
// callers as a missing file: nobody is there. The category is compared too, because equal numbers
// in another category mean other errors.
bool is_not_found(const std::error_code& ec) noexcept {
    return ec.category() == std::system_category() &&
           (ec.value() == ENOENT || ec.value() == ECONNREFUSED || ec.value() == ENOTDIR);
}

// connect on a Unix socket reports EAGAIN when the listener's backlog is full, so a server exists
// and another try soon is worthwhile.
bool is_busy(const std::error_code& ec) noexcept {
    return ec.category() == std::system_category() && ec.value() == EAGAIN;
}

std::chrono::milliseconds jitter(std::chrono::milliseconds bound) {
    // Also keeps the modulo below from dividing by zero. A bound of 250 ms gives 0 to 249 ms,
    // never the bound itself.
    if (bound.count() < 1) return std::chrono::milliseconds(0);
    thread_local std::mt19937_64 rng{std::random_device{}()};
    return std::chrono::milliseconds(rng() % static_cast<std::uint64_t>(bound.count()));
}

namespace {

// Spawns murmel detached (its error stream on `err_fd` when given, else /dev/null); the pid, or
// posix_spawn's error number.
std::expected<pid_t, int> spawn_app(const fs::path& path, int err_fd) {
    posix_spawn_file_actions_t actions;
    if (const int e = ::posix_spawn_file_actions_init(&actions); e != 0) return std::unexpected(e);
    // File actions run in the order they are added. err_fd has to be copied to descriptor 2 before
    // closefrom shuts everything from 3 up, err_fd included.
    for (int fd = 0; fd < 3; ++fd) {
        if (fd == 2 && err_fd >= 0)
            ::posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        else
            ::posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    }
    ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    ::posix_spawnattr_init(&attr);
    // The child would otherwise inherit the signals blocked in the calling thread. Its own session
    // also detaches it from our terminal.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr, &none);
    ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    const std::string prog = path.string();
    std::string flag = "--background";
    // A watched start: murmel moves its error output to /dev/null once it is set up, so the file we
    // gave it stays as small as its start's lines.
    std::string watched = "--watched-start";
    // argv ends at its first null, so without an error file the third slot ends the list and the
    // watched flag is not passed.
    char* argv[] = {const_cast<char*>(prog.c_str()), flag.data(), err_fd >= 0 ? watched.data() : nullptr,
                    nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, prog.c_str(), &actions, &attr, argv, environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(rc);
    return pid;
}

// murmel stays in the background after we are gone; until then nobody must see a zombie.
void reap_later(pid_t pid) {
    // When no thread can be made, the child merely stays a zombie until we exit, so the failure is
    // swallowed.
    try {
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (const std::system_error&) {
    }
}

// The first non-blank line of what murmel wrote to its error stream (at most 4 KiB read).
std::string first_error_line(int fd) {
    std::string buf(4096, '\0');
    ssize_t n = -1;
    // The child's error stream shares its file offset with this descriptor, so a plain read would
    // begin after what the child wrote. pread from 0 reads from the beginning.
    while ((n = ::pread(fd, buf.data(), buf.size(), 0)) < 0 && errno == EINTR) {
    }
    buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    std::string_view rest = buf;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        // Without a line end nl is npos, and substr then takes all that is left.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        // The cut at 300 counts bytes and may fall inside a character, which is why the piece goes
        // through utf8_lossy.
        if (!line.empty()) return utf8_lossy(line.substr(0, 300));
    }
    return {};
}

}  // namespace

void start_app(const fs::path& path) {
    // A failed spawn is dropped silently; run_loop simply goes on trying to connect.
    if (auto pid = spawn_app(path, -1)) reap_later(*pid);
}

// Looks every 20 ms for one of three ends: the child exits, the socket accepts a connection, or
// `moments` runs out with the child still running. The deadline is tested last in a round, so even
// a wait of zero makes one full check.
AppStart start_app_watched(const fs::path& path, const fs::path& socket, std::chrono::milliseconds moments) {
    using K = AppStart::Kind;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec))
        return {K::Failed, fmt::format("{} was not found", path.string()), -1};
    // Unnamed, so nothing is left behind; without one the error line is lost, not the start.
    const int err = ::open(socket.parent_path().c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    auto pid = spawn_app(path, err);
    if (!pid) {
        if (err >= 0) ::close(err);
        return {K::Failed, std::strerror(pid.error()), -1};
    }
    const auto until = std::chrono::steady_clock::now() + moments;
    AppStart out{K::Running, {}, *pid};
    bool exited = false;
    for (;;) {
        int status = 0;
        pid_t r = -1;
        // With WNOHANG the result is 0 while the child runs, so only its own pid means that it has
        // ended.
        while ((r = ::waitpid(*pid, &status, WNOHANG)) < 0 && errno == EINTR) {
        }
        if (r == *pid) {
            exited = true;
            // Ending well means another murmel took the start; anything else is a failed start.
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                out = {K::Serving, {}, -1};
            } else {
                // Without an error line the status itself is the explanation, such as "status 1"
                // or "signal 11".
                std::string line = err >= 0 ? first_error_line(err) : std::string();
                if (line.empty())
                    line = WIFEXITED(status) ? fmt::format("status {}", WEXITSTATUS(status))
                                             : fmt::format("signal {}", WTERMSIG(status));
                out = {K::Failed, "it exited at once: " + line, -1};
            }
            break;
        }
        // The connection is only a probe and is closed again at the end of this block.
        if (auto fd = ipc::connect_socket(socket)) {
            out.kind = K::Serving;
            break;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (err >= 0) ::close(err);
    // A child that was already waited for must not be waited for again; its pid may belong to
    // another process by then.
    if (!exited) reap_later(*pid);
    if (out.kind != K::Running) out.pid = -1;
    return out;
}

namespace {

using Clock = std::chrono::steady_clock;

// Lost makes run_loop connect again; Stopped ends it.
enum class Step { Continue, Lost, Stopped };

// Every message that is already queued, in order; none left once the queue is closed.
Step write_pending(int fd, Queue<pipe::MrmToApp>& out, std::optional<pipe::MrmToApp> first) {
    while (first) {
        if (!write_message(fd, *first)) return Step::Lost;
        // A wait of zero takes only what is already there. A message whose write failed is not put
        // back, so after a reconnect only what the replay state holds is sent again.
        first = out.pop_for(std::chrono::milliseconds(0));
    }
    return out.finished() ? Step::Stopped : Step::Continue;
}

// One thread serves both directions by turns: it waits up to 10 ms for something to send, then
// looks at the socket without waiting. An incoming message is therefore noticed after about 10 ms
// on an idle line, and all use of the socket stays on this thread.
Step connected(int fd, Queue<pipe::MrmToApp>& out, const RequestSink& requests) {
    pipe::LineSplitter lines(pipe::End::Companion);
    std::string buf(65536, '\0');
    for (;;) {
        auto next = out.pop_for(std::chrono::milliseconds(10));
        if (next) {
            if (auto s = write_pending(fd, out, std::move(next)); s != Step::Continue) return s;
        } else if (out.finished()) {
            return Step::Stopped;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 0);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return Step::Lost;
        }
        if (ready == 0) continue;
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return Step::Lost;
        lines.push(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        bool lost = false;
        while (auto line = lines.next_line()) {
            if (!*line) return Step::Lost;  // a line past the limit: the stream cannot be trusted
            auto decoded = pipe::decode_line<pipe::AppToMrm>(pipe::End::Companion, std::move(**line));
            // A line that does not decode to a known message is skipped and the connection goes
            // on.
            if (!decoded || !*decoded) continue;
            pipe::AppToMrm& msg = **decoded;
            if (std::holds_alternative<pipe::app_to_mrm::Ping>(msg)) {
                // A failed Pong does not end the loop at once: requests already received in the
                // same read still reach the sink, and only then is the line given up.
                if (!lost && !write_message(fd, pipe::MrmToApp(pipe::mrm_to_app::Pong{}))) lost = true;
            } else if (!std::holds_alternative<pipe::app_to_mrm::Pong>(msg)) {
                (void)requests(std::move(msg));
            }
        }
        if (lost) return Step::Lost;
    }
}

// Waits out a pause while dropping what the session sends; false when the client was stopped.
bool wait_dropping(Queue<pipe::MrmToApp>& out, Clock::time_point until) {
    for (;;) {
        const auto now = Clock::now();
        if (now >= until) return true;
        // Rounding down turns a rest of 0.4 ms into 0, which would make the loop spin; the minimum
        // of 1 ms below prevents that. A message that arrives ends pop_for early, so the remaining
        // time is worked out anew in each round.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        (void)out.pop_for(std::max(left, std::chrono::milliseconds(1)));
        if (out.finished()) return false;
    }
}

// Each round connects, verifies, replays and exchanges, in that order, so nothing is sent to a
// server that has not passed the check. Only a closed queue ends the loop; failures lead to
// another round.
void run_loop(const PipeClientConfig& config, ReplayState& replay, Queue<pipe::MrmToApp>& out,
              const RequestSink& requests, const LineWatch& line) {
    bool app_started = false;
    // A foreign server keeps its socket for as long as it runs, and we look every second: each
    // refusal is logged once, until a server is taken or the refusal changes.
    std::string refused;
    for (;;) {
        auto fd = ipc::connect_socket(config.socket);
        if (!fd && is_busy(fd.error())) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        bool ok = false;
        if (!fd) {
            if (is_not_found(fd.error()) && config.app_to_start && !app_started) {
                // Set before the attempt and never reset: one client starts murmel at most once,
                // even if the start fails or murmel ends later.
                app_started = true;
                start_app(*config.app_to_start);
            }
        } else if (auto checked = ipc::verify_server(fd->get(), config.expected_server); !checked) {
            if (checked.error() != refused) {
                refused = checked.error();
                log::line("mrm: refusing pipe server: " + refused + " (said once while it lasts)");
                if (line.refused) line.refused(refused);
            }
        } else {
            ok = true;
            // Once a server has been accepted, the same refusal is news again and will be logged
            // again.
            refused.clear();
        }
        if (!ok) {
            // Assigning an error closes a refused connection now rather than after the pause.
            fd = std::unexpected(std::error_code());
            if (!wait_dropping(out, Clock::now() + config.retry_delay + jitter(config.retry_jitter))) return;
            continue;
        }

        std::optional<pipe::MrmToApp> hello;
        std::vector<pipe::MrmToApp> queued;
        {
            // The state is copied so that the lock is not held during socket writes, which may
            // block.
            std::lock_guard lock(replay.mu);
            hello = replay.hello;
            queued = replay.queued;
        }
        Step step = Step::Continue;
        // The hello goes first, then the queued messages in order, then what waits in the live
        // queue. After the first failed write the rest are skipped.
        if (hello && !write_message(fd->get(), *hello)) step = Step::Lost;
        for (const auto& m : queued)
            if (step == Step::Continue && !write_message(fd->get(), m)) step = Step::Lost;
        if (step == Step::Continue) step = connected(fd->get(), out, requests);
        fd->reset();
        if (step == Step::Stopped) return;
        if (line.lost) line.lost();
        // Unlike the pause after a failed connect, this one leaves the queue alone, so messages
        // pushed meanwhile can go out on the next connection.
        std::this_thread::sleep_for(config.retry_delay + jitter(config.retry_jitter));
    }
}

}  // namespace

std::expected<std::unique_ptr<PipeClient>, std::string> PipeClient::spawn(PipeClientConfig config,
                                                                          std::shared_ptr<ReplayState> replay,
                                                                          RequestSink requests,
                                                                          LineWatch line) {
    std::unique_ptr<PipeClient> c(new PipeClient);
    // The queue and the done flag are shared with the thread because stop may detach it, and it
    // then outlives this object.
    c->out_ = std::make_shared<Queue<pipe::MrmToApp>>();
    c->done_ = std::make_shared<std::atomic<bool>>(false);
    try {
        c->thread_ = std::thread([config = std::move(config), replay = std::move(replay),
                                  requests = std::move(requests), line = std::move(line), out = c->out_,
                                  done = c->done_] {
            ::pthread_setname_np(::pthread_self(), "mrm-pipe");
            run_loop(config, *replay, *out, requests, line);
            // This is the thread's last step, so a stop that sees the flag can join with next to
            // no wait.
            done->store(true);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(std::string(e.what()));
    }
    return c;
}

// std::thread has no join with a time limit, so the done flag is polled every 5 ms until the
// timeout. Closing the queue comes first, as the loop has no other reason to end. A second call
// finds no joinable thread and returns.
void PipeClient::stop(std::chrono::milliseconds timeout) {
    out_->close();
    if (!thread_.joinable()) return;
    const auto until = Clock::now() + timeout;
    while (!done_->load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done_->load())
        thread_.join();
    else
        thread_.detach();  // it ends by itself, or with the process
}

PipeClient::~PipeClient() {
    // After an explicit stop the thread is joined or detached and nothing is left to do.
    // Destroying a thread that is still joinable would terminate the process.
    if (thread_.joinable()) stop(std::chrono::milliseconds(500));
}

}  // namespace mrm::cli::pipe_client
