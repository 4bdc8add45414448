/*
 * Turns libpulse's callback-style replies about sinks, sources and the server into plain values or
 * an error text. A query keeps its collector on its own stack, passes its address to libpulse and
 * sleeps in Loop::run; the callbacks fill the collector on the loop thread and signal the sleeper.
 * The strings and ports in an info struct last only as long as the callback, so device_of copies
 * them there and then. The caller must hold the loop's lock, which also keeps callback and query
 * from touching the collector at the same time.
 */
#include "introspect.hpp"

#include "audio/devices.hpp"

namespace mrm::voice::audio::pulse {

namespace {

template <class Info>
DeviceFacts facts_of(const Info& s) {
    DeviceFacts f;
    f.properties = properties(s.proplist);
    // A device without ports has no active port; its port facts then keep their defaults.
    if (s.active_port != nullptr) {
        f.active_port = s.active_port->name != nullptr ? s.active_port->name : "";
        f.active_port_type = s.active_port->type;
    }
    return f;
}

template <class Info>
Device common(const Info& s, AudioDirection d) {
    Device dev;
    dev.server_name = s.name != nullptr ? s.name : "";
    dev.index = s.index;
    dev.rate = s.sample_spec.rate;
    dev.channels = s.sample_spec.channels;
    dev.map = s.channel_map;
    dev.info.id = endpoint_id(d, dev.server_name);
    dev.info.name = s.description != nullptr ? s.description : "";
    dev.info.direction = d;
    const DeviceFacts f = facts_of(s);
    const DeviceTraits t = read_device_traits(f);
    dev.info.bluetooth = t.bluetooth;
    dev.info.bt_hands_free = t.bt_hands_free;
    dev.info.headphones = t.headphones;
    return dev;
}

struct Collect {
    Loop* loop;
    AudioDirection dir;
    std::vector<Device> out;
    bool no_entity = false;
};

// Called once per sink with eol 0, then a last time with eol nonzero and no info. Only that last
// call signals: three sinks give three pushes and one wake-up.
void sink_cb(pa_context* /*c*/, const pa_sink_info* i, int eol, void* ud) {
    auto* c = static_cast<Collect*>(ud);
    if (eol < 0) c->no_entity = true;
    if (eol == 0 && i != nullptr) c->out.push_back(device_of(*i));
    if (eol != 0) c->loop->signal();
}

void source_cb(pa_context* /*c*/, const pa_source_info* i, int eol, void* ud) {
    auto* c = static_cast<Collect*>(ud);
    if (eol < 0) c->no_entity = true;
    if (eol == 0 && i != nullptr) c->out.push_back(device_of(*i));
    if (eol != 0) c->loop->signal();
}

struct ServerCollect {
    Loop* loop;
    Defaults d;
};

void server_cb(pa_context* /*c*/, const pa_server_info* i, void* ud) {
    auto* s = static_cast<ServerCollect*>(ud);
    if (i != nullptr) {
        if (i->default_sink_name != nullptr && *i->default_sink_name != '\0')
            s->d.sink = i->default_sink_name;
        if (i->default_source_name != nullptr && *i->default_source_name != '\0')
            s->d.source = i->default_source_name;
    }
    s->loop->signal();
}

// Words a failed run: if the context is still ready the request is taken to have timed out,
// otherwise the context's last error is the reason.
std::string failure(Loop& l) {
    return l.alive() ? std::string("sound server: request timed out") : l.error();
}

}  // namespace

Device device_of(const pa_sink_info& s) {
    return common(s, AudioDirection::Output);
}

Device device_of(const pa_source_info& s) {
    Device d = common(s, AudioDirection::Input);
    d.info.monitor = s.monitor_of_sink != PA_INVALID_INDEX;
    const auto props = properties(s.proplist);
    // A second sign of a monitor source; it can set the flag but not clear one found through
    // monitor_of_sink.
    if (auto it = props.find(PA_PROP_DEVICE_CLASS); it != props.end() && it->second == "monitor")
        d.info.monitor = true;
    // module-echo-cancel and PipeWire's echo-cancel publish a filter source for the phone role.
    if (auto it = props.find("device.intended_roles");
        it != props.end() && it->second.contains("phone") && d.server_name.contains("echo"))
        d.echo_cancelling = true;
    return d;
}

std::expected<std::vector<Device>, std::string> list(Loop& l, AudioDirection d, Deadline deadline) {
    // The callbacks write to this local, which works because run returns only once the operation
    // has ended or been cancelled, after which libpulse no longer calls back.
    Collect c{&l, d, {}};
    pa_operation* op = d == AudioDirection::Output
                           ? pa_context_get_sink_info_list(l.context(), &sink_cb, &c)
                           : pa_context_get_source_info_list(l.context(), &source_cb, &c);
    if (!l.run(op, deadline)) return std::unexpected(failure(l));
    // Without the move the vector would be copied, since a member of a local is not moved from
    // implicitly.
    return std::move(c.out);
}

std::expected<Defaults, std::string> defaults(Loop& l, Deadline deadline) {
    ServerCollect s{&l, {}};
    if (!l.run(pa_context_get_server_info(l.context(), &server_cb, &s), deadline))
        return std::unexpected(failure(l));
    return s.d;
}

std::expected<std::optional<Device>, std::string> find(Loop& l, AudioDirection d, const std::string& name,
                                                       Deadline deadline) {
    Collect c{&l, d, {}};
    pa_operation* op = d == AudioDirection::Output
                           ? pa_context_get_sink_info_by_name(l.context(), name.c_str(), &sink_cb, &c)
                           : pa_context_get_source_info_by_name(l.context(), name.c_str(), &source_cb, &c);
    if (!l.run(op, deadline)) {
        if (l.alive() && c.no_entity) return std::optional<Device>();
        return std::unexpected(failure(l));
    }
    // An error reply also completes the operation, so an unknown name arrives here with nothing
    // collected.
    if (c.out.empty()) return std::optional<Device>();
    return std::optional<Device>(std::move(c.out.front()));
}

std::uint32_t opened_latency_ms(pa_stream* s, bool record) {
    // With "adjust latency" the server sizes the device's buffer so that the whole path takes
    // what was asked: the record fragment, or the playback target, as it settled them.
    const pa_buffer_attr* a = pa_stream_get_buffer_attr(s);
    const pa_sample_spec* format = pa_stream_get_sample_spec(s);
    if (a == nullptr || format == nullptr) return 0;
    const pa_usec_t us = pa_bytes_to_usec(record ? a->fragsize : a->tlength, format);
    // Rounds to the nearest millisecond: at 48 kHz, stereo, 16 bit, 2016 bytes are 10500 us and
    // give 11, while 2000 bytes are 10416 us and give 10.
    return static_cast<std::uint32_t>((us + 500) / 1000);
}

std::optional<std::string> server_name_of(std::string_view id, AudioDirection d) {
    id = strip_user_prefix(id);
    const std::string_view prefix = d == AudioDirection::Output ? kOutputIdPrefix : kInputIdPrefix;
    // A bare prefix names no device and gives none, not an empty name.
    if (!id.starts_with(prefix) || id.size() == prefix.size()) return std::nullopt;
    return std::string(id.substr(prefix.size()));
}

}  // namespace mrm::voice::audio::pulse
