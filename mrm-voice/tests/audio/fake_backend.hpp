/*
 * Lets engine tests run without sound hardware: an in-memory backend answers listing, watch and
 * open calls from scripted state, and a scripted processing loop drains the engine's messages. A
 * successful open or watch stores the caller's ring, wake, mailbox or feed in the backend, and the
 * drive calls push through those stored ends, so the engine must have opened or subscribed before
 * a test drives anything. Watches and stream handles hold a plain reference to the backend and
 * write to it in their destructors, so the backend must outlive them. ScriptedDsp shares a locked
 * log with its loop, and eventually() lets the test thread wait for either side to catch up.
 */
#pragma once
// A scripted sound system for the engine's tests: endpoints and defaults the test sets, opens
// that succeed or fail as scripted and are recorded, and hands to push device notices, end a
// capture or render an output buffer. Every member is guarded by one lock, since the control
// thread calls it while the test thread scripts and reads it.
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/devices.hpp"
#include "mrm/voice/audio/backend.hpp"
#include "mrm/voice/audio/processing.hpp"
#include "mrm/voice/audio/render.hpp"

namespace mrm::voice::audio::testing {

// The id is built from the name and direction alone, so a label changes only the name field;
// without a label the name fills both.
inline EndpointInfo mic(std::string name, std::string label = {}) {
    EndpointInfo e;
    e.id = endpoint_id(AudioDirection::Input, name);
    e.name = label.empty() ? name : label;
    e.direction = AudioDirection::Input;
    return e;
}
inline EndpointInfo speaker(std::string name, std::string label = {}) {
    EndpointInfo e;
    e.id = endpoint_id(AudioDirection::Output, name);
    e.name = label.empty() ? name : label;
    e.direction = AudioDirection::Output;
    return e;
}

// Scripted failures come in two kinds. The listing and watch flags hold until they are set back to
// false, while capture and output failures are queues from which each open takes one, oldest
// first.
class FakeBackend final : public AudioBackend {
  public:
    struct CaptureOpen {
        std::optional<std::string> device_id;
        std::uint64_t generation;
    };
    struct OutputOpen {
        std::optional<std::string> device_id;
    };

    // ---- script ----
    void set_endpoints(std::vector<EndpointInfo> eps, std::optional<std::string> def_in,
                       std::optional<std::string> def_out) {
        std::lock_guard l(mu_);
        // Replaces endpoints and both defaults in one step but sends nothing; a test that also
        // wants a device notice sent calls notify() itself.
        snap_ = {std::move(eps), std::move(def_in), std::move(def_out)};
    }
    void fail_listing(bool f) {
        std::lock_guard l(mu_);
        list_fails_ = f;
    }
    // Two calls make the next two opens fail in that order, and the third one succeeds.
    void script_capture_failure(CaptureError e) {
        std::lock_guard l(mu_);
        capture_failures_.push_back(std::move(e));
    }
    // Read when a capture opens. One that is already running keeps the rate in the CaptureInfo it
    // was built with.
    void set_capture_rate(std::uint32_t r) {
        std::lock_guard l(mu_);
        capture_rate_ = r;
    }
    // Rates of output devices by id; a missing id fails "output device not found: …".
    void set_output_rate(const std::string& id, std::uint32_t rate) {
        std::lock_guard l(mu_);
        // open_output reads the same table, so an endpoint listed in the snapshot still cannot be
        // opened until it has a rate here.
        output_rates_[id] = rate;
    }
    // Makes rate queries and new opens for this id fail while the snapshot still lists it; a
    // stream that is already open is not touched.
    void clear_output_rate(const std::string& id) {
        std::lock_guard l(mu_);
        output_rates_.erase(id);
    }
    void script_output_failure(std::string text) {
        std::lock_guard l(mu_);
        output_failures_.push_back(std::move(text));
    }
    void fail_watch(bool f) {
        std::lock_guard l(mu_);
        watch_fails_ = f;
    }
    void fail_mic_watch(bool f) {
        std::lock_guard l(mu_);
        mic_watch_fails_ = f;
    }

    // ---- drive ----
    bool notify(DeviceNotice n) {
        std::lock_guard l(mu_);
        // False covers two cases: no sink is stored, because nothing subscribed yet or the watch
        // was destroyed, and the mailbox did not take the notice.
        return device_sink_.valid() && device_sink_.try_send(std::move(n)).has_value();
    }
    bool mic_in_use(AudioEvent e) {
        std::lock_guard l(mu_);
        return mic_sink_.valid() && mic_sink_.try_send(std::move(e)).has_value();
    }
    // Ends the capture of this generation as the device thread would.
    void end_capture(CaptureEnded e) {
        // Only sends the ending, unchecked, to the mailbox of the latest successful open.
        // capture_running() stays true until the engine destroys the handle.
        std::lock_guard l(mu_);
        (void)capture_ended_.try_send(std::move(e));
    }
    // Writes samples into the running capture's ring and wakes the processing thread.
    std::size_t capture_samples(std::span<const float> s) {
        std::lock_guard l(mu_);
        // The push comes before the wake, so a thread woken by it finds the samples already in the
        // ring. Closing a capture leaves its ring and wake stored here, so a push after that still
        // goes to the old ring.
        const auto n = capture_ring_.push(s);
        // The wake is null until a first capture has opened.
        if (capture_wake_) capture_wake_->try_send();
        return n;
    }
    void render_failure(std::optional<std::string> text) {
        std::lock_guard l(mu_);
        (void)render_notify_.try_send(RenderNotice{std::move(text)});
    }
    // One device buffer of `frames` mono frames through the open stream; empty without one.
    std::vector<float> render(std::size_t frames) {
        std::shared_ptr<FeedCell> feed;
        {
            // The cell is copied out under the lock and rendered after it is released, so the
            // backend's lock is not held during output_f32, and the shared pointer keeps the cell
            // alive if another open replaces feed_ meanwhile.
            std::lock_guard l(mu_);
            // An empty result tells a closed stream apart from silence, which would still fill
            // `frames` samples.
            if (!stream_open_) return {};
            feed = feed_;
        }
        std::vector<float> buf(frames);
        output_f32(*feed, buf, 1);
        return buf;
    }

    // ---- observe ----
    bool stream_resting() {
        std::lock_guard l(mu_);
        return stream_resting_;
    }
    // Holds each set_resting call in order, repeats included and across streams, whereas
    // stream_resting() gives only the current state.
    std::vector<bool> rest_calls() {
        std::lock_guard l(mu_);
        return rest_calls_;
    }
    std::vector<CaptureOpen> capture_opens() {
        std::lock_guard l(mu_);
        return capture_opens_;
    }
    std::vector<OutputOpen> output_opens() {
        std::lock_guard l(mu_);
        return output_opens_;
    }
    // Counts live handles, not a flag, so when a new capture opens before the old handle is
    // destroyed the answer stays true throughout.
    bool capture_running() {
        std::lock_guard l(mu_);
        return capture_live_ > 0;
    }
    bool watching() {
        std::lock_guard l(mu_);
        return device_sink_.valid() && watch_live_ > 0;
    }
    int retells() {
        std::lock_guard l(mu_);
        return retells_;
    }
    std::vector<std::vector<std::uint32_t>> ignored() {
        std::lock_guard l(mu_);
        return ignored_;
    }

    // ---- AudioBackend ----
    std::expected<EndpointSnapshot, EngineError> list_endpoints() override {
        std::lock_guard l(mu_);
        if (list_fails_) return std::unexpected(EngineError::device("listing refused"));
        return snap_;
    }
    // Does not look at the listing flag, so one endpoint can still be read while list_endpoints()
    // is refused.
    std::expected<EndpointInfo, EngineError> read_endpoint(const std::string& id) override {
        std::lock_guard l(mu_);
        for (const auto& e : snap_.endpoints)
            if (e.id == id) return e;
        return std::unexpected(EngineError::device("no such endpoint " + id));
    }
    std::expected<std::unique_ptr<DeviceWatch>, EngineError> watch_devices(
        Mailbox<DeviceNotice> sink) override {
        std::lock_guard l(mu_);
        // Refusing before the sink is stored leaves the earlier sink and the live count as they
        // were.
        if (watch_fails_) return std::unexpected(EngineError::device("subscribe refused"));
        device_sink_ = std::move(sink);
        ++watch_live_;
        return std::make_unique<Watch>(*this);
    }
    std::expected<std::unique_ptr<MicInUseWatch>, std::string> watch_mic_in_use(
        Mailbox<AudioEvent> sink) override {
        std::lock_guard l(mu_);
        if (mic_watch_fails_) return std::unexpected(std::string("spawn: Resource temporarily unavailable"));
        mic_sink_ = std::move(sink);
        return std::make_unique<MicWatch>(*this);
    }
    std::expected<std::unique_ptr<CaptureHandle>, CaptureError> open_capture(CaptureRequest req) override {
        std::lock_guard l(mu_);
        // Recorded before the failure check, so capture_opens() shows refused attempts too and a
        // test can count retries.
        capture_opens_.push_back({req.device_id, req.generation});
        if (!capture_failures_.empty()) {
            auto e = std::move(capture_failures_.front());
            capture_failures_.pop_front();
            return std::unexpected(std::move(e));
        }
        CaptureInfo info;
        // The requested id wins, then the default input. With default "in-a" and no requested id,
        // the device name becomes "name of in-a".
        info.device_id = req.device_id.value_or(snap_.default_input.value_or(""));
        info.device_name = "name of " + info.device_id;
        info.sample_rate = capture_rate_;
        info.channels = 1;
        info.raw = req.raw;
        // Reached only when the open succeeds, so a scripted failure leaves the previous capture's
        // ring, wake and mailbox in place.
        capture_ring_ = std::move(req.ring);
        capture_wake_ = req.wake;
        capture_ended_ = req.ended;
        ++capture_live_;
        return std::make_unique<Capture>(*this, std::move(info));
    }
    std::expected<std::uint32_t, EngineError> output_device_rate(
        const std::optional<std::string>& id) override {
        std::lock_guard l(mu_);
        // The prefix is stripped only in this lookup. open_output uses the id exactly as passed,
        // so rates must be stored under the stripped id and opens must carry it.
        const std::string key =
            id ? std::string(strip_user_prefix(std::string_view(*id))) : snap_.default_output.value_or("");
        auto it = output_rates_.find(key);
        if (it == output_rates_.end())
            return std::unexpected(
                EngineError::device(id ? "output device not found: " + key : "no default output device"));
        return it->second;
    }
    std::expected<OutputStream, EngineError> open_output(OutputRequest req) override {
        std::lock_guard l(mu_);
        // As with captures, the attempt is logged before anything can fail.
        output_opens_.push_back({req.device_id});
        // Checked before the device lookup, so a scripted failure is used up even when the id has
        // no rate.
        if (!output_failures_.empty()) {
            auto t = std::move(output_failures_.front());
            output_failures_.pop_front();
            return std::unexpected(EngineError::device("build output stream: " + t));
        }
        const std::string key = req.device_id ? *req.device_id : snap_.default_output.value_or("");
        auto it = output_rates_.find(key);
        if (it == output_rates_.end())
            return std::unexpected(EngineError::device("output device not found: " + key));
        // The feed, mailbox and open flag change together under the lock, so render() cannot see
        // an open stream with the feed of an earlier one.
        feed_ = req.feed;
        render_notify_ = req.notify;
        stream_open_ = true;
        return OutputStream{std::make_unique<Stream>(*this), "name of " + key, key, it->second, 2};
    }

  private:
    // Destroying the watch is how the engine unsubscribes: the sink is cleared, and notify()
    // returns false from then on.
    struct Watch final : DeviceWatch {
        explicit Watch(FakeBackend& b) : b(b) {}
        ~Watch() override {
            std::lock_guard l(b.mu_);
            --b.watch_live_;
            b.device_sink_ = {};
        }
        FakeBackend& b;
    };
    // Records what the engine asks of the microphone watch without acting on it; neither call
    // sends an event, so a test that expects one must call mic_in_use().
    struct MicWatch final : MicInUseWatch {
        explicit MicWatch(FakeBackend& b) : b(b) {}
        void set_ignored(std::vector<std::uint32_t> pids) override {
            std::lock_guard l(b.mu_);
            b.ignored_.push_back(std::move(pids));
        }
        void retell() override {
            std::lock_guard l(b.mu_);
            ++b.retells_;
        }
        ~MicWatch() override {
            std::lock_guard l(b.mu_);
            b.mic_sink_ = {};
        }
        FakeBackend& b;
    };
    // Destruction lowers the live count and leaves the stored ring, wake and mailbox alone.
    struct Capture final : CaptureHandle {
        Capture(FakeBackend& b, CaptureInfo i) : b(b), i(std::move(i)) {}
        ~Capture() override {
            std::lock_guard l(b.mu_);
            --b.capture_live_;
        }
        const CaptureInfo& info() const override { return i; }
        FakeBackend& b;
        CaptureInfo i;
    };
    struct Stream final : OutputStreamHandle {
        explicit Stream(FakeBackend& b) : b(b) {}
        ~Stream() override {
            std::lock_guard l(b.mu_);
            // feed_ stays set after a close; this flag is what makes render() return nothing. The
            // resting state is reset too, without an entry in rest_calls_.
            b.stream_open_ = false;
            b.stream_resting_ = false;
        }
        void set_resting(bool resting) override {
            std::lock_guard l(b.mu_);
            b.stream_resting_ = resting;
            b.rest_calls_.push_back(resting);
        }
        FakeBackend& b;
    };

    // Not recursive, and the handle destructors lock it, so no member may destroy a handle while
    // holding it.
    std::mutex mu_;
    EndpointSnapshot snap_;
    bool list_fails_ = false;
    bool watch_fails_ = false;
    bool mic_watch_fails_ = false;
    std::deque<CaptureError> capture_failures_;
    std::deque<std::string> output_failures_;
    std::map<std::string, std::uint32_t> output_rates_;
    std::uint32_t capture_rate_ = 48000;
    std::vector<CaptureOpen> capture_opens_;
    std::vector<OutputOpen> output_opens_;
    std::vector<std::vector<std::uint32_t>> ignored_;
    int retells_ = 0;
    Mailbox<DeviceNotice> device_sink_;
    Mailbox<AudioEvent> mic_sink_;
    Mailbox<CaptureEnded> capture_ended_;
    Mailbox<RenderNotice> render_notify_;
    RingProducer<float> capture_ring_;
    std::shared_ptr<WakeTokens> capture_wake_;
    std::shared_ptr<FeedCell> feed_;
    int capture_live_ = 0;
    int watch_live_ = 0;
    bool stream_open_ = false;
    bool stream_resting_ = false;
    std::vector<bool> rest_calls_;
};

// A processing thread for the engine's tests: records every message by its index, answers
// EndTurn with EndOfTurn, counts capture samples, and delivers what the test scripts.
class ScriptedDsp {
  public:
    // Shared between the loop and the test thread; mu must be held for any access to the other
    // fields.
    struct Log {
        std::mutex mu;
        std::vector<std::size_t> messages;  // DspMsg indices in arrival order
        std::size_t capture_samples = 0;
        std::deque<ClassedEvent> to_deliver;
        bool capture_attached = false;
        std::size_t delivered = 0;  // events handed to the delivery step
        // Rate of the latest render source, or 0 when that message carried a null source.
        std::uint32_t render_rate = 0;
    };

    // Shared because the runner's lambda keeps its own copy, so the log stays valid even if the
    // loop outlives this object.
    std::shared_ptr<Log> log = std::make_shared<Log>();

    DspRunner runner() {
        return [log = log](DspContext ctx) {
            std::vector<ClassedEvent> batch;
            std::optional<RingConsumer<float>> capture;
            std::vector<float> scratch(16384);
            for (bool stop = false; !stop;) {
                // Takes at most one message per pass, then drains samples and delivers, so a burst
                // of messages is interleaved with both.
                auto m = ctx.messages.try_recv();
                if (m) {
                    std::lock_guard l(log->mu);
                    log->messages.push_back(m->index());
                    if (auto* cs = std::get_if<dsp_msg::CaptureSource>(&*m)) {
                        // The new consumer replaces the old one, so samples still unread in the
                        // old ring are not counted.
                        capture = std::move(cs->consumer);
                        log->capture_attached = true;
                    } else if (std::holds_alternative<dsp_msg::CaptureDetached>(*m)) {
                        capture.reset();
                        log->capture_attached = false;
                    } else if (auto* rs = std::get_if<dsp_msg::RenderSource>(&*m)) {
                        log->render_rate = rs->source ? rs->source->rate : 0;
                    } else if (std::holds_alternative<dsp_msg::EndTurn>(*m)) {
                        // Added before the scripted events are collected, so within one pass the
                        // end of turn is delivered ahead of them.
                        batch.push_back({event::EndOfTurn{}, Delivery::EndOfTurn});
                    } else if (std::holds_alternative<dsp_msg::Stop>(*m)) {
                        stop = true;
                    }
                } else if (m.error() == rt::RecvError::closed) {
                    // With the mailbox closed no Stop can arrive any more, so the loop ends here
                    // as well. Either way the current pass still drains samples and delivers.
                    stop = true;
                } else {
                    (void)ctx.capture_wake->try_take();
                }
                if (capture) {
                    while (std::size_t n = capture->pop(std::span<float>(scratch))) {
                        // Locked for each chunk only to add the count, so a test reading the log
                        // does not wait for the pop.
                        std::lock_guard l(log->mu);
                        log->capture_samples += n;
                    }
                }
                {
                    std::lock_guard l(log->mu);
                    while (!log->to_deliver.empty()) {
                        batch.push_back(std::move(log->to_deliver.front()));
                        log->to_deliver.pop_front();
                    }
                }
                // Read before the call, so the count does not depend on what deliver() leaves in
                // the batch.
                const std::size_t n = batch.size();
                ctx.delivery.deliver(batch);
                {
                    std::lock_guard l(log->mu);
                    // Raised only after deliver() has returned, so a test that sees the new count
                    // knows the delivery step has run.
                    log->delivered += n;
                }
                // Sleeps only when the queue was empty. script() wakes nobody, so the 2 ms limit
                // is what gets its events picked up.
                if (!m && !stop) ctx.wake->wait_for(std::chrono::milliseconds(2));
            }
        };
    }
    void script(ClassedEvent e) {
        std::lock_guard l(log->mu);
        log->to_deliver.push_back(std::move(e));
    }
    std::vector<std::size_t> messages() {
        std::lock_guard l(log->mu);
        return log->messages;
    }
    std::size_t delivered() {
        std::lock_guard l(log->mu);
        return log->delivered;
    }
    std::size_t capture_samples() {
        std::lock_guard l(log->mu);
        return log->capture_samples;
    }
};

// Polls until `pred` holds; a generous guard against a hang, never a timing assertion.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds guard = std::chrono::seconds(10)) {
    // Uses the steady clock, so a change of the system time neither shortens nor stretches the
    // guard.
    const auto until = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last check, since the condition may have come true during the final sleep; a zero guard
    // therefore still tests it once.
    return pred();
}

}  // namespace mrm::voice::audio::testing
