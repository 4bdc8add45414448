// The microphone-in-use watcher: every 250 ms on the thread "mrm-mic-in-use", the server's record
// streams (source outputs) are read; streams of this process, of ignored processes, from monitor
// sources, paused ones and level meters do not count. The tracker turns the polls into reports.
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include <mrm/rt/thread.hpp>

#include "audio/mic_in_use.hpp"
#include "introspect.hpp"
#include "loop.hpp"
#include "parts.hpp"

namespace mrm::voice::audio::pulse {

namespace {

// Least time between the starts of two connection attempts, so that a missing server is not tried
// on every poll.
constexpr std::chrono::seconds kReconnectEvery{2};

// Reads a decimal pid; 0 stands for unknown and is the answer to empty text, a non-digit or too
// large a number. Checking the limit after each digit also prevents overflow: the largest value
// carried on is 4194304, and ten times that plus 9 fits in 32 bits.
std::uint32_t to_pid(const std::string& s) {
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        if (v > 4'194'304) return 0;  // beyond any Linux pid
    }
    return v;
}

// The kernel's short name of the process, at most 15 characters; none when the process is gone or
// its entry cannot be read.
std::optional<std::string> comm_of(std::uint32_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!f || !std::getline(f, name) || name.empty()) return std::nullopt;
    return name;
}

struct Scan {
    Loop* loop;
    std::vector<RecordStream> streams;
    // Runs parallel to streams: entry k is the client index of stream k, so the two must grow
    // together.
    std::vector<std::uint32_t> stream_clients;
    std::set<std::uint32_t> monitors;                                                  // source indices
    std::map<std::uint32_t, std::map<std::string, std::string, std::less<>>> clients;  // client props
};

void mic_source_cb(pa_context* /*c*/, const pa_source_info* i, int eol, void* ud) {
    auto* s = static_cast<Scan*>(ud);
    if (eol == 0 && i != nullptr && i->monitor_of_sink != PA_INVALID_INDEX) s->monitors.insert(i->index);
    if (eol != 0) s->loop->signal();
}

void client_cb(pa_context* /*c*/, const pa_client_info* i, int eol, void* ud) {
    auto* s = static_cast<Scan*>(ud);
    if (eol == 0 && i != nullptr) s->clients[i->index] = properties(i->proplist);
    if (eol != 0) s->loop->signal();
}

// Turns one source output into a RecordStream. It looks its source up in monitors, so the source
// list must have been read completely before this query starts.
void output_cb(pa_context* /*c*/, const pa_source_output_info* i, int eol, void* ud) {
    auto* s = static_cast<Scan*>(ud);
    if (eol != 0) {
        s->loop->signal();
        return;
    }
    if (i == nullptr) return;
    RecordStream r;
    const auto props = properties(i->proplist);
    auto get = [&](std::string_view k) -> std::optional<std::string> {
        auto it = props.find(k);
        // An empty value counts as missing, which lets scan fill the gap from the client.
        return it == props.end() || it->second.empty() ? std::nullopt
                                                       : std::optional<std::string>(it->second);
    };
    if (auto p = get(PA_PROP_APPLICATION_PROCESS_ID)) r.pid = to_pid(*p);
    r.binary = get(PA_PROP_APPLICATION_PROCESS_BINARY);
    r.app_name = get(PA_PROP_APPLICATION_NAME);
    r.corked = i->corked != 0;
    // Level meters (volume controls) ask the server for peaks only. PulseAudio says so in the
    // resample method; PipeWire's pulse server reports "PipeWire" there and marks the stream.
    auto is_true = [&](std::string_view k) { return get(k) == "true"; };
    r.peak_meter = (i->resample_method != nullptr && std::string_view(i->resample_method) == "peaks") ||
                   is_true("resample.peaks") || is_true("stream.monitor");
    r.from_monitor = s->monitors.contains(i->source);
    s->streams.push_back(std::move(r));
    // A stream without a client carries PA_INVALID_INDEX, which scan will not find among the
    // clients.
    s->stream_clients.push_back(i->client);
}

// Polls on a thread of its own. mu_ guards ignored_, stop_ and retell_, through which other
// threads steer it; loop_ is used by the watcher thread without that mutex.
class PulseMicWatch final : public MicInUseWatch {
  public:
    PulseMicWatch(PulseOptions o, Mailbox<AudioEvent> sink) : opts_(std::move(o)), sink_(std::move(sink)) {
        ignored_.insert(static_cast<std::uint32_t>(::getpid()));
    }
    ~PulseMicWatch() override {
        {
            // Setting the flag under the mutex means the thread cannot miss it between testing its
            // condition and falling asleep. The block ends before the join because run needs mu_
            // again to see the flag. A connect or poll under way is finished first, so destruction
            // can take as long as their timeouts.
            std::lock_guard g(mu_);
            stop_ = true;
            cv_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

    void set_ignored(std::vector<std::uint32_t> pids) override {
        std::lock_guard g(mu_);
        ignored_.clear();
        // The new list replaces the old one, so this process has to be put back after the clear.
        // The change counts from the next poll on; it does not wake the thread.
        ignored_.insert(static_cast<std::uint32_t>(::getpid()));
        ignored_.insert(pids.begin(), pids.end());
    }
    void retell() override {
        std::lock_guard g(mu_);
        retell_ = true;
        cv_.notify_all();
    }

    void start() {
        thread_ = std::thread([this] {
            rt::set_current_thread_name("mrm-mic-in-use");
            run();
        });
    }

  private:
    // One poll; none when the server cannot be asked.
    std::optional<std::vector<RecordStream>> scan() {
        Loop::Lock lock(*loop_);
        Scan s{loop_.get(), {}, {}, {}, {}};
        // One deadline for all three requests: together they wait at most request_timeout, not
        // three times that.
        const auto deadline = after(opts_.request_timeout);
        // The order matters, as output_cb needs the finished set of monitors. The first failure
        // skips the remaining requests.
        if (!loop_->run(pa_context_get_source_info_list(loop_->context(), &mic_source_cb, &s), deadline) ||
            !loop_->run(pa_context_get_client_info_list(loop_->context(), &client_cb, &s), deadline) ||
            !loop_->run(pa_context_get_source_output_info_list(loop_->context(), &output_cb, &s), deadline))
            return std::nullopt;
        // What a stream did not say of its program, its client may.
        for (std::size_t k = 0; k < s.streams.size(); ++k) {
            RecordStream& r = s.streams[k];
            auto c = s.clients.find(s.stream_clients[k]);
            if (c != s.clients.end()) {
                auto get = [&](std::string_view key) -> std::optional<std::string> {
                    auto it = c->second.find(key);
                    return it == c->second.end() || it->second.empty()
                               ? std::nullopt
                               : std::optional<std::string>(it->second);
                };
                // The stream's own words win; the client only fills what is missing. A stream with
                // neither pid nor binary whose client says pid 1234 takes that pid, and if the
                // client names no binary either, the name comes from /proc/1234/comm.
                if (r.pid == 0)
                    if (auto p = get(PA_PROP_APPLICATION_PROCESS_ID)) r.pid = to_pid(*p);
                if (!r.binary) r.binary = get(PA_PROP_APPLICATION_PROCESS_BINARY);
                if (!r.app_name) r.app_name = get(PA_PROP_APPLICATION_NAME);
            }
            if (!r.binary && r.pid != 0) r.binary = comm_of(r.pid);
        }
        return std::move(s.streams);
    }

    void run() {
        const auto started = std::chrono::steady_clock::now();
        MicInUseTracker tracker;
        std::optional<std::chrono::steady_clock::time_point> next_connect;
        std::unique_lock g(mu_);
        while (!stop_) {
            // Copied so that the poll can run with mu_ released; otherwise set_ignored and retell
            // would block for as long as the server is slow to answer.
            const std::set<std::uint32_t> ignored = ignored_;
            // Reads and clears the request in one step under the mutex, so one raised during the
            // poll is kept for the next round.
            if (std::exchange(retell_, false)) tracker.retell();
            g.unlock();
            if (!loop_ || !loop_->alive()) {
                // A context that has failed does not become ready again, so the whole Loop is
                // dropped and a new one made.
                loop_.reset();
                const auto now = std::chrono::steady_clock::now();
                // Empty at first, so the first round connects at once. Later, with a poll every
                // 250 ms, about one round in eight tries. The time is taken before connecting, so
                // a slow attempt uses up part of the pause.
                if (!next_connect || now >= *next_connect) {
                    if (auto l = Loop::connect(opts_, "mrm-mic-pulse")) loop_ = std::move(*l);
                    next_connect = now + kReconnectEvery;
                }
            }
            // Without a server nobody can hold a microphone through it.
            std::optional<std::optional<std::string>> holder;
            // The outer optional says whether a microphone is held, the inner one whether the
            // holder has a name. A failed scan leaves it empty, just like having no server.
            if (loop_) {
                if (auto streams = scan()) {
                    auto holders = mic_holders(*streams, ignored);
                    if (!holders.empty()) holder = holders.front().name;
                }
            }
            // Milliseconds since the watcher started, on the steady clock, so changes to the
            // system time do not disturb the tracker.
            const auto now_ms =
                static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - started)
                                               .count());
            if (auto report = tracker.observe(now_ms, std::move(holder)))
                (void)sink_.try_send(event::Device{device_event::MicInUse{report->holder, report->in_use}});
            g.lock();
            // The condition is tested before sleeping, so a stop or retell that came during the
            // poll starts the next round without a pause.
            cv_.wait_for(g, opts_.mic_poll, [&] { return stop_ || retell_; });
        }
        g.unlock();
        // Disconnects and joins the loop thread here, after mu_ is released, so callers of the
        // setters are not held up.
        loop_.reset();
    }

    PulseOptions opts_;
    Mailbox<AudioEvent> sink_;
    std::unique_ptr<Loop> loop_;  // the watcher thread's alone
    std::mutex mu_;
    std::condition_variable cv_;
    std::set<std::uint32_t> ignored_;
    bool stop_ = false;
    bool retell_ = false;
    std::thread thread_;
};

}  // namespace

std::expected<std::unique_ptr<MicInUseWatch>, std::string> watch_mic_in_use(const PulseOptions& o,
                                                                            Mailbox<AudioEvent> sink) {
    auto w = std::make_unique<PulseMicWatch>(o, std::move(sink));
    // Starting a thread throws when the system refuses one. The watcher is then destroyed with
    // nothing to join, which its joinable test allows for.
    try {
        w->start();
    } catch (const std::system_error& e) {
        return std::unexpected(std::string("spawn: ") + e.what());
    }
    return std::unique_ptr<MicInUseWatch>(std::move(w));
}

}  // namespace mrm::voice::audio::pulse
