/*
 * Plays one end of a line-based socket connection for tests. Sends go out as encoded lines;
 * incoming bytes pass from read_line through a line splitter to request_of, which decodes them and
 * files aside notices separately. next and sync share a backlog: sync parks there the requests
 * that arrive ahead of the pong, and next hands them out before it reads the socket. Once the
 * stream has ended, `ended_` stays set and no later read waits on the socket.
 */
#include "kiro_companion/scripted_companion.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <mrm/platform/ipc/local_socket.hpp>

namespace mrm::agents::testing {

namespace pipe = types::pipe;
using Clock = std::chrono::steady_clock;

std::optional<ScriptedCompanion> ScriptedCompanion::connect(const std::filesystem::path& socket) {
    // A thousand tries 10 ms apart: about ten seconds before giving up.
    for (int i = 0; i < 1000; ++i) {
        if (auto fd = platform::ipc::connect_socket(socket)) return ScriptedCompanion(std::move(*fd));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

void ScriptedCompanion::stop_reading() {
    (void)::shutdown(fd_.get(), SHUT_RD);
}

bool ScriptedCompanion::send(const pipe::MrmToApp& m) {
    auto line = pipe::encode_line(m);
    return line && send_raw(*line);
}

bool ScriptedCompanion::send_raw(std::string_view bytes) {
    while (!bytes.empty()) {
        // The socket may take only part of the bytes, so the loop sends the rest. MSG_NOSIGNAL
        // turns a closed peer into a false result instead of a SIGPIPE that would end the test.
        const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool ScriptedCompanion::read_line(Clock::time_point deadline, std::optional<std::string>& line) {
    for (;;) {
        // Lines already buffered come first, even past the deadline, since one read can bring
        // several.
        if (auto next = lines_.next_line()) {
            if (!*next) {
                ended_ = true;
                line.reset();
                return true;
            }
            line = std::move(**next);
            return true;
        }
        if (ended_ || !fd_) {
            line.reset();
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_.get(), POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        // A poll time-out goes round again, so the deadline check above gives the verdict.
        if (r <= 0) continue;
        char buf[65536];
        const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended_ = true;
            line = lines_.finish();
            return true;
        }
        lines_.push(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

std::optional<pipe::AppToMrm> ScriptedCompanion::request_of(std::string line) {
    auto m = pipe::decode_line<pipe::AppToMrm>(pipe::End::Companion, std::move(line));
    if (!m || !*m) return std::nullopt;
    if (auto const* aside = std::get_if<pipe::app_to_mrm::Aside>(&**m)) {
        asides_.push_back(aside->on);
        return std::nullopt;
    }
    return std::move(**m);
}

std::optional<pipe::AppToMrm> ScriptedCompanion::next(std::chrono::milliseconds limit) {
    if (!backlog_.empty()) {
        auto m = std::move(backlog_.front());
        backlog_.pop_front();
        return m;
    }
    const auto deadline = Clock::now() + limit;
    for (;;) {
        std::optional<std::string> line;
        // The deadline is fixed once, so skipped lines such as aside notices do not extend the
        // limit.
        if (!read_line(deadline, line) || !line) return std::nullopt;
        if (auto m = request_of(std::move(*line))) return m;
    }
}

bool ScriptedCompanion::sync(std::chrono::milliseconds limit) {
    if (!send(pipe::mrm_to_app::Ping{})) return false;
    const auto deadline = Clock::now() + limit;
    // The older backlog goes first and new requests are added behind it. It is put back on failure
    // too, so nothing is lost and next keeps the order of arrival.
    std::deque<pipe::AppToMrm> kept = std::move(backlog_);
    backlog_.clear();
    for (;;) {
        std::optional<std::string> line;
        if (!read_line(deadline, line) || !line) {
            backlog_ = std::move(kept);
            return false;
        }
        auto m = request_of(std::move(*line));
        if (!m) continue;
        if (std::holds_alternative<pipe::app_to_mrm::Pong>(*m)) {
            backlog_ = std::move(kept);
            return true;
        }
        kept.push_back(std::move(*m));
    }
}

bool ScriptedCompanion::wait_for_end(std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // Lines that arrive during the wait are dropped undecoded: next cannot return them and
        // asides() does not show them.
        std::optional<std::string> line;
        if (!read_line(deadline, line)) return false;
        if (!line) return true;
    }
}

}  // namespace mrm::agents::testing
