#include "mrm/cli/session.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "text.hpp"

namespace mrm::cli {

std::expected<int, StartError> run_session(ChildSpawner& spawner, const WrapperConfig& config,
                                           Queue<console::ConsoleEvent>& events, console::StdoutWriter& out,
                                           AppLink* link) {
    auto started = spawner.spawn(
        ChildSpec{config.program, config.args, config.cwd, config.env, config.columns, config.rows});
    if (!started) return std::unexpected(started.error());
    std::unique_ptr<PtyChild> child = std::move(*started);
    log::line(fmt::format("kiro-cli started, pid {}", child->pid()));

    std::mutex watch_mu;
    screen::ApprovalWatch watch{screen::ScreenModel(config.columns, config.rows), false};
    std::atomic<bool> output_done{false};
    Queue<screen::ApprovalChange> changes;

    std::thread pty_out([&] {
        ::pthread_setname_np(::pthread_self(), "mrm-pty-out");
        console::OutputFilter filter;
        std::string buf(65536, '\0');
        for (;;) {
            const ssize_t n = ::read(child->output_fd(), buf.data(), buf.size());
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // EIO: the terminal's other side has closed
            const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
            (void)out.write(filter.filter(chunk));
            std::optional<screen::ApprovalChange> change;
            {
                std::lock_guard lock(watch_mu);
                change = screen::detect_approval(watch, chunk);
            }
            if (change) changes.push(std::move(*change));
        }
        output_done = true;
        events.push(console::event::Closed{});  // wakes the loop
    });

    draft::DraftTracker tracker;
    draft::PtyInput input([fd = child->input_fd()](std::string_view b) { return write_all(fd, b); },
                          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });

    bool exited = false;
    while (!output_done || !exited) {
        if (auto ev = events.pop_for(std::chrono::milliseconds(20))) {
            if (auto* in = std::get_if<console::event::Input>(&*ev)) {
                const bool was_dirty = tracker.dirty();
                const draft::FeedOutcome o = tracker.feed(in->bytes);
                if (auto ec = input.write_bytes(in->bytes))
                    log::line("write to kiro-cli failed: " + ec.message());
                if (link && o.focus) link->focus(*o.focus);
                if (link && tracker.dirty() != was_dirty) link->draft(tracker.dirty());
            } else if (auto* rs = std::get_if<console::event::Resize>(&*ev)) {
                child->resize(rs->columns, rs->rows);
                std::lock_guard lock(watch_mu);
                watch.screen_model.resize(rs->columns, rs->rows);
            }
        }
        while (auto c = changes.pop_for(std::chrono::milliseconds(0))) {
            log::line(c->approval_prompt ? "approval prompt: " + c->text.value_or("")
                                         : "approval prompt gone");
            if (link) link->approval(*c);
        }
        if (!exited && child->try_wait()) {
            exited = true;
            // Whatever still holds the terminal open goes with the agent.
            ::kill(-child->pid(), SIGHUP);
        }
    }
    pty_out.join();
    const int code = child->wait();
    log::line(fmt::format("kiro-cli ended with {}", code));
    return code;
}

}  // namespace mrm::cli
