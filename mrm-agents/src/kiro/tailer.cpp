/*
 * Follows one file in a coroutine and sends its new records in batches over a channel.
 * spawn_tailer fixes the starting offset and starts tail_task, which waits on one bell for the
 * timer, the wake-ups of the Watcher thread and the stop signal, then lets step run read_new_lines
 * on the blocking pool. Only one step runs at a time, so the read state needs no lock. Destroying
 * the handle sets the stop flag and rings that bell.
 */
#include "kiro/tailer.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cstdint>
#include <thread>

#include "mrm/log/log.hpp"
#include "mrm/rt/select.hpp"
#include "mrm/rt/thread.hpp"
#include "mrm/rt/timer.hpp"

namespace mrm::agents::kiro {

namespace {

const log::Logger tailer_log("mrm_agents::kiro_store::tailer");

struct Wake {};

// Watches the session folder (not recursively) and sends one wake-up for each event that names the
// followed file. Runs on a thread of its own; stops when `stop` is signalled.
class Watcher {
  public:
    // Any failure returns before the thread starts, so running() stays false and the destructor
    // closes what was opened.
    Watcher(const fs::path& path, rt::Sender<Wake> wake) {
        if (!path.has_parent_path() || !path.has_filename()) return;
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (inotify_ < 0 || stop_ < 0) return;
        // A watch on the folder also tells of a file that does not exist yet or is renamed into
        // place.
        const auto mask =
            IN_CREATE | IN_MODIFY | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB;
        if (::inotify_add_watch(inotify_, path.parent_path().c_str(), mask) < 0) return;
        thread_ = rt::spawn_thread("mrm-kiro-watch", [this, name = path.filename().string(),
                                                      wake = std::move(wake)] { run(name, wake); });
    }
    // The order matters: the write wakes poll, the join waits for run to leave, and only then are
    // the descriptors it polls closed.
    ~Watcher() {
        if (stop_ >= 0) {
            const std::uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
        }
        if (thread_.joinable()) thread_.join();
        if (inotify_ >= 0) ::close(inotify_);
        if (stop_ >= 0) ::close(stop_);
    }
    bool running() const { return thread_.joinable(); }

  private:
    void run(const std::string& name, const rt::Sender<Wake>& wake) {
        alignas(inotify_event) std::array<char, 16384> buf;
        for (;;) {
            pollfd fds[2] = {{inotify_, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            const auto n = ::read(inotify_, buf.data(), buf.size());
            if (n <= 0) continue;
            for (std::size_t i = 0; i < static_cast<std::size_t>(n);) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + i);
                // Events about the folder itself carry no name. One match ends the pass, since a
                // wake-up has no content and one read takes in all the changes in this buffer.
                if (e->len && name == e->name) {
                    (void)wake.try_send(Wake{});
                    break;
                }
                i += sizeof(inotify_event) + e->len;
            }
        }
    }

    int inotify_ = -1;
    int stop_ = -1;
    std::jthread thread_;
};

// Moved into the coroutine, which then owns or shares all but the runtime and the clock; those two
// must outlive it.
struct Tail {
    const rt::Runtime* rt;
    rt::Clock* clock;
    TailOptions options;
    TailState state;
    rt::Sender<TailBatch> out;
    std::shared_ptr<TailHandle::Stop> stop;
    std::uint64_t unparsable = 0;  // lines skipped so far
};

// Reads on the blocking pool; logs what the step absorbed. False when the owner is gone.
rt::Task<bool> step(Tail& t) {
    // The pool works on a copy and hands it back, so no other thread touches the coroutine's
    // state.
    auto st = t.state;
    auto job = [st]() mutable {
        auto result = read_new_lines(st);
        return std::pair{std::move(result), st};
    };
    auto [result, next] = co_await rt::blocking(*t.rt, std::move(job));
    t.state = std::move(next);
    // Of 20 bad lines, numbers 1 to 4, 8 and 16 are logged.
    for (const auto& n : result.notes) {
        if (n.kind == TailNote::Kind::Reset)
            tailer_log.debug("tail reset (file shrank)", log::kv("path", t.state.path.string()),
                             log::kv("size", n.size), log::kv("offset", n.offset));
        else if (++t.unparsable <= 4 || std::has_single_bit(t.unparsable))
            // A file of lines that do not read must not be copied into our log a line each: the
            // first few, then one at each power of two, with the count.
            tailer_log.warn("skipping unparsable JSONL line", log::kv("path", t.state.path.string()),
                            log::kv("offset", n.offset), log::kv("error", n.error),
                            log::kv("skipped", t.unparsable));
    }
    // Records read before a failing chunk are delivered; the error is only logged and retried.
    if (result.error)
        tailer_log.debug("tail poll failed; retrying", log::kv("path", t.state.path.string()),
                         log::kv("error", result.error->message()));
    if (result.records.empty()) co_return true;
    TailBatch batch = std::move(result.records);
    auto sent = co_await t.out.async_send(std::move(batch));
    co_return sent.has_value();
}

rt::Task<void> tail_task(Tail t) {
    auto [wake_tx, wake_rx] = rt::unbounded_channel<Wake>();
    rt::Doorbell& bell = t.stop->bell;
    wake_rx.attach(bell);
    std::optional<Watcher> watcher;
    watcher.emplace(t.state.path, std::move(wake_tx));
    bool wake_open = watcher->running();
    if (!wake_open) watcher.reset();  // the sender goes with it: the timer alone drives the reads
    rt::Interval tick(*t.clock, t.options.poll, rt::MissedTick::skip);
    for (;;) {
        if (t.stop->stop.load() || t.out.is_closed()) co_return;
        bool read = false;
        for (auto source : rt::shuffled_order<2>()) {
            if (source == 0 && tick.poll()) {
                read = true;
            } else if (source == 1 && wake_open) {
                auto w = wake_rx.try_recv();
                // The watcher thread has ended; reads go on by the timer.
                if (!w && w.error() == rt::RecvError::closed) {
                    wake_open = false;
                } else if (w) {
                    // Lets a burst of writes gather and then empties the queue, so the burst costs
                    // one read; a wake-up that comes after that starts another.
                    co_await rt::sleep_for(*t.clock, t.options.debounce);
                    while (wake_rx.try_recv()) {
                    }
                    read = true;
                }
            }
            if (read) break;
        }
        if (read) {
            if (!co_await step(t)) co_return;
            continue;
        }
        co_await bell.wait(*t.clock, tick.deadline());
    }
}

}  // namespace

// A moved-from handle holds no Stop. The flag is set before the bell rings, so the woken task
// finds it.
TailHandle::~TailHandle() {
    if (stop_) {
        stop_->stop.store(true);
        stop_->bell.ring();
    }
}

TailHandle spawn_tailer(const rt::Runtime& rt, rt::Clock& clock, fs::path path, TailOptions options) {
    auto [tx, rx] = rt::channel<TailBatch>(kTailBatches);
    auto stop = std::make_shared<TailHandle::Stop>();
    TailState st{.path = path};
    std::error_code ec;
    // Measured before the task starts, so what is appended after this call counts as new. A file
    // of 500 bytes starts at 500, or at 0 with from_start or when its size cannot be read.
    const auto size = fs::file_size(path, ec);
    st.offset = ec || options.from_start ? 0 : size;
    rt::spawn(rt.make_strand(), tail_task(Tail{&rt, &clock, options, std::move(st), std::move(tx), stop}));
    return TailHandle(std::move(path), std::move(rx), std::move(stop));
}

}  // namespace mrm::agents::kiro
