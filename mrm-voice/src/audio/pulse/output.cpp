// The output stream: float32 at the sink's own rate and channels on the loop "mrm-render". The
// write callback fills exactly what the server asks for through the engine's output callback,
// writing into the server's own buffer (no copy, no allocation). At rest the stream is corked: the
// server stops asking (and the loop stops waking) until it is uncorked before the next sound; what
// it still holds of the last silence plays first, then the new sound, primed as ever.
#include <algorithm>
#include <span>

#include "audio/devices.hpp"
#include "introspect.hpp"
#include "loop.hpp"
#include "parts.hpp"

namespace mrm::voice::audio::pulse {

namespace {

constexpr std::uint32_t kTargetMs = 20;  // the server's buffer; the callback primes 60 ms on top
constexpr std::uint32_t kRequestMs = 5;

class PulseOutput final : public OutputStreamHandle {
  public:
    explicit PulseOutput(OutputRequest r) : req_(std::move(r)) {
        std::lock_guard g(req_.feed->mu);
        shared_ = req_.feed->feed.shared;
    }
    ~PulseOutput() override;

    std::expected<OutputStream, EngineError> open(const PulseOptions& o, std::unique_ptr<PulseOutput>& self);
    void set_resting(bool resting) override;

  private:
    static void state_cb(pa_stream* s, void* self);
    static void write_cb(pa_stream* s, std::size_t nbytes, void* self);
    void report(RenderNotice n);

    OutputRequest req_;
    std::shared_ptr<PlaybackShared> shared_;
    std::unique_ptr<Loop> loop_;
    pa_stream* stream_ = nullptr;
    unsigned channels_ = 1;
    bool opened_ = false;
    bool ended_ = false;
};

void PulseOutput::report(RenderNotice n) {
    if (!opened_ || ended_) return;
    ended_ = true;
    (void)req_.notify.try_send(std::move(n));
}

void PulseOutput::state_cb(pa_stream* s, void* self) {
    auto* o = static_cast<PulseOutput*>(self);
    if (pa_stream_get_state(s) == PA_STREAM_FAILED) {
        const int err = pa_context_errno(pa_stream_get_context(s));
        // A stream that may not move is killed when its device goes away.
        if (err == PA_ERR_KILLED || err == PA_ERR_NOENTITY)
            o->report(RenderNotice{});
        else
            o->report(RenderNotice{server_error(err)});
    } else if (pa_stream_get_state(s) == PA_STREAM_TERMINATED) {
        o->report(RenderNotice{std::string("sound server: stream ended")});
    }
    o->loop_->signal();
}

void PulseOutput::write_cb(pa_stream* s, std::size_t nbytes, void* self) {
    auto* o = static_cast<PulseOutput*>(self);
    const std::size_t frame_bytes = sizeof(float) * o->channels_;
    while (nbytes >= frame_bytes) {
        void* data = nullptr;
        std::size_t n = nbytes;
        if (pa_stream_begin_write(s, &data, &n) < 0 || data == nullptr) break;
        n -= n % frame_bytes;
        if (n == 0) {
            pa_stream_cancel_write(s);
            break;
        }
        output_f32(*o->req_.feed, std::span<float>(static_cast<float*>(data), n / sizeof(float)),
                   o->channels_);
        if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) break;
        nbytes -= std::min(nbytes, n);
    }
    pa_usec_t latency = 0;
    int negative = 0;
    // A negative reading is an underrun (the server read past what we wrote, as under load): it says
    // nothing of the device's delay, so the last real figure stays.
    if (o->shared_ && pa_stream_get_latency(s, &latency, &negative) == 0 && negative == 0 && latency > 0)
        o->shared_->output_latency_us.store(
            static_cast<std::uint32_t>(std::min<pa_usec_t>(latency, UINT32_MAX)), std::memory_order_relaxed);
}

std::expected<OutputStream, EngineError> PulseOutput::open(const PulseOptions& o,
                                                           std::unique_ptr<PulseOutput>& self) {
    const Deadline deadline = after(o.request_timeout + o.connect_timeout);
    auto l = Loop::connect(o, "mrm-render");
    if (!l) return std::unexpected(EngineError::device(l.error()));
    loop_ = std::move(*l);
    Loop::Lock lock(*loop_);

    std::string name;
    std::string shown;  // the id as the user gave it, for the error
    if (req_.device_id) {
        shown = std::string(strip_user_prefix(std::string_view(*req_.device_id)));
        auto n = server_name_of(shown, AudioDirection::Output);
        if (!n) return std::unexpected(EngineError::device("output device not found: " + shown));
        name = std::move(*n);
    } else {
        auto defs = defaults(*loop_, deadline);
        if (!defs) return std::unexpected(EngineError::device(defs.error()));
        if (!defs->sink) return std::unexpected(EngineError::device("no default output device"));
        name = *defs->sink;
    }
    auto found = find(*loop_, AudioDirection::Output, name, deadline);
    if (!found) return std::unexpected(EngineError::device(found.error()));
    if (!*found)
        return std::unexpected(EngineError::device(req_.device_id ? "output device not found: " + shown
                                                                  : std::string("no default output device")));
    const Device& dev = **found;

    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, dev.rate, dev.channels};
    if (!pa_sample_spec_valid(&spec))
        return std::unexpected(EngineError::device("output config: unsupported device format"));
    channels_ = spec.channels;
    pa_channel_map map = dev.map;
    if (!pa_channel_map_compatible(&map, &spec))
        pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    pa_proplist* props = pa_proplist_new();
    pa_proplist_sets(props, PA_PROP_MEDIA_NAME, "Speech");
    // No media role: "phone" would route us through the server's own echo canceller.
    stream_ = pa_stream_new_with_proplist(loop_->context(), "Speech", &spec, &map, props);
    pa_proplist_free(props);
    if (stream_ == nullptr)
        return std::unexpected(EngineError::device("build output stream: " + loop_->error()));
    pa_stream_set_state_callback(stream_, &PulseOutput::state_cb, this);
    pa_stream_set_write_callback(stream_, &PulseOutput::write_cb, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetMs * PA_USEC_PER_MSEC, &spec));
    attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kRequestMs * PA_USEC_PER_MSEC, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY |
                                       PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING);
    if (pa_stream_connect_playback(stream_, dev.server_name.c_str(), &attr, flags, nullptr, nullptr) < 0)
        return std::unexpected(EngineError::device("start output stream: " + loop_->error()));
    pa_stream* s = stream_;
    const bool settled = loop_->wait(
        [s] {
            const auto st = pa_stream_get_state(s);
            return st == PA_STREAM_READY || !PA_STREAM_IS_GOOD(st);
        },
        deadline);
    if (!settled) return std::unexpected(EngineError::device("start output stream: timed out"));
    if (pa_stream_get_state(s) != PA_STREAM_READY)
        return std::unexpected(EngineError::device("start output stream: " + loop_->error()));
    opened_ = true;
    loop_->on_lost([this] { report(RenderNotice{std::string("sound server connection lost")}); });

    OutputStream out;
    out.name = dev.info.name.empty() ? dev.server_name : dev.info.name;
    const char* opened_name = pa_stream_get_device_name(s);
    out.id = endpoint_id(AudioDirection::Output, opened_name != nullptr ? opened_name : dev.server_name);
    out.rate = pa_stream_get_sample_spec(s)->rate;
    out.channels = static_cast<std::uint16_t>(channels_);
    out.latency_ms = opened_latency_ms(s, false);
    out.stream = std::move(self);
    return out;
}

void PulseOutput::set_resting(bool resting) {
    if (!loop_) return;
    Loop::Lock lock(*loop_);
    if (stream_ == nullptr || ended_ || pa_stream_get_state(stream_) != PA_STREAM_READY) return;
    // Asynchronous: the server stops or starts asking within a round trip. A failure shows as the
    // stream's own (its state callback reports it).
    if (pa_operation* op = pa_stream_cork(stream_, resting ? 1 : 0, nullptr, nullptr)) pa_operation_unref(op);
}

PulseOutput::~PulseOutput() {
    if (!loop_) return;
    {
        Loop::Lock lock(*loop_);
        ended_ = true;
        loop_->on_lost(nullptr);
        if (stream_ != nullptr) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
    }
    loop_.reset();  // joins the loop thread: no callback runs after this
}

}  // namespace

std::expected<OutputStream, EngineError> open_output(const PulseOptions& o, OutputRequest request) {
    auto p = std::make_unique<PulseOutput>(std::move(request));
    PulseOutput* raw = p.get();
    return raw->open(o, p);
}

}  // namespace mrm::voice::audio::pulse
