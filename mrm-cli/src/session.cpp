/*
 * Runs one agent program on a pseudo-terminal and joins it to the user's terminal and, when a pipe
 * is configured, to murmel. Side threads copy the agent's output, forward console events and run
 * the file watch; they and the pipe client's callbacks push events into one queue, and the calling
 * thread handles these in `Loop`, then runs its timers. The screen model is shared with the output
 * thread under `watch_mu`, and the replay state with the pipe client under its own mutex. The
 * opening state has to be in place before the client starts. At the end the agent's process group
 * is hung up on, late output is drained, the exit code is sent, and the side threads are joined.
 */
#include "mrm/cli/session.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include <mrm/types/pipe/messages.hpp>

#include "log.hpp"
#include "pipe_client.hpp"
#include "text.hpp"
#include "wrapper/watch.hpp"
#include "wrapper/wrapper_event.hpp"

namespace mrm::cli {
namespace {

namespace pipe = ::mrm::types::pipe;
namespace ev = wrapper::ev;
using wrapper::WrapperEvent;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The longest the loop sleeps without an event, and so also how finely the timers in
// `housekeeping` can fire.
constexpr auto kReceive = 20ms;
// A new size must stand this long before it is applied, so dragging a window edge gives one resize
// and not dozens.
constexpr auto kResizeSettle = 50ms;
constexpr auto kExitCheck = 50ms;
constexpr auto kSizePoll = 250ms;
// `UserTyped` goes out at most this often; changes in between are merged into the latest one.
constexpr auto kTypedEvery = 250ms;
// Counted from the last Ctrl-C, whether the user typed it or murmel sent it.
constexpr auto kCtrlCGuard = 2s;
constexpr auto kLastOutput = 1s;
constexpr auto kPipeStop = 500ms;
// How often the side threads look at the stop flag while they wait.
constexpr int kSidePollMs = 50;

// Paths and arguments may hold any bytes, so they pass through `utf8_lossy` and go out as
// well-formed UTF-8, with U+FFFD where bytes did not decode.
pipe::MrmToApp hello_message(const WrapperConfig& c, std::uint32_t child_pid,
                             std::optional<std::uint32_t> tui, std::uint16_t cols, std::uint16_t rows) {
    pipe::mrm_to_app::Hello h;
    h.mrm_pid = static_cast<std::uint32_t>(::getpid());
    h.child_pid = child_pid;
    h.tui_pid = tui;
    h.cwd = utf8_lossy(c.cwd.native());
    for (const auto& a : c.args) h.args.push_back(utf8_lossy(a));
    h.ready_file = utf8_lossy(c.ready_file.native());
    h.turn_dir = utf8_lossy(c.turns_dir.native());
    h.term = pipe::TermInfo{c.term.wt, c.term.program, cols, rows};
    return pipe::MrmToApp(std::move(h));
}

// What the user at the terminal reads when murmel stops or starts following this session again.
constexpr std::string_view kSetAsideNotice =
    "stopped following this session; pick it on Home to follow it again";
constexpr std::string_view kFollowedNotice = "follows this session again";
// ... and when the line to murmel is lost for longer than a reconnect takes, and when it is back.
constexpr std::string_view kLineLostNotice = "connection lost; voice bridge reconnects in the background";
constexpr std::string_view kLineBackNotice = "connected again; voice bridge is back";
constexpr std::string_view kLineOnNotice = "murmel took this session after all; voice bridge is on";

// Converts by number, not by name: both enums must give each reason the same value, or reordering
// one of them would send a wrong reason without a compile error.
pipe::AckReason to_pipe(draft::AckReason r) {
    return static_cast<pipe::AckReason>(static_cast<std::uint8_t>(r));
}
// The same rule as for `to_pipe`, in the other direction: the numbers of the two key enums must
// match.
draft::WrapperKey to_draft(pipe::WrapperKey k) {
    return static_cast<draft::WrapperKey>(static_cast<std::uint8_t>(k));
}

// An empty `refused` means accepted. The flag tests whether a reason is present, not its value, so
// a reason numbered 0 still counts as a refusal, and flag and reason cannot disagree.
pipe::MrmToApp ack(std::string id, std::optional<pipe::AckReason> refused) {
    return pipe::MrmToApp(pipe::mrm_to_app::Ack{std::move(id), !refused, refused});
}

// The loop's own state; only the loop thread touches it.
class Loop {
  public:
    Loop(const WrapperConfig& config, PtyChild& child, draft::PtyInput& input,
         std::shared_ptr<std::mutex> watch_mu, std::shared_ptr<screen::ApprovalWatch> watch,
         std::shared_ptr<pipe_client::ReplayState> replay, SizeQuery size, Notices& notices)
        : config_(config),
          child_(child),
          input_(input),
          watch_mu_(std::move(watch_mu)),
          watch_(std::move(watch)),
          replay_(std::move(replay)),
          size_(std::move(size)),
          notices_(notices),
          columns_(config.columns),
          rows_(config.rows),
          off_told_(config.bridge_said_off) {
        // Both timers start from now, so the first size poll comes about 250 ms into the session
        // and not on the first pass.
        last_poll_ = last_exit_check_ = Clock::now();
    }

    // Not owned. Until it is set, `send` drops messages, which is also how a session without a
    // pipe runs.
    void set_client(pipe_client::PipeClient* c) { client_ = c; }
    bool output_closed() const { return output_closed_; }

    // Picks the `on` overload by event type; a new kind of event needs its own overload here.
    void handle(WrapperEvent& e) {
        std::visit([this](auto& v) { on(v); }, e);
    }
    // A finished queue can bring no `OutputClosed` any more, so it counts as one and lets
    // `housekeeping` collect the exit code.
    void disconnected() { output_closed_ = true; }

    // Timers after each wake-up; the exit code once the child has ended.
    std::optional<int> housekeeping() {
        const auto now = Clock::now();
        // Clearing `lost_since_` makes the notice appear once per loss. `off_told_` remembers it,
        // so that the next accepted connection is announced as well. A line that returns within
        // the grace period clears the timer first and the user hears nothing.
        if (lost_since_ && now - *lost_since_ >= config_.line_lost_grace) {
            lost_since_.reset();
            off_told_ = true;
            log::line("told the user: the line to murmel is lost");
            notices_.post(std::string(kLineLostNotice));
        }
        // Sends what the rate limit held back in `on(UserInput)`. With keys at 0, 100 and 200 ms,
        // the first is reported at once and the other two become one message at about 250 ms,
        // carrying the latest state.
        if (pending_typed_ && (!last_typed_ || now - *last_typed_ >= kTypedEvery)) {
            send(pipe::mrm_to_app::UserTyped{*pending_typed_});
            last_typed_ = now;
            pending_typed_.reset();
        }
        // `size_` may be empty; then resize events are the sole source of new sizes.
        if (size_ && now - last_poll_ >= kSizePoll) {
            last_poll_ = now;
            if (auto s = size_(); s && *s != std::pair{columns_, rows_}) {
                // The same size seen again keeps its earlier start time, so a poll does not
                // prolong the settling.
                if (!pending_resize_ || pending_resize_->size != *s) pending_resize_ = PendingResize{*s, now};
            }
        }
        if (pending_resize_ && now - pending_resize_->since >= kResizeSettle) {
            const auto [c, r] = pending_resize_->size;
            pending_resize_.reset();
            // A size that went away and came back while settling needs no work: 80x24 to 100x30
            // and back to 80x24 ends here.
            if (std::pair{c, r} != std::pair{columns_, rows_}) {
                child_.resize(c, r);
                {
                    // The output thread feeds and reads this model, so it may be resized only
                    // under the lock.
                    std::lock_guard lock(*watch_mu_);
                    watch_->screen_model.resize(c, r);
                }
                columns_ = c;
                rows_ = r;
                // Must follow the two assignments, since the hello is rebuilt from them. No live
                // message goes out for a resize; the new size is just kept for the replay.
                push_state();
            }
        }
        // With the output closed, the code is collected at once, whatever the state of the 50 ms
        // check.
        if (output_closed_) return child_.wait();
        // The child can end while another process still holds the terminal open, and then the
        // output does not close. Its exit is therefore polled too.
        if (now - last_exit_check_ >= kExitCheck) {
            last_exit_check_ = now;
            return child_.try_wait();
        }
        return std::nullopt;
    }

    void send(pipe::MrmToApp m) {
        if (client_) client_->send(std::move(m));
    }

    // Rebuilds the replay state from the loop's fields instead of appending to it, so it holds the
    // present state and not a history. Callers must update their field first. A ready, idle agent
    // with no known `tui_` and no prompt gives the hello and one `Ready`.
    void push_state() {
        std::lock_guard lock(replay_->mu);
        replay_->hello =
            hello_message(config_, static_cast<std::uint32_t>(child_.pid()), tui_, columns_, rows_);
        auto& q = replay_->queued;
        q.clear();
        if (tui_) q.emplace_back(pipe::mrm_to_app::ChildTree{*tui_});
        if (ready_) q.emplace_back(pipe::mrm_to_app::Ready{});
        // Only a running turn is replayed; an idle agent is shown by the absence of this message.
        // The live message carries the event's `marker_pid`, the replayed one `tui_`.
        if (busy_) q.emplace_back(pipe::mrm_to_app::Turn{pipe::TurnState::Started, tui_});
        // The prompt's text is not kept in the loop, so the replay tells that a prompt is up but
        // not what it says.
        if (approval_) q.emplace_back(pipe::mrm_to_app::Screen{true, std::nullopt});
    }

  private:
    // A reported size that is not applied yet, and the time from which its settling is counted.
    struct PendingResize {
        std::pair<std::uint16_t, std::uint16_t> size;
        Clock::time_point since;
    };

    // Passes the user's bytes to the agent unchanged and, on the side, lets the tracker follow
    // what they do to the input line. A failed write is logged and does not end the session.
    void on(ev::UserInput& in) {
        const draft::FeedOutcome o = tracker_.feed(in.bytes);
        const auto now = Clock::now();
        if (o.ctrl_c) last_ctrl_c_ = now;
        if (auto ec = input_.write_bytes(in.bytes)) log::line("write to child failed: " + ec.message());
        if (o.typed) {
            // Stored first and cleared if it can be sent at once; otherwise it waits for
            // `housekeeping`, and a later keystroke overwrites it.
            pending_typed_ = tracker_.dirty();
            if (!last_typed_ || now - *last_typed_ >= kTypedEvery) {
                send(pipe::mrm_to_app::UserTyped{*pending_typed_});
                last_typed_ = now;
                pending_typed_.reset();
            }
        }
        if (o.focus) send(pipe::mrm_to_app::Focus{*o.focus == draft::Focus::In});
    }
    // Every event replaces the pending size and restarts the 50 ms, even if the size is the same.
    void on(ev::Resize& r) { pending_resize_ = PendingResize{{r.columns, r.rows}, Clock::now()}; }
    // The session goes on without user input; it ends with the child, not with the console.
    void on(ev::InputClosed&) {}
    // Handles requests from murmel. Every path through `Inject` and `Key` answers with one `Ack`
    // that carries the request's id, so a new early return needs one too. Kinds of message not
    // matched here are ignored.
    void on(ev::FromApp& f) {
        if (auto* inj = std::get_if<pipe::app_to_mrm::Inject>(&f.message)) {
            // Whether text may go in depends on the agent being ready, on a running turn, on the
            // user's unsent draft and on `steer`. What is written below is the text this check
            // returns, not `inj->text`.
            auto text = draft::check_inject(ready_, busy_, tracker_.dirty(), inj->text, inj->steer);
            if (!text) return send(ack(inj->id, to_pipe(text.error())));
            if (auto ec = input_.write_text(*text, inj->submit)) {
                log::line("inject failed: " + ec.message());
                return send(ack(inj->id, pipe::AckReason::Other));
            }
            // The tracker sees just the user's keystrokes, so it has to be told about injected
            // text. Submitted text leaves the input line empty, and the next request is checked
            // against a clean draft.
            if (inj->submit)
                tracker_.set_dirty(false);
            else
                (void)tracker_.feed("x");  // the agent's input line now holds unsent text
            return send(ack(inj->id, std::nullopt));
        }
        if (auto* key = std::get_if<pipe::app_to_mrm::Key>(&f.message)) {
            if (!ready_) return send(ack(key->id, pipe::AckReason::NotReady));
            const auto now = Clock::now();
            const bool ctrl_c = key->key == pipe::WrapperKey::CtrlC;
            // A Ctrl-C from murmel too soon after another is refused, while the user's own are not
            // held back. If the user pressed it at 10.0 s, one from murmel at 11.5 s gets
            // `Invalid` and one at 12.0 s goes through.
            if (ctrl_c && last_ctrl_c_ && now - *last_ctrl_c_ < kCtrlCGuard)
                return send(ack(key->id, pipe::AckReason::Invalid));
            if (input_.write_key(to_draft(key->key))) return send(ack(key->id, pipe::AckReason::Other));
            // These keys are taken to leave the input line empty. Other keys leave the tracker's
            // view of the draft as it was.
            if (ctrl_c || key->key == pipe::WrapperKey::Enter || key->key == pipe::WrapperKey::CtrlU)
                tracker_.set_dirty(false);
            // Reached only after a successful write, so a Ctrl-C that failed does not start the
            // guard time.
            if (ctrl_c) last_ctrl_c_ = now;
            return send(ack(key->id, std::nullopt));
        }
        auto* aside = std::get_if<pipe::app_to_mrm::Aside>(&f.message);
        // murmel tells it first on every connection it takes: the line is up (one it refuses hears
        // nothing and ends).
        if (aside && !admitted_) {
            // Stays set until `LineLost`, so the steps below run once per connection, however many
            // `Aside` messages follow.
            admitted_ = true;
            lost_since_.reset();
            // News that the line is up goes only to a user who was told there is no bridge, and
            // `exchange` makes sure it is told once.
            if (std::exchange(off_told_, false)) {
                if (aside->on)
                    aside_ = false;  // taken but set aside: the aside word below is what holds now
                else
                    notices_.post(std::string(ever_admitted_ ? kLineBackNotice : kLineOnNotice));
            }
            // Set after the choice of notice above, which needs to know whether an earlier
            // connection had been taken.
            ever_admitted_ = true;
        }
        // murmel says so at every connection; the user hears of a change only.
        if (aside && aside->on != aside_) {
            aside_ = aside->on;
            log::line(aside_ ? "murmel set this session aside" : "murmel follows this session again");
            notices_.post(std::string(aside_ ? kSetAsideNotice : kFollowedNotice));
        }
    }
    void on(ev::ScreenChange& s) {
        approval_ = s.approval_prompt;
        log::line(s.approval_prompt ? "approval prompt: " + s.text.value_or("") : "approval prompt gone");
        push_state();
        send(pipe::mrm_to_app::Screen{s.approval_prompt, s.text});
    }
    // Read by `housekeeping` on the same pass, which then collects the exit code.
    void on(ev::OutputClosed&) { output_closed_ = true; }
    void on(ev::ReadySeen& r) {
        log::line(r.fallback ? "ready (fallback timeout)" : "ready (ready file)");
        ready_ = true;
        // The replay state is updated before the live message is sent, here and in the other
        // handlers that do both.
        push_state();
        send(pipe::mrm_to_app::Ready{});
    }
    void on(ev::TurnChange& t) {
        busy_ = t.state == pipe::TurnState::Started;
        push_state();
        send(pipe::mrm_to_app::Turn{t.state, t.marker_pid});
    }
    void on(ev::LineLost&) {
        // Only a line murmel had taken: a refused one never was the user's bridge.
        if (!std::exchange(admitted_, false)) return;
        log::line("the line to murmel is lost; reconnecting");
        // A user already told that there is no bridge is not told again, so the grace timer is not
        // started.
        if (!off_told_) lost_since_ = Clock::now();
    }
    void on(ev::ServerRefused& r) {
        // The banner promised a bridge this server will never carry.
        lost_since_.reset();
        // Makes a later accepted connection post a notice. The timer is cleared as well, or the
        // notice of a lost line could follow this one.
        off_told_ = true;
        notices_.post(fmt::format("not connecting: {} \u00B7 no voice bridge while it lasts", r.why));
    }
    void on(ev::TuiFound& t) {
        // The first pid found is kept for the whole session; later finds are ignored.
        if (tui_) return;
        tui_ = t.pid;
        push_state();
        send(pipe::mrm_to_app::ChildTree{t.pid});
    }

    // The reference members must outlive the loop; `run_session` owns or receives all of them and
    // declares the loop after its own.
    const WrapperConfig& config_;
    PtyChild& child_;
    draft::PtyInput& input_;
    // Guards `watch_`, which the output thread uses at the same time.
    std::shared_ptr<std::mutex> watch_mu_;
    std::shared_ptr<screen::ApprovalWatch> watch_;
    std::shared_ptr<pipe_client::ReplayState> replay_;
    SizeQuery size_;
    Notices& notices_;
    pipe_client::PipeClient* client_ = nullptr;

    // The size last applied to the child, not the one last reported.
    std::uint16_t columns_, rows_;
    std::optional<PendingResize> pending_resize_;
    Clock::time_point last_poll_, last_exit_check_;
    draft::DraftTracker tracker_;
    // The draft state still to be reported; empty when nothing is held back.
    std::optional<bool> pending_typed_;
    std::optional<Clock::time_point> last_typed_, last_ctrl_c_;
    bool ready_ = false, busy_ = false, approval_ = false, output_closed_ = false;
    bool aside_ = false;  // murmel's last word: it set this session aside
    // The line to murmel: taken by murmel on this connection, on any; lost since (not yet told); the
    // user was told there is no bridge (by the banner, or a notice).
    bool admitted_ = false, ever_admitted_ = false, off_told_ = false;
    std::optional<Clock::time_point> lost_since_;
    std::optional<std::uint32_t> tui_;
};

// Joins a side thread at the end; each looks at `stop` at least every 50 ms.
struct Threads {
    // Setting this before the joins also covers an early return, where nobody else has told the
    // threads to end.
    std::atomic<bool>& stop;
    std::vector<std::thread> all;
    ~Threads() {
        stop = true;
        for (auto& t : all)
            if (t.joinable()) t.join();
    }
};

}  // namespace

// Only queues the text; the output thread writes it later through `take`, so posting does not
// touch the terminal.
void Notices::post(std::string text) {
    std::string safe = terminal_safe(text);  // a part from outside (a path, say) stays text
    std::lock_guard lock(mu_);
    waiting_.push_back(std::move(safe));
}

// Returns the bytes of all waiting notices, or nothing while the agent is in the middle of a
// sequence; they then stay queued for the next call. The caller must hold the lock that guards
// `model`.
std::string Notices::take(screen::ScreenModel& model, bool force) {
    std::lock_guard lock(mu_);
    if (waiting_.empty() || (!force && !model.at_rest())) return {};
    // Forced: the agent ended inside a sequence; cancelling it keeps our line from being eaten.
    std::string bytes = model.at_rest() ? "" : "\x18";
    // The model is fed the same bytes the terminal will get, so its cursor stays true to the
    // screen.
    model.feed(bytes);
    for (auto& text : waiting_) {
        // A line of its own: the agent may have left the cursor inside one of its lines.
        std::string line = model.cursor_col() != 0 || model.pending_wrap() ? "\r\n" : "";
        // With the cursor at column 5 the first notice gets a line break in front. It leaves the
        // cursor at column 0, so a second one in the same call needs none.
        line += fmt::format("murmel \u25B8 {}\r\n", text);
        model.feed(line);
        bytes += line;
    }
    waiting_.clear();
    return bytes;
}

// Blocks until the child ends and returns its exit code. A `StartError` comes only from the start:
// no child, no output to read, or a thread that could not be created.
std::expected<int, StartError> run_session(ChildSpawner& spawner, const WrapperConfig& config,
                                           Queue<console::ConsoleEvent>& console_events,
                                           console::StdoutWriter& out, SizeQuery size) {
    auto started = spawner.spawn(
        ChildSpec{config.program, config.args, config.cwd, config.env, config.columns, config.rows});
    if (!started) return std::unexpected(started.error());
    std::unique_ptr<PtyChild> child = std::move(*started);
    const auto child_pid = static_cast<std::uint32_t>(child->pid());
    log::line(fmt::format("spawned {} pid {}", config.program.string(), child_pid));
    if (child->output_fd() < 0) return std::unexpected(StartError{false, "pty reader unavailable"});

    // The descriptor is copied into the writer, and the pause is passed in as a function, so
    // `PtyInput` itself needs to know neither.
    draft::PtyInput input([fd = child->input_fd()](std::string_view b) { return write_all(fd, b); },
                          [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
    // Shared ownership, because the pipe client's callbacks hold the queue too.
    auto events = std::make_shared<Queue<WrapperEvent>>();
    auto sender = [events](WrapperEvent e) { return events->push(std::move(e)); };
    std::atomic<bool> stop{false};
    auto watch_mu = std::make_shared<std::mutex>();
    // A starting size of 0 is raised to 1, so the model begins with at least one cell.
    auto watch = std::make_shared<screen::ApprovalWatch>(
        screen::ApprovalWatch{screen::ScreenModel(std::max<std::uint16_t>(config.columns, 1),
                                                  std::max<std::uint16_t>(config.rows, 1)),
                              false});
    auto replay = std::make_shared<pipe_client::ReplayState>();
    Notices notices;
    Loop loop(config, *child, input, watch_mu, watch, replay, std::move(size), notices);
    std::unique_ptr<pipe_client::PipeClient> client;
    {
        // Lives in an inner block so that its destructor joins the threads while the objects they
        // capture by reference still exist.
        Threads threads{stop, {}};
        try {
            threads.all.emplace_back([&, fd = child->output_fd()] {
                ::pthread_setname_np(::pthread_self(), "mrm-pty-out");
                console::OutputFilter filter;
                std::string buf(65536, '\0');
                // Our notices go out between the agent's writes, from this thread alone.
                auto post_notices = [&](bool force) {
                    std::string bytes;
                    {
                        // This lock is taken before the one inside `Notices`; `post` takes just
                        // the latter, so the two cannot block each other. The write itself happens
                        // after the release.
                        std::lock_guard lock(*watch_mu);
                        bytes = notices.take(watch->screen_model, force);
                    }
                    if (!bytes.empty()) (void)out.write(bytes);
                };
                while (!stop) {
                    // The timeout lets the thread notice `stop` and lets notices out while the
                    // agent is silent.
                    pollfd p{fd, POLLIN, 0};
                    const int r = ::poll(&p, 1, kSidePollMs);
                    if (r < 0 && errno != EINTR) break;
                    if (r <= 0) {
                        post_notices(false);
                        continue;
                    }
                    const ssize_t n = ::read(fd, buf.data(), buf.size());
                    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
                    if (n <= 0) break;  // EIO: the terminal's other side has closed
                    const std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
                    // A notice posted before this output came goes out before it.
                    post_notices(false);
                    // What the user sees comes first; the screen analysis after it.
                    (void)out.write(filter.filter(chunk));
                    std::optional<screen::ApprovalChange> change;
                    {
                        // The analysis reads the agent's raw bytes, not the filtered ones. The
                        // lock is released before the event is pushed.
                        std::lock_guard lock(*watch_mu);
                        change = screen::detect_approval(*watch, chunk);
                    }
                    if (change) (void)sender(ev::ScreenChange{change->approval_prompt, change->text});
                }
                // Forced, since no later output will bring the screen to rest. `OutputClosed`
                // comes after it, so a loop that sees the event knows the last notices were handed
                // to `out`.
                post_notices(true);
                (void)sender(ev::OutputClosed{});
            });
            threads.all.emplace_back([&] {
                ::pthread_setname_np(::pthread_self(), "mrm-user-in");
                while (!stop) {
                    auto e = console_events.pop_for(std::chrono::milliseconds(kSidePollMs));
                    if (!e) {
                        // An empty result means either a timeout or a finished queue; only the
                        // second one ends the thread.
                        if (!console_events.finished()) continue;
                        (void)sender(ev::InputClosed{});
                        return;
                    }
                    bool ok = true;
                    if (auto* in = std::get_if<console::event::Input>(&*e))
                        ok = sender(ev::UserInput{std::move(in->bytes)});
                    else if (auto* rs = std::get_if<console::event::Resize>(&*e))
                        ok = sender(ev::Resize{rs->columns, rs->rows});
                    else
                        ok = sender(ev::InputClosed{});
                    // A failed push means that events are no longer taken, so there is nothing
                    // left to do here.
                    if (!ok) return;
                }
            });
            threads.all.emplace_back([&, child_pid] {
                ::pthread_setname_np(::pthread_self(), "mrm-watch");
                wrapper::watch_loop(
                    sender,
                    wrapper::WatchConfig{config.ready_file, config.ready_token, config.turns_dir,
                                         config.ready_fallback, child_pid, config.restore_work_dir},
                    stop);
            });
        } catch (const std::system_error& e) {
            ::kill(-child->pid(), SIGHUP);
            // The negative pid above addresses the child's whole process group. Returning runs the
            // destructor of `threads`, which joins those that had already started.
            return std::unexpected(StartError{false, e.what()});
        }

        {
            // Filled before the client is created, because the client may connect and need the
            // hello before the loop has handled any event.
            std::lock_guard lock(replay->mu);
            replay->hello = hello_message(config, child_pid, std::nullopt, config.columns, config.rows);
        }
        if (config.pipe) {
            auto spawned = pipe_client::PipeClient::spawn(
                *config.pipe, replay,
                [events](pipe::AppToMrm m) { return events->push(ev::FromApp{std::move(m)}); },
                pipe_client::LineWatch{
                    [events] { (void)events->push(ev::LineLost{}); },
                    [events](std::string why) { (void)events->push(ev::ServerRefused{std::move(why)}); }});
            if (spawned) {
                client = std::move(*spawned);
                loop.set_client(client.get());
            } else {
                // Not fatal: the agent runs on, and messages to murmel are dropped in `send`.
                log::line("pipe client failed to start: " + spawned.error());
            }
        }

        std::optional<int> code;
        // One event at most per pass, then the timers, so a steady stream of events cannot starve
        // them.
        while (!code) {
            if (auto e = events->pop_for(kReceive))
                loop.handle(*e);
            else if (events->finished())
                loop.disconnected();
            code = loop.housekeeping();
        }
        // Whatever still holds the terminal open goes with the agent.
        ::kill(-child->pid(), SIGHUP);
        // The agent's last output still reaches the terminal, and what it did to the screen (an
        // approval prompt gone) still reaches murmel; requests now get no answer.
        const auto until = Clock::now() + kLastOutput;
        // Skipped when the output had already closed, which is the case if the exit code came from
        // `wait()`. Otherwise it ends with `OutputClosed` or after a second, since some process
        // might keep the terminal open.
        while (!loop.output_closed() && Clock::now() < until) {
            auto e = events->pop_for(kReceive);
            if (!e) continue;
            if (std::holds_alternative<ev::OutputClosed>(*e)) break;
            if (std::holds_alternative<ev::ScreenChange>(*e)) loop.handle(*e);
        }
        log::line(fmt::format("child exited with {}", *code));
        // Sent after the drain, so a last `Screen` message goes ahead of it.
        loop.send(pipe::mrm_to_app::Exit{*code});
        // Set before the client is stopped, so the side threads are already ending during that
        // wait.
        stop = true;
        if (client) client->stop(kPipeStop);
        // `threads` joins the side threads here; each ends within one 50 ms wait.
        return *code;
    }
}

}  // namespace mrm::cli
