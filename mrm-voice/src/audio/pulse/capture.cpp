// Microphone capture: one record stream of mono float32 at the source's own rate on the loop
// "mrm-capture". The read callback pushes everything the server has into the ring in one go
// and hands the processing thread one wake-up token; it never allocates or waits.
#include <algorithm>
#include <array>
#include <span>

#include "audio/devices.hpp"
#include "introspect.hpp"
#include "loop.hpp"
#include "parts.hpp"

namespace mrm::voice::audio::pulse {

namespace {

// At 48000 Hz this is 480 mono float frames, or 1920 bytes.
constexpr std::uint32_t kFragmentMs = 10;

CaptureError classify(int err) {
    switch (err) {
        case PA_ERR_NOENTITY:
            return {CaptureError::Kind::NotFound, server_error(err)};
        case PA_ERR_ACCESS:
            return {CaptureError::Kind::AccessDenied, server_error(err)};
        case PA_ERR_BUSY:
            return {CaptureError::Kind::Busy, server_error(err)};
        default:
            return {CaptureError::Kind::Failed, server_error(err)};
    }
}

// One open microphone stream together with the loop that serves it. open() connects and fills
// info_, then the callbacks feed the ring and the statistics until the stream fails or the object
// is destroyed. The callbacks receive a plain pointer to this object, so it must not move, and the
// destructor must detach them.
class PulseCapture final : public CaptureHandle {
  public:
    explicit PulseCapture(CaptureRequest r) : req_(std::move(r)) {}
    ~PulseCapture() override;
    [[nodiscard]] const CaptureInfo& info() const override { return info_; }

    std::expected<void, CaptureError> open(const PulseOptions& o);

  private:
    static void state_cb(pa_stream* s, void* self);
    static void read_cb(pa_stream* s, std::size_t nbytes, void* self);
    static void overflow_cb(pa_stream* s, void* self);
    void report(decltype(CaptureEnded::reason) reason);
    void push(std::span<const float> data);

    CaptureRequest req_;
    CaptureInfo info_;
    std::unique_ptr<Loop> loop_;
    // A reference owned by this object, released in the destructor under the loop lock.
    pa_stream* stream_ = nullptr;
    bool opened_ = false;  // the open succeeded: an end is reported once
    bool ended_ = false;
    std::size_t offered_ = 0, taken_ = 0;  // of one read callback
};

// Silent until the open has succeeded, since until then the caller gets the error as a return
// value. Later only the first reason is sent, so a stop after a lost device adds no second
// message.
void PulseCapture::report(decltype(CaptureEnded::reason) reason) {
    if (!opened_ || ended_) return;
    ended_ = true;
    (void)req_.ended.try_send(CaptureEnded{req_.generation, std::move(reason)});
}

void PulseCapture::state_cb(pa_stream* s, void* self) {
    auto* c = static_cast<PulseCapture*>(self);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) {
        const int err = pa_context_errno(pa_stream_get_context(s));
        // A stream that may not move is killed when its device goes away.
        if (err == PA_ERR_KILLED || err == PA_ERR_NOENTITY)
            c->report(CaptureEnded::DeviceLost{c->info_.device_id});
        else
            c->report(CaptureEnded::Failed{server_error(err)});
    } else if (pa_stream_get_state(s) == PA_STREAM_TERMINATED) {
        c->report(CaptureEnded::Failed{"sound server: stream ended"});
    }
    // Sent for every state change, because open() waits for the stream to become ready or fail.
    c->loop_->signal();
}

void PulseCapture::overflow_cb(pa_stream* /*s*/, void* self) {
    // The server dropped data we were too slow to read.
    static_cast<PulseCapture*>(self)->req_.stats->discontinuities.fetch_add(1, std::memory_order_relaxed);
}

void PulseCapture::push(std::span<const float> data) {
    offered_ += data.size();
    // The ring may take less than it is offered; read_cb compares the two sums afterwards.
    taken_ += req_.ring.push(data);
}

void PulseCapture::read_cb(pa_stream* s, std::size_t /*nbytes*/, void* self) {
    auto* c = static_cast<PulseCapture*>(self);
    CaptureStats& st = *c->req_.stats;
    static constexpr std::array<float, 1024> kZeros{};
    c->offered_ = c->taken_ = 0;
    // Measured before the loop below empties the buffer, because the fallback for the latency
    // needs the amount that was waiting.
    const std::size_t readable = pa_stream_readable_size(s);
    const std::size_t waiting = readable == static_cast<std::size_t>(-1) ? 0 : readable;  // -1: an error
    while (pa_stream_readable_size(s) > 0) {
        const void* data = nullptr;
        std::size_t n = 0;
        // A size of zero means there is nothing to read, and then pa_stream_drop must not be
        // called either. A null pointer with a size above zero is a hole, handled below.
        if (pa_stream_peek(s, &data, &n) < 0 || n == 0) break;
        const std::size_t frames = n / sizeof(float);
        st.packets.fetch_add(1, std::memory_order_relaxed);
        st.frames.fetch_add(frames, std::memory_order_relaxed);
        if (data == nullptr) {
            // A hole in the server's buffer: silence of that length.
            st.silent_packets.fetch_add(1, std::memory_order_relaxed);
            st.discontinuities.fetch_add(1, std::memory_order_relaxed);
            // Fed from a fixed block of zeros, so no memory is needed for any length: a hole of
            // 2500 frames goes out as 1024, 1024 and 452.
            for (std::size_t left = frames; left > 0;) {
                const std::size_t k = std::min(left, kZeros.size());
                c->push(std::span<const float>(kZeros.data(), k));
                left -= k;
            }
        } else {
            // Server memory blocks are aligned, and a frame here is one float.
            c->push(std::span<const float>(static_cast<const float*>(data), frames));
        }
        // Only now, since dropping the fragment ends the life of the memory behind data.
        pa_stream_drop(s);
    }
    // Counts callbacks that lost samples, not the samples lost.
    if (c->taken_ < c->offered_) st.overflows.fetch_add(1, std::memory_order_relaxed);
    if (c->offered_ > 0) (void)c->req_.wake->try_send();
    // From the microphone to our ring: what the source holds plus what waited for this call.
    pa_usec_t latency = 0;
    int negative = 0;
    // Used when no timing is known yet or the value is negative: the source's own delay, or 0
    // without timing information, plus the playing time of the bytes that were waiting.
    if (pa_stream_get_latency(s, &latency, &negative) != 0 || negative != 0) {
        const pa_timing_info* ti = pa_stream_get_timing_info(s);
        latency =
            (ti != nullptr ? ti->source_usec : 0) + pa_bytes_to_usec(waiting, pa_stream_get_sample_spec(s));
    }
    // Capped rather than cut to 32 bits, where a huge value would turn into a small one.
    st.latency_us.store(static_cast<std::uint32_t>(std::min<pa_usec_t>(latency, UINT32_MAX)),
                        std::memory_order_relaxed);
}

std::expected<void, CaptureError> PulseCapture::open(const PulseOptions& o) {
    // Taken before connecting, so the time spent there counts against the same limit as the
    // lookups and the wait below.
    const Deadline deadline = after(o.capture_open_timeout);
    PulseOptions co = o;
    // Connecting may not take longer than the whole open is allowed to.
    co.connect_timeout = std::min(o.connect_timeout, o.capture_open_timeout);
    auto l = Loop::connect(co, "mrm-capture");
    if (!l) return std::unexpected(CaptureError{CaptureError::Kind::Failed, l.error()});
    loop_ = std::move(*l);
    Loop::Lock lock(*loop_);

    std::optional<Device> dev;
    if (req_.device_id) {
        const std::string_view bare = strip_user_prefix(std::string_view(*req_.device_id));
        auto name = server_name_of(bare, AudioDirection::Input);
        // A device asked for by id is never replaced by another one: if it is missing, the open
        // fails with NotFound.
        if (!name) return std::unexpected(CaptureError{CaptureError::Kind::NotFound, std::string(bare)});
        auto found = find(*loop_, AudioDirection::Input, *name, deadline);
        if (!found) return std::unexpected(CaptureError{CaptureError::Kind::Failed, found.error()});
        if (!*found) return std::unexpected(CaptureError{CaptureError::Kind::NotFound, std::string(bare)});
        dev = std::move(*found);
    } else {
        // The server's default, unless that records a speaker: then the first real microphone.
        auto defs = defaults(*loop_, deadline);
        if (!defs) return std::unexpected(CaptureError{CaptureError::Kind::Failed, defs.error()});
        auto all = list(*loop_, AudioDirection::Input, deadline);
        if (!all) return std::unexpected(CaptureError{CaptureError::Kind::Failed, all.error()});
        // Monitors are passed over even when the server names one as its default; the search below
        // then takes the first source that is not a monitor.
        for (auto& d : *all)
            if (!d.info.monitor && defs->source && d.server_name == *defs->source) dev = d;
        if (!dev)
            for (auto& d : *all)
                if (!d.info.monitor) {
                    dev = d;
                    break;
                }
        if (!dev) return std::unexpected(CaptureError{CaptureError::Kind::NotFound, "no microphone"});
    }

    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, dev->rate, 1};
    // A rate the library rejects would make creating the stream fail, so 48000 Hz is requested
    // instead.
    if (!pa_sample_spec_valid(&spec)) spec.rate = 48000;
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Microphone");
    // No media role: "phone" would route us through the server's own echo canceller.
    stream_ = pa_stream_new_with_proplist(loop_->context(), "Microphone", &spec, nullptr, props);
    pa_proplist_free(props);
    if (stream_ == nullptr) return std::unexpected(classify(pa_context_errno(loop_->context())));
    // Set before the stream connects, so that no change of state or early data is missed.
    pa_stream_set_state_callback(stream_, &PulseCapture::state_cb, this);
    pa_stream_set_read_callback(stream_, &PulseCapture::read_cb, this);
    pa_stream_set_overflow_callback(stream_, &PulseCapture::overflow_cb, this);
    pa_buffer_attr attr{};
    // The value -1 leaves a field to the server. Only fragsize, the amount delivered at a time, is
    // chosen here; tlength, prebuf and minreq matter for playback alone.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentMs * PA_USEC_PER_MSEC, &spec));
    // Forbidding moves makes a vanished device end the stream, which state_cb relies on to report
    // DeviceLost. The two timing flags let read_cb ask for the latency without a round trip to the
    // server.
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_record(stream_, dev->server_name.c_str(), &attr, flags) < 0)
        return std::unexpected(classify(pa_context_errno(loop_->context())));
    pa_stream* s = stream_;
    const bool settled = loop_->wait(
        [s] {
            const auto st = pa_stream_get_state(s);
            // A failed or terminated stream also ends the wait, so an error is returned at once
            // instead of at the deadline.
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        },
        deadline);
    if (!settled) return std::unexpected(CaptureError{CaptureError::Kind::Failed, "capture open timed out"});
    if (pa_stream_get_state(s) != PA_STREAM_READY)
        return std::unexpected(classify(pa_context_errno(loop_->context())));

    // The server has the last word on which device was opened; the requested name serves only if
    // it gives none.
    const char* opened_name = pa_stream_get_device_name(s);
    info_.device_id =
        endpoint_id(AudioDirection::Input, opened_name != nullptr ? opened_name : dev->server_name);
    info_.device_name = dev->info.name;
    info_.sample_rate = pa_stream_get_sample_spec(s)->rate;
    // The device's own channel count, although the stream itself is always mono.
    info_.channels = dev->channels;
    // The server processes a stream only when asked (a role or a filter); ours are never asked.
    info_.raw = req_.raw;
    info_.oem_aec = dev->echo_cancelling;
    info_.aec_control = false;
    info_.bt_hands_free = dev->info.bt_hands_free;
    info_.format = 0;  // float32
    info_.latency_ms = opened_latency_ms(s, true);
    // Set after info_ is filled, because a DeviceLost report reads the device id from it. From
    // here on an end goes out through report().
    opened_ = true;
    loop_->on_lost([this] { report(CaptureEnded::Failed{"sound server connection lost"}); });
    return {};
}

PulseCapture::~PulseCapture() {
    // Without a loop the connection never came up, so there is no stream and nothing to detach.
    if (!loop_) return;
    {
        // The inner scope matters: the lock has to be released before loop_ is reset, since the
        // loop thread needs it to finish and would otherwise never be joined.
        Loop::Lock lock(*loop_);
        report(CaptureEnded::Stopped{});
        // The handler captured this object, so it is removed along with the stream callbacks
        // before the members go away.
        loop_->on_lost(nullptr);
        if (stream_ != nullptr) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
    }
    loop_.reset();  // joins the loop thread
}

}  // namespace

std::expected<std::unique_ptr<CaptureHandle>, CaptureError> open_capture(const PulseOptions& o,
                                                                         CaptureRequest request) {
    auto c = std::make_unique<PulseCapture>(std::move(request));
    // On failure the destructor of c undoes whatever part of the open was done.
    if (auto r = c->open(o); !r) return std::unexpected(std::move(r.error()));
    return std::unique_ptr<CaptureHandle>(std::move(c));
}

}  // namespace mrm::voice::audio::pulse
