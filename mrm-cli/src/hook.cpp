/*
 * Carries one stop event from the payload on standard input to a decision on standard output.
 * run_checked opens the log, reads and parses the payload, connects to the socket, verifies the
 * server, sends one Stop line and waits for the reply. The two reads that could block for ever run
 * on detached threads that hand over their result through a shared promise, which lets the main
 * path give up after a limit. Early exits go through release, which logs the reason, and run turns
 * an exception into the same exit code 0.
 */
#include "hook.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include <mrm/platform/fd.hpp>
#include <mrm/platform/ipc/local_socket.hpp>
#include <mrm/platform/process.hpp>
#include <mrm/types/pipe/codec.hpp>

#include "log.hpp"
#include "pipe_client.hpp"
#include "text.hpp"

namespace mrm::cli::hook {
namespace fs = std::filesystem;
namespace pipe = ::mrm::types::pipe;
namespace ipc = ::mrm::platform::ipc;
using Clock = std::chrono::steady_clock;
using ::mrm::platform::UniqueFd;

std::optional<HookInput> read_input(std::string_view text) {
    constexpr std::string_view kBom = "\xEF\xBB\xBF";
    while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
    const std::string trimmed = trim_white_space(text);
    auto in = ::mrm::json::from_str<HookInput>(trimmed);
    if (!in) return std::nullopt;
    return std::move(*in);
}

std::string decision_json(std::string_view text) {
    std::string out;
    ::mrm::json::Writer w(out, ::mrm::json::Layout::Compact);
    w.begin_object();
    w.key("decision");
    w.string("block");
    w.key("reason");
    w.string(text);
    w.end_object();
    return out;
}

std::optional<std::string> answer_text(const std::optional<pipe::AppToHook>& answer) {
    if (!answer) return std::nullopt;
    const auto* inject = std::get_if<pipe::app_to_hook::Inject>(&*answer);
    // Only the test trims; the text goes into the decision with its white space as received.
    if (!inject || trim_white_space(inject->text).empty()) return std::nullopt;
    return decision_json(inject->text);
}

// A read may end in the middle of a line, so the splitter lives across reads and holds the rest
// until its line end comes. Lines that do not decode to a message are passed over, while an error
// from the splitter ends the reading without an answer.
std::optional<pipe::AppToHook> read_reply(int fd) {
    pipe::LineSplitter lines(pipe::End::Companion);
    std::string buf(8192, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        // End of stream and a failed read are alike here: no answer, which the caller treats as a
        // release.
        if (n <= 0) return std::nullopt;
        lines.push(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        while (auto line = lines.next_line()) {
            if (!*line) return std::nullopt;
            auto decoded = pipe::decode_line<pipe::AppToHook>(pipe::End::Companion, std::move(**line));
            if (decoded && *decoded) return std::move(**decoded);
        }
    }
}

namespace {

// A value from a side thread, waited for with a limit; the thread may outlive the wait.
template <class T>
using Slot = std::shared_ptr<std::promise<T>>;

// Standard input to its end, or none past `limit` bytes: an endless stream (a hook wired to the wrong
// program) must not fill the memory while the wait for it runs.
std::optional<std::string> read_all(int fd, std::size_t limit) {
    std::string text, buf(65536, '\0');
    for (;;) {
        const ssize_t n = ::read(fd, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Tested before the append, so the text never exceeds the limit; exactly `limit` bytes
        // still pass.
        if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
        text.append(buf.data(), static_cast<std::size_t>(n));
    }
    // Text that is not UTF-8 becomes an empty payload, which then fails to parse. That keeps it
    // apart from none, which stands for a payload over the limit and is logged as such.
    return pipe::is_valid_utf8(text) ? text : std::string();
}

// A process of ours that runs `expected`.
bool app_running_in_proc(const fs::path& expected) {
    std::error_code ec;
    // The running programs are compared by resolved path, so a link in the expected path has to be
    // resolved first or nothing would match. A path that does not exist counts as not running.
    const fs::path want = fs::canonical(expected, ec);
    if (ec) return false;
    const ::mrm::platform::ProcFs proc;
    for (const auto& p : proc.snapshot()) {
        auto exe = proc.exe(p.pid);
        if (exe && *exe == want) return true;
    }
    return false;
}

std::expected<UniqueFd, std::string> open_socket(const fs::path& path, const HookEnv& io,
                                                 const std::function<bool()>& app_running) {
    // Both waits are measured from this one moment. With the defaults, a socket that is busy for 2
    // s and then vanishes is waited for another 4 s, not 6.
    const auto start = Clock::now();
    std::optional<bool> running;
    for (;;) {
        auto fd = ipc::connect_socket(path);
        if (fd) return std::move(*fd);
        if (pipe_client::is_busy(fd.error()) && Clock::now() < start + io.busy_wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (pipe_client::is_not_found(fd.error())) {
            // The socket is gone under a running murmel, which makes it again shortly.
            if (!running) running = app_running();
            // The process scan runs once, at the first missing socket, and its result is kept for
            // the later rounds.
            if (*running && Clock::now() < start + io.absent_wait) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            return std::unexpected(std::string("murmel is not running"));
        }
        // A socket still busy when its wait has run out ends here too, with the connect error as
        // the reason.
        return std::unexpected("pipe open: " + fd.error().message());
    }
}

std::int64_t since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int release(std::string_view reason) {
    log::line(fmt::format("hook: {} (released)", reason));
    log::close();
    return 0;
}

int run_checked(const HookEnv& io) {
    fs::path log_path;
    if (io.log_file) {
        log_path = *io.log_file;
    } else if (auto dir = private_runtime_dir(io.env)) {
        log_path = *dir / "hook.log";
    }
    if (!log_path.empty()) {
        std::error_code ec;
        // On failure file_size returns the largest possible value, which would pass the size test;
        // the check of ec keeps a missing log from being taken for an oversized one. The file is
        // removed before the open, so the new log starts empty.
        if (fs::file_size(log_path, ec) > kMaxLogBytes && !ec) fs::remove(log_path, ec);
        log::open(log_path);
    }
    const auto start = Clock::now();
    // Checked after the log is open so that the reason is recorded. The variable only has to be
    // set; its value is not looked at.
    if (io.env("MRM_HOOK_DISABLE")) return release("disabled by MRM_HOOK_DISABLE");

    // The thread holds its own share of the promise, so it can still set the value after this
    // function has given up and returned.
    auto text_slot = std::make_shared<std::promise<std::optional<std::string>>>();
    auto text_future = text_slot->get_future();
    try {
        std::thread([slot = text_slot, fd = io.stdin_fd] {
            ::pthread_setname_np(::pthread_self(), "mrm-hook-stdin");
            slot->set_value(read_all(fd, kMaxPayloadBytes));
        }).detach();
    } catch (const std::system_error&) {
        return release("no hook payload on stdin");
    }
    if (text_future.wait_for(io.stdin_wait) != std::future_status::ready)
        return release("no hook payload on stdin");
    const auto text = text_future.get();
    if (!text) return release(fmt::format("payload on stdin exceeds {} bytes", kMaxPayloadBytes));
    auto input = read_input(*text);
    if (!input) return release("no hook payload on stdin");
    if (input->hook_event_name != "Stop") return release("ignoring trigger " + input->hook_event_name);
    log::line(fmt::format("hook: stop session={} cwd={}", input->session_id, input->cwd));

    fs::path socket;
    if (io.socket) {
        socket = *io.socket;
    } else if (auto s = pipe_client::hook_socket(io.env)) {
        socket = *s;
    } else {
        return release("pipe name: " + s.error());
    }
    std::optional<fs::path> expected = io.expected;
    if (!expected)
        if (auto e = pipe_client::expected_app_path()) expected = *e;
    auto app_running = [&] {
        // Without a known program nothing can be found running, so a missing socket fails at once
        // instead of using up absent_wait.
        if (!expected) return false;
        return io.app_running ? io.app_running(*expected) : app_running_in_proc(*expected);
    };
    auto fd = open_socket(socket, io, app_running);
    if (!fd) return release(fd.error());
    if (!expected) return release("no executable directory");
    // This must come before the Stop line is sent: the session id and the working folder go only
    // to the expected program.
    if (auto ok = ipc::verify_server(fd->get(), *expected); !ok)
        return release("refusing pipe server: " + ok.error());
    const pipe::HookToApp stop(pipe::hook_to_app::Stop{
        pipe::kProtocolVersion, static_cast<std::uint32_t>(::getpid()), input->session_id, input->cwd});
    auto line = pipe::encode_line(stop);
    if (!line) return release(line.error().text());
    if (auto ec = pipe_client::send_all(fd->get(), *line)) return release("pipe write: " + ec.message());

    auto answer_slot = std::make_shared<std::promise<std::optional<pipe::AppToHook>>>();
    auto answer_future = answer_slot->get_future();
    try {
        // The reader takes over the socket and closes it when done, even after the wait below has
        // ended. The lambda is not mutable, so the descriptor sits behind a shared_ptr to let
        // reset be called on it.
        std::thread([slot = answer_slot, sock = std::make_shared<UniqueFd>(std::move(*fd))] {
            ::pthread_setname_np(::pthread_self(), "mrm-hook-read");
            slot->set_value(read_reply(sock->get()));
            sock->reset();
        }).detach();
    } catch (const std::system_error& e) {
        return release(e.what());
    }
    if (answer_future.wait_for(io.answer_wait) != std::future_status::ready)
        return release(fmt::format("no answer within {} s", io.answer_wait.count() / 1000));
    const auto out = answer_text(answer_future.get());
    if (!out) {
        log::line(fmt::format("hook: released after {} ms", since(start)));
        log::close();
        return 0;
    }
    // Written straight to the descriptor: nothing is left in a buffer to flush.
    const bool ok = !write_all(io.stdout_fd, *out);
    log::line(
        fmt::format("hook: injected {} chars after {} ms (stdout ok: {})", out->size(), since(start), ok));
    log::close();
    return 0;
}

}  // namespace

int run(const HookEnv& io) {
    try {
        return run_checked(io);
    } catch (...) {
        // Kiro must never see the hook fail.
        log::close();
        return 0;
    }
}

}  // namespace mrm::cli::hook
