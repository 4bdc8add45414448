// The libpulse backend: introspection on one shared loop, reconnected when the server went away;
// streams and watchers on loops of their own (capture.cpp, output.cpp, watch.cpp, mic_watch.cpp).
#include <mutex>

#include "audio/devices.hpp"
#include "introspect.hpp"
#include "loop.hpp"
#include "parts.hpp"

namespace mrm::voice::audio {

namespace {

using pulse::Loop;

// Answers endpoint queries over one shared connection and passes watching, capture and output on
// to functions that get a copy of, or a reference to, the same options. Queries take mu_ first and
// the loop's own lock second, and new methods must keep that order.
class PulseBackend final : public AudioBackend {
  public:
    explicit PulseBackend(PulseOptions o) : opts_(std::move(o)) {}

    std::expected<EndpointSnapshot, EngineError> list_endpoints() override {
        std::lock_guard g(mu_);
        auto l = loop();
        if (!l) return std::unexpected(EngineError::device(l.error()));
        Loop::Lock lock(**l);
        // One deadline covers both listings and the query for defaults, so together they share a
        // single request_timeout rather than getting one each. Connecting, done above, does not
        // count towards it.
        const auto deadline = pulse::after(opts_.request_timeout);
        EndpointSnapshot snap;
        for (AudioDirection d : {AudioDirection::Input, AudioDirection::Output}) {
            auto devs = pulse::list(**l, d, deadline);
            // A failure in either direction fails the whole call, so a snapshot is never half
            // filled.
            if (!devs) return std::unexpected(EngineError::device(devs.error()));
            for (auto& dev : *devs) snap.endpoints.push_back(std::move(dev.info));
        }
        auto defs = pulse::defaults(**l, deadline);
        if (!defs) return std::unexpected(EngineError::device(defs.error()));
        // A server without a default source or sink is no error; the field just stays unset.
        if (defs->source) snap.default_input = endpoint_id(AudioDirection::Input, *defs->source);
        if (defs->sink) snap.default_output = endpoint_id(AudioDirection::Output, *defs->sink);
        return snap;
    }

    std::expected<EndpointInfo, EngineError> read_endpoint(const std::string& id) override {
        // The id itself tells the direction, and from both comes the server's name for the device.
        // An id that yields neither is refused before any connection is made.
        const std::string_view bare = strip_user_prefix(std::string_view(id));
        const auto dir = flow_of_endpoint_id(bare);
        const auto name = dir ? pulse::server_name_of(bare, *dir) : std::nullopt;
        if (!name) return std::unexpected(EngineError::device("endpoint not found: " + std::string(bare)));
        std::lock_guard g(mu_);
        auto l = loop();
        if (!l) return std::unexpected(EngineError::device(l.error()));
        Loop::Lock lock(**l);
        auto dev = pulse::find(**l, *dir, *name, pulse::after(opts_.request_timeout));
        if (!dev) return std::unexpected(EngineError::device(dev.error()));
        // Two layers of result: the outer one fails when the request fails, the inner one is empty
        // when the server knows no such device.
        if (!*dev) return std::unexpected(EngineError::device("endpoint not found: " + std::string(bare)));
        return std::move((*dev)->info);
    }

    std::expected<std::unique_ptr<DeviceWatch>, EngineError> watch_devices(
        Mailbox<DeviceNotice> sink) override {
        // Does not take mu_, so a slow query on the shared loop cannot hold up the start of a
        // watcher.
        return pulse::watch_devices(opts_, std::move(sink));
    }

    std::expected<std::unique_ptr<MicInUseWatch>, std::string> watch_mic_in_use(
        Mailbox<AudioEvent> sink) override {
        return pulse::watch_mic_in_use(opts_, std::move(sink));
    }

    std::expected<std::unique_ptr<CaptureHandle>, CaptureError> open_capture(
        CaptureRequest request) override {
        return pulse::open_capture(opts_, std::move(request));
    }

    std::expected<std::uint32_t, EngineError> output_device_rate(
        const std::optional<std::string>& id) override {
        std::lock_guard g(mu_);
        auto l = loop();
        if (!l) return std::unexpected(EngineError::device(l.error()));
        Loop::Lock lock(**l);
        const auto deadline = pulse::after(opts_.request_timeout);
        // Either the given device or the server's default sink; both paths end in the same lookup
        // for its rate.
        std::string name;
        if (id) {
            const std::string_view bare = strip_user_prefix(std::string_view(*id));
            auto n = pulse::server_name_of(bare, AudioDirection::Output);
            if (!n)
                return std::unexpected(EngineError::device("output device not found: " + std::string(bare)));
            name = std::move(*n);
        } else {
            auto defs = pulse::defaults(**l, deadline);
            if (!defs) return std::unexpected(EngineError::device(defs.error()));
            if (!defs->sink) return std::unexpected(EngineError::device("no default output device"));
            name = *defs->sink;
        }
        auto dev = pulse::find(**l, AudioDirection::Output, name, deadline);
        if (!dev) return std::unexpected(EngineError::device(dev.error()));
        if (!*dev) {
            // The default was named a moment ago but can vanish before the lookup. With no id from
            // the caller to quote, the answer is the same as for having no default.
            if (!id) return std::unexpected(EngineError::device("no default output device"));
            return std::unexpected(EngineError::device(
                "output device not found: " + std::string(strip_user_prefix(std::string_view(*id)))));
        }
        return (*dev)->rate;
    }

    std::expected<OutputStream, EngineError> open_output(OutputRequest request) override {
        return pulse::open_output(opts_, std::move(request));
    }

  private:
    // The shared loop, connected anew when the server went away (mu_ held).
    std::expected<Loop*, std::string> loop() {
        if (loop_ && loop_->alive()) return loop_.get();
        // The dead loop is let go before a new one is made. If connecting fails, loop_ stays empty
        // and the next query tries again.
        loop_.reset();
        auto l = Loop::connect(opts_, "mrm-pulse");
        if (!l) return std::unexpected(l.error());
        loop_ = std::move(*l);
        return loop_.get();
    }

    PulseOptions opts_;
    // Held for a whole query, not just while fetching the loop, because another thread calling
    // loop() could otherwise destroy the one in use.
    std::mutex mu_;
    std::unique_ptr<Loop> loop_;
};

}  // namespace

// Makes no connection yet; the first query that needs the server does, so a missing server shows
// up there as an error.
std::shared_ptr<AudioBackend> make_pulse_backend(PulseOptions options) {
    return std::make_shared<PulseBackend>(std::move(options));
}

}  // namespace mrm::voice::audio
