// A level meter as volume controls make one: a record stream that asks the server for peaks only.
// The backend's tests run it as "another program" whose stream must not count as the microphone
// in use. Usage: mrm_voice_level_meter SOURCE; runs until killed.
#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

const char* g_source = nullptr;

void read_cb(pa_stream* s, std::size_t /*n*/, void* /*u*/) {
    const void* data = nullptr;
    std::size_t k = 0;
    while (pa_stream_readable_size(s) > 0 && pa_stream_peek(s, &data, &k) == 0 && k > 0) pa_stream_drop(s);
}

void state_cb(pa_context* c, void* /*u*/) {
    const auto st = pa_context_get_state(c);
    if (st == PA_CONTEXT_FAILED || st == PA_CONTEXT_TERMINATED) {
        std::fprintf(stderr, "level meter: %s\n", pa_strerror(pa_context_errno(c)));
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (st != PA_CONTEXT_READY) return;
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 25, 1};
    pa_stream* s = pa_stream_new(c, "Peak detect", &spec, nullptr);
    pa_stream_set_read_callback(s, &read_cb, nullptr);
    pa_buffer_attr a{};
    a.maxlength = a.tlength = a.prebuf = a.minreq = static_cast<std::uint32_t>(-1);
    a.fragsize = sizeof(float);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_PEAK_DETECT | PA_STREAM_DONT_MOVE |
                                                      PA_STREAM_ADJUST_LATENCY);
    if (pa_stream_connect_record(s, g_source, &a, flags) < 0) std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: mrm_voice_level_meter SOURCE\n");
        return 2;
    }
    g_source = argv[1];
    pa_mainloop* m = pa_mainloop_new();
    pa_context* c = pa_context_new(pa_mainloop_get_api(m), "Level meter");
    pa_context_set_state_callback(c, &state_cb, nullptr);
    if (pa_context_connect(c, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return 1;
    int rc = 0;
    pa_mainloop_run(m, &rc);
    return rc;
}
