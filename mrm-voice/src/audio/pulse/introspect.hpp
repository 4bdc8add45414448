#pragma once
// The server's devices read into the engine's records. Every call here runs with the loop's
// lock held and waits at most until the deadline.
#include <pulse/pulseaudio.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "loop.hpp"
#include "mrm/voice/audio/types.hpp"

namespace mrm::voice::audio::pulse {

struct Device {
    EndpointInfo info;
    std::string server_name;  // the sink or source name
    std::uint32_t index = PA_INVALID_INDEX;
    std::uint32_t rate = 0;
    std::uint8_t channels = 0;
    pa_channel_map map{};
    bool echo_cancelling = false;  // the server's own echo canceller (a filter source)
};

Device device_of(const pa_sink_info& s);
Device device_of(const pa_source_info& s);

struct Defaults {
    std::optional<std::string> sink;  // server names
    std::optional<std::string> source;
};

std::expected<std::vector<Device>, std::string> list(Loop& l, AudioDirection d, Deadline deadline);
std::expected<Defaults, std::string> defaults(Loop& l, Deadline deadline);
// None when the server has no device of that name.
std::expected<std::optional<Device>, std::string> find(Loop& l, AudioDirection d, const std::string& name,
                                                       Deadline deadline);

// A ready stream's latency as opened, in whole milliseconds: its fragment (record) or target
// (playback) as the server settled them, which with "adjust latency" covers the device too.
std::uint32_t opened_latency_ms(pa_stream* s, bool record);

// The server name in an id of the direction ("output:NAME" -> NAME), none for any other id.
std::optional<std::string> server_name_of(std::string_view id, AudioDirection d);

}  // namespace mrm::voice::audio::pulse
