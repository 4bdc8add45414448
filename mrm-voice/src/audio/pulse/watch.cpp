// The device watcher: the server's subscription events turned into device notices. It keeps the
// index-to-id table the removal events need (they carry only an index). When the server goes
// away (a PipeWire or PulseAudio restart) it reconnects every two seconds and reports what
// changed meanwhile as removals, additions and default changes.
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <mrm/rt/thread.hpp>

#include "audio/devices.hpp"
#include "introspect.hpp"
#include "loop.hpp"
#include "parts.hpp"

namespace mrm::voice::audio::pulse {

namespace {

constexpr std::chrono::seconds kWatchReconnectEvery{2};

// Two threads work here: the loop thread runs the libpulse callbacks and sends notices, and the
// reconnect thread sleeps until the connection is lost, then calls attach() until it succeeds.
class PulseDeviceWatch final : public DeviceWatch {
  public:
    PulseDeviceWatch(PulseOptions o, Mailbox<DeviceNotice> sink)
        : opts_(std::move(o)), sink_(std::move(sink)) {}
    ~PulseDeviceWatch() override;

    // Connects and subscribes; the first time, an error is the caller's.
    std::expected<void, std::string> attach(bool report_changes);
    // Call once, after the first attach() has succeeded: the thread does nothing until that
    // connection is lost.
    void start_thread();

  private:
    using Key = std::pair<AudioDirection, std::uint32_t>;

    static void subscribe_cb(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx, void* self);
    static void sink_cb(pa_context* c, const pa_sink_info* i, int eol, void* self);
    static void source_cb(pa_context* c, const pa_source_info* i, int eol, void* self);
    static void server_cb(pa_context* c, const pa_server_info* i, void* self);
    void added(const Device& d);
    void send(DeviceNotice n) { (void)sink_.try_send(std::move(n)); }
    void run();

    PulseOptions opts_;
    Mailbox<DeviceNotice> sink_;
    std::unique_ptr<Loop> loop_;
    // Touched on the loop thread, or with its lock held.
    std::map<Key, std::string> known_;  // every device but monitors, by direction and index
    // The defaults last seen; a new reading is compared with these to decide whether a notice is
    // due.
    Defaults defaults_;

    // Guards stop_, lost_ and the handover of loop_ between attach() and run().
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    // Raised by the loop's on_lost handler, cleared by attach() when the new loop is in place.
    bool lost_ = false;
    std::thread thread_;
};

// Records the device and announces it. An index already known under the same id sends nothing, so
// a device found by the first listing is not announced again if an event for it arrives later.
void PulseDeviceWatch::added(const Device& d) {
    if (d.info.monitor) return;
    auto [it, fresh] = known_.try_emplace(Key{d.info.direction, d.index}, d.info.id);
    if (!fresh && it->second == d.info.id) return;
    it->second = d.info.id;
    send(notice::Added{d.info.id});
}

// libpulse ends each reply with a call whose eol is not zero and whose info is null, or a negative
// eol on error; both are ignored.
void PulseDeviceWatch::sink_cb(pa_context* /*c*/, const pa_sink_info* i, int eol, void* self) {
    if (eol == 0 && i != nullptr) static_cast<PulseDeviceWatch*>(self)->added(device_of(*i));
}

void PulseDeviceWatch::source_cb(pa_context* /*c*/, const pa_source_info* i, int eol, void* self) {
    if (eol == 0 && i != nullptr) static_cast<PulseDeviceWatch*>(self)->added(device_of(*i));
}

// A server event does not say what changed, so both names are compared with the stored ones. A
// missing default sends no notice but is still stored: going from sink A to none and back to A
// sends one notice, on the return.
void PulseDeviceWatch::server_cb(pa_context* /*c*/, const pa_server_info* i, void* self) {
    auto* w = static_cast<PulseDeviceWatch*>(self);
    if (i == nullptr) return;
    auto name = [](const char* s) {
        return s != nullptr && *s != '\0' ? std::optional<std::string>(s) : std::nullopt;
    };
    const Defaults now{name(i->default_sink_name), name(i->default_source_name)};
    if (now.sink && now.sink != w->defaults_.sink)
        w->send(
            notice::DefaultChanged{AudioDirection::Output, endpoint_id(AudioDirection::Output, *now.sink)});
    if (now.source && now.source != w->defaults_.source)
        w->send(
            notice::DefaultChanged{AudioDirection::Input, endpoint_id(AudioDirection::Input, *now.source)});
    w->defaults_ = now;
}

void PulseDeviceWatch::subscribe_cb(pa_context* c, pa_subscription_event_type_t t, std::uint32_t idx,
                                    void* self) {
    auto* w = static_cast<PulseDeviceWatch*>(self);
    const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto type = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        // Dropping the reference does not cancel the request; server_cb still runs when the reply
        // comes.
        if (auto* op = pa_context_get_server_info(c, &server_cb, w)) pa_operation_unref(op);
        return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    const AudioDirection dir =
        facility == PA_SUBSCRIPTION_EVENT_SINK ? AudioDirection::Output : AudioDirection::Input;
    // The device is gone and can no longer be asked for its name, so the id comes from known_. An
    // index not in the table, such as a monitor's, is passed over.
    if (type == PA_SUBSCRIPTION_EVENT_REMOVE) {
        if (auto it = w->known_.find(Key{dir, idx}); it != w->known_.end()) {
            w->send(notice::Removed{it->second});
            w->known_.erase(it);
        }
        return;
    }
    // The event carries only an index, so the details are requested and added() runs when they
    // arrive. Change events for sinks and sources are ignored.
    if (type == PA_SUBSCRIPTION_EVENT_NEW) {
        pa_operation* op = dir == AudioDirection::Output
                               ? pa_context_get_sink_info_by_index(c, idx, &sink_cb, w)
                               : pa_context_get_source_info_by_index(c, idx, &source_cb, w);
        if (op != nullptr) pa_operation_unref(op);
    }
}

// Builds the new connection fully in a local loop and installs it in loop_ only at the end, so a
// failed attempt drops the local loop and can simply be repeated.
std::expected<void, std::string> PulseDeviceWatch::attach(bool report_changes) {
    auto l = Loop::connect(opts_, "mrm-pulse-watch");
    if (!l) return std::unexpected(l.error());
    // Declared after l, so an early return unlocks the loop before destroying it. On success the
    // Loop object itself stays put; only the pointer to it moves into loop_.
    Loop::Lock lock(**l);
    const auto deadline = after(opts_.request_timeout);
    std::map<Key, std::string> now;
    for (AudioDirection d : {AudioDirection::Input, AudioDirection::Output}) {
        auto devs = list(**l, d, deadline);
        if (!devs) return std::unexpected(devs.error());
        for (const auto& dev : *devs)
            if (!dev.info.monitor) now.emplace(Key{d, dev.index}, dev.info.id);
    }
    auto defs = defaults(**l, deadline);
    if (!defs) return std::unexpected(defs.error());
    // The first attach has nothing to compare with, so it fills the tables silently.
    if (report_changes) {
        // Indices change with a server restart: compare by id.
        auto has = [](const std::map<Key, std::string>& m, const std::string& id) {
            return std::ranges::any_of(m, [&](const auto& kv) { return kv.second == id; });
        };
        // Removals go out before additions. A device that moved from index 3 to 7 but kept its id
        // is in both maps and causes neither.
        for (const auto& [k, id] : known_)
            if (!has(now, id)) send(notice::Removed{id});
        for (const auto& [k, id] : now)
            if (!has(known_, id)) send(notice::Added{id});
        if (defs->sink && defs->sink != defaults_.sink)
            send(notice::DefaultChanged{AudioDirection::Output,
                                        endpoint_id(AudioDirection::Output, *defs->sink)});
        if (defs->source && defs->source != defaults_.source)
            send(notice::DefaultChanged{AudioDirection::Input,
                                        endpoint_id(AudioDirection::Input, *defs->source)});
    }
    // Stored before subscribing: if that fails, the next attempt compares with what has already
    // been reported and does not send it twice.
    known_ = std::move(now);
    defaults_ = *defs;
    pa_context_set_subscribe_callback((*l)->context(), &subscribe_cb, this);
    const auto mask = static_cast<pa_subscription_mask_t>(
        PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER);
    if (!(*l)->run(pa_context_subscribe((*l)->context(), mask, nullptr, nullptr), deadline))
        return std::unexpected("subscribe: " + (*l)->error());
    (*l)->on_lost([this] {
        // Only flags the loss. Destroying a loop joins its thread, which cannot be done from that
        // same thread, so run() does it.
        std::lock_guard g(mu_);
        lost_ = true;
        cv_.notify_all();
    });
    // The old loop (if any) was already dead; it is dropped outside its own thread below.
    std::unique_ptr<Loop> old;
    {
        std::lock_guard g(mu_);
        old = std::exchange(loop_, std::move(*l));
        lost_ = false;
    }
    return {};
}

void PulseDeviceWatch::start_thread() {
    thread_ = std::thread([this] {
        rt::set_current_thread_name("mrm-pulse-recon");
        run();
    });
}

// Sleeps until a loss or a stop, and a stop wins if both are set. After a loss the first attempt
// is immediate; the two-second wait comes only after a failure.
void PulseDeviceWatch::run() {
    for (;;) {
        std::unique_ptr<Loop> dead;
        {
            std::unique_lock g(mu_);
            cv_.wait(g, [&] { return stop_ || lost_; });
            if (stop_) return;
            // Taken under mu_ but destroyed after it is released: the on_lost handler locks mu_,
            // so joining the loop thread with it held could deadlock.
            dead = std::move(loop_);
        }
        dead.reset();  // joins its thread: no callback of the old connection runs any more
        while (!attach(true)) {
            std::unique_lock g(mu_);
            // True means stop_ was set, which ends the wait early; a timeout gives false and tries
            // again.
            if (cv_.wait_for(g, kWatchReconnectEvery, [&] { return stop_; })) return;
        }
    }
}

// The reconnect thread must end first, since it may replace loop_. If it is inside attach(), the
// join waits for that attempt to finish.
PulseDeviceWatch::~PulseDeviceWatch() {
    {
        std::lock_guard g(mu_);
        stop_ = true;
        cv_.notify_all();
    }
    // Not joinable when the first attach failed, because the thread was never started.
    if (thread_.joinable()) thread_.join();
    if (loop_) {
        {
            Loop::Lock lock(*loop_);
            loop_->on_lost(nullptr);
            pa_context_set_subscribe_callback(loop_->context(), nullptr, nullptr);
        }
        // Outside the lock's scope: resetting joins the loop thread, which may need that lock to
        // finish.
        loop_.reset();
    }
}

}  // namespace

// The first connection is made on the caller's thread, so its error is returned directly; later
// losses are retried in the background.
std::expected<std::unique_ptr<DeviceWatch>, EngineError> watch_devices(const PulseOptions& o,
                                                                       Mailbox<DeviceNotice> sink) {
    auto w = std::make_unique<PulseDeviceWatch>(o, std::move(sink));
    if (auto r = w->attach(false); !r) return std::unexpected(EngineError::device(r.error()));
    w->start_thread();
    return std::unique_ptr<DeviceWatch>(std::move(w));
}

}  // namespace mrm::voice::audio::pulse
