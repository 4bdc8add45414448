// The libpulse backend against a real, private sound server (scripts/services with pulse): a null
// sink as the speaker, a FIFO-fed pipe source as the microphone. These tests run one at a time
// (they share the server), and skip when the server is not there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <mrm/rt/clock.hpp>

#include <mrm/testing/paths.hpp>
#include "audio/devices.hpp"
#include "mrm/voice/audio/pulse.hpp"
#include "mrm/voice/audio/system.hpp"

// POSIX leaves this declaration to the program. Child passes it to posix_spawnp so that the
// programs it starts inherit the test's environment; OwnServer::start builds a separate list
// instead.
extern char** environ;

namespace mrm::voice::audio {
namespace device_event {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// the event type. In the unnamed namespace below it would not be found, and a failed comparison
// would print raw bytes.
void PrintTo(const Switched& s, std::ostream* os) {
    *os << "Switched{" << static_cast<int>(s.direction) << ", " << s.from.value_or("(none)") << " -> " << s.to
        << ", " << s.reason << "}";
}
// An absent holder prints as (none), and in_use as 1 or 0.
void PrintTo(const MicInUse& m, std::ostream* os) {
    *os << "MicInUse{" << m.holder.value_or("(none)") << ", " << m.in_use << "}";
}
}  // namespace device_event
namespace {

using namespace std::chrono_literals;

// Calls pred on the caller's thread about every 5 ms until it returns true or the guard time has
// passed. The predicate may have effects, such as taking events from a queue, and it is not called
// again once it has returned true. A slow predicate can stretch the wait beyond the guard.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds guard = 10s) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    // One last try, so that a condition that came true during the final sleep still counts.
    return pred();
}

// The engine only reads the time.
class SteadyClock final : public rt::Clock {
  public:
    [[nodiscard]] rt::SteadyTime now() const override { return rt::SteadyClock::now(); }
    [[nodiscard]] rt::WallTime wall_now() const override { return rt::WallClock::now(); }
    // The callback is dropped without being run and the handle is empty, so code that waited for a
    // timer of this clock would wait for good.
    rt::TimerHandle schedule(rt::SteadyTime, std::move_only_function<void()>) override { return {}; }
};

// A variable set to the empty string counts as unset. The pointer belongs to the process
// environment, so it holds only while that variable is left unchanged.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

// Runs pactl against the private server; its output, or none when it failed.
std::optional<std::string> pactl(const std::string& args) {
    // The command goes through the shell, so args must carry their own quoting, as the headset
    // module's properties do. No server is named here: pactl takes it from the environment unless
    // args begin with -s. Error text is merged into the output.
    const std::string cmd = "pactl " + args + " 2>&1";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    std::string out;
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    // pclose returns the wait status, which is zero only when the command exited with 0. Otherwise
    // the text read so far is thrown away, and callers see just that it failed.
    const int rc = ::pclose(p);
    if (rc != 0) return std::nullopt;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// A module loaded for one test and unloaded after it.
class Module {
  public:
    explicit Module(const std::string& args) {
        // On success pactl prints the index of the new module, and the trailing newline is already
        // cut, so the text can go into unload-module as it is. After a failed load index_ stays
        // empty, which is what loaded() reports and what makes unload() do nothing.
        if (auto idx = pactl("load-module " + args)) index_ = *idx;
    }
    ~Module() { unload(); }
    [[nodiscard]] bool loaded() const { return !index_.empty(); }
    // A test may call this early to make the device vanish. Clearing the index turns the
    // destructor's later call into a no-op, so the module is not unloaded twice.
    void unload() {
        if (!index_.empty()) (void)pactl("unload-module " + index_);
        index_.clear();
    }

  private:
    std::string index_;
};

// A process started for one test and stopped after it.
class Child {
  public:
    explicit Child(std::vector<std::string> argv) {
        // The pointers lead into the strings of the by-value parameter, which live until the
        // constructor returns and so outlast the spawn call. The list must end with a null
        // pointer.
        std::vector<char*> a;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        // The pid is reset on failure because POSIX leaves it unspecified then, and stop() would
        // otherwise signal whatever number stood there.
        if (::posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), environ) != 0) pid_ = 0;
    }
    ~Child() { stop(); }
    // Asks the child to end and then reaps it, so when this returns the process is gone.
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        // Once reaped, the number may be given to another process. Zero keeps the destructor from
        // signalling it after an explicit stop().
        pid_ = 0;
    }
    // True from a successful start until stop(). It does not ask whether the process has ended by
    // itself, so the tests also wait for an effect of the program, such as its stream or its
    // event.
    [[nodiscard]] bool running() const { return pid_ > 0; }

  private:
    pid_t pid_ = 0;
};

// A processing thread that keeps every capture sample it receives (up to ten seconds' worth).
struct Recorder {
    // The processing thread writes the fields below with this mutex held; copy() takes it to read
    // the samples while recording goes on.
    std::mutex mu;
    std::vector<float> samples;
    std::uint32_t rate = 0;
    bool render_attached = false;
    std::uint32_t capture_latency_ms = 0;
    std::uint32_t render_latency_ms = 0;

    // The returned function keeps a pointer to this Recorder, so the Recorder must outlive the
    // engine that runs it. Each round takes at most one message, clears the wake tokens, empties
    // the capture ring and then perhaps waits.
    DspRunner runner() {
        return [this](DspContext ctx) {
            std::optional<RingConsumer<float>> capture;
            std::vector<float> scratch(8192);
            for (bool stop = false; !stop;) {
                auto m = ctx.messages.try_recv();
                if (m) {
                    std::lock_guard g(mu);
                    if (auto* cs = std::get_if<dsp_msg::CaptureSource>(&*m)) {
                        // A new source replaces the one held before, for instance after a device
                        // change. Samples are simply appended, so the vector can hold audio from
                        // several sources in a row while rate tells only the last one's.
                        capture = std::move(cs->consumer);
                        rate = cs->rate;
                        capture_latency_ms = cs->latency_ms;
                    } else if (std::holds_alternative<dsp_msg::CaptureDetached>(*m)) {
                        capture.reset();
                    } else if (auto* rs = std::get_if<dsp_msg::RenderSource>(&*m)) {
                        // The message may come without a source, which means there is no render
                        // side at present. The latency last told is then left standing.
                        render_attached = rs->source.has_value();
                        if (rs->source) render_latency_ms = rs->source->latency_ms;
                    } else if (std::holds_alternative<dsp_msg::Stop>(*m)) {
                        stop = true;
                    }
                } else if (m.error() == rt::RecvError::closed) {
                    // A closed channel can bring no Stop any more, so it ends the loop as Stop
                    // does. In both cases the rest of this round still runs and collects what is
                    // left in the ring.
                    stop = true;
                }
                // The tokens are taken before the ring is read. A wake for samples that arrive
                // after the read is then not swallowed together with the old ones.
                while (ctx.capture_wake->try_take()) {
                }
                if (capture)
                    while (std::size_t n = capture->pop(std::span<float>(scratch))) {
                        std::lock_guard g(mu);
                        // 480000 samples are ten seconds at 48 kHz. The size is tested before a
                        // block of up to 8192 is appended, so the vector can end at most 8191 over
                        // the limit. After that the ring is still emptied, but the samples are
                        // dropped.
                        if (samples.size() < 480000)
                            samples.insert(samples.end(), scratch.begin(), scratch.begin() + n);
                    }
                // The thread pauses only when the queue was empty in this round, so messages that
                // have piled up are handled one after another without a delay between them.
                if (!m && !stop) ctx.wake->wait_for(5ms);
            }
        };
    }
    std::vector<float> copy() {
        std::lock_guard g(mu);
        return samples;
    }
};

struct PulseServer : ::testing::Test {
    // A skip in SetUp also keeps the test body from running, so the tests can rely on backend
    // being set.
    void SetUp() override {
        server = env("MRM_TEST_PULSE_SERVER");
        if (server == nullptr)
            GTEST_SKIP() << "no private sound server (run under scripts/services with pulse)";
        PulseOptions o;
        o.server = server;
        backend = make_pulse_backend(o);
    }
    // Short waits keep the engine quick to react in tests. rest_after is how long the output may
    // be idle before it rests: the resting test passes 200 ms so as not to wait out the default of
    // two seconds.
    void start(AudioConfig cfg = {}, std::chrono::milliseconds rest_after = 2s) {
        AudioTimings t;
        t.idle_wait = 5ms;
        t.busy_wait = 2ms;
        t.output_rest_after = rest_after;
        auto sys = AudioSystem::start(std::move(cfg), EngineParts{backend, &clock, recorder.runner(), t});
        ASSERT_TRUE(sys);
        engine.emplace(std::move(*sys));
    }
    // Plays half a second of a 440 Hz tone at 24 kHz, at half scale, as utterance `utt`, and returns
    // what the speaker's monitor heard meanwhile (through the backend's own capture) and its rate.
    std::pair<std::vector<float>, std::uint32_t> play_tone_and_listen(UttId utt) {
        // This capture is opened on the backend directly, beside the engine's own, so it needs its
        // own ring, end channel and wake. It is opened before the tone is sent, which puts the
        // tone's very first samples in the recording.
        auto [ring_tx, ring_rx] = make_ring<float>(kCaptureRingSamples);
        auto [end_tx, end_rx] = rt::unbounded_channel<CaptureEnded>();
        auto wake = std::make_shared<WakeTokens>(4, std::make_shared<Wakeup>());
        auto stats = std::make_shared<CaptureStats>();
        auto monitor = backend->open_capture(
            CaptureRequest{std::string("input:mrm_test_speaker.monitor"), true, std::move(ring_tx), wake,
                           Mailbox<CaptureEnded>(end_tx, nullptr), stats, 1});
        if (!monitor) {
            // An ASSERT macro cannot be used in a function that returns a value. The failure is
            // recorded by hand and the caller gets no samples and a rate of 0.
            ADD_FAILURE() << monitor.error().display();
            return {};
        }
        // 12000 samples at 24 kHz are half a second. The factor 16384 below is half of the 16-bit
        // full scale of 32768.
        std::vector<std::int16_t> tone(12000);
        for (std::size_t i = 0; i < tone.size(); ++i)
            tone[i] = static_cast<std::int16_t>(
                16384 * std::sin(2 * std::numbers::pi * 440 * static_cast<double>(i) / 24000));
        EXPECT_TRUE(engine->send(cmd::BeginUtterance{utt, 24000}));
        EXPECT_TRUE(engine->send(cmd::PushPcm{utt, tone}));
        EXPECT_TRUE(engine->send(cmd::EndUtterance{utt}));
        // The predicate pumps first, because events reach seen only that way. The match is by
        // utterance, so the end of an earlier line does not satisfy the wait.
        EXPECT_TRUE(eventually([&] {
            pump();
            return std::ranges::any_of(seen, [&](AudioEvent const& e) {
                auto* f = std::get_if<event::UtteranceFinished>(&e);
                return f && f->utt == utt;
            });
        }));
        std::this_thread::sleep_for(200ms);  // the server's own buffer plays out
        // The buffer is as large as the ring, so a single pop can take all it holds. The resize
        // then cuts the vector to the count that pop returned.
        std::vector<float> heard(kCaptureRingSamples);
        heard.resize(ring_rx.pop(std::span<float>(heard)));
        // Read before the reset, since the handle that answers is destroyed there.
        const std::uint32_t rate = (*monitor)->info().sample_rate;
        // This resets the unique_ptr inside the expected, not the expected itself: the capture is
        // destroyed, which stops it and must send one CaptureEnded.
        monitor->reset();
        EXPECT_TRUE(end_rx.try_recv());  // one end, when it stopped
        return {std::move(heard), rate};
    }
    // What the server says of the playback streams.
    std::string sink_inputs() const {
        // Names the server explicitly, unlike pactl() above. The exit status is not looked at, so
        // if the command fails its error text is returned and shows up in the test's failure
        // message.
        const std::string command = std::string("pactl -s '") + server + "' list sink-inputs 2>&1";
        std::string out;
        if (FILE* p = ::popen(command.c_str(), "r")) {
            char buf[4096];
            while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
            ::pclose(p);
        }
        return out;
    }
    // Moves all waiting events into seen and does nothing without an engine. Taking an event
    // removes it from the engine's queue, so checks have to search seen, which keeps the whole
    // history of the test.
    void pump() {
        while (engine)
            if (auto e = engine->try_next_event())
                seen.push_back(std::move(*e));
            else
                break;
    }
    // Returns the switches since the engine started, in the order they came. A test that expects a
    // second one looks at index 1 and not at a fresh list.
    std::vector<device_event::Switched> switches() {
        pump();
        std::vector<device_event::Switched> out;
        for (auto& e : seen)
            if (auto* d = std::get_if<event::Device>(&e))
                if (auto* s = std::get_if<device_event::Switched>(&d->event)) out.push_back(*s);
        return out;
    }
    template <class E>
    bool saw() {
        pump();
        return std::ranges::any_of(seen, [](const AudioEvent& e) { return std::holds_alternative<E>(e); });
    }

    const char* server = nullptr;
    std::shared_ptr<AudioBackend> backend;
    SteadyClock clock;
    Recorder recorder;
    // Declared after the backend, clock and recorder it uses. Members are destroyed in reverse
    // order, so the engine goes first while the things it points to still exist.
    std::optional<AudioSystem> engine;
    std::vector<AudioEvent> seen;
};

TEST_F(PulseServer, ListsDevicesSortedWithoutMonitorsReadsTheirTraitsAndWatchesChanges) {
    auto [tx, rx] = rt::unbounded_channel<DeviceNotice>();
    auto watch = backend->watch_devices(Mailbox<DeviceNotice>(tx, nullptr));
    ASSERT_TRUE(watch) << watch.error().display();
    // The watcher reads the default when the server says it changed: a change undone before that
    // read is rightly not reported, so each change waits for its notice before the next one.
    std::vector<DeviceNotice> got;
    // n is the total since the test began, not the number of new notices. Notices are collected in
    // got as a side effect, so the full sequence can be compared at the end.
    auto noticed = [&](std::size_t n) {
        return eventually([&] {
            while (auto x = rx.try_recv()) got.push_back(std::move(*x));
            return got.size() >= n;
        });
    };

    // The single quotes are for the shell; the double quotes inside them are for the module, whose
    // property list contains spaces. The properties imitate a Bluetooth headset in hands-free
    // mode, and the checks on the endpoint's traits below depend on them.
    Module headset(
        "module-null-sink sink_name=mrm_bt_headset rate=16000 channels=1 "
        "'sink_properties=\"device.description=A-Headset device.bus=bluetooth "
        "bluetooth.protocol=headset_head_unit device.form_factor=headset\"'");
    ASSERT_TRUE(headset.loaded());
    ASSERT_TRUE(noticed(1));

    auto list = list_devices(*backend);
    ASSERT_TRUE(list) << list.error().display();
    // The order is not by name alone: Test-Speaker, the default output, stands before A-Headset. A
    // null sink also brings a monitor source, and none may show up here.
    const std::vector<DeviceEntry> want = {
        {"input:mrm_test_mic", "Test-Microphone", AudioDirection::Input, true, false},
        {"output:mrm_test_speaker", "Test-Speaker", AudioDirection::Output, true, false},
        {"output:mrm_bt_headset", "A-Headset", AudioDirection::Output, false, true},
    };
    EXPECT_EQ(*list, want);

    // The same endpoint is also accepted with a wasapi prefix before its id.
    auto info = backend->read_endpoint("wasapi:output:mrm_bt_headset");
    ASSERT_TRUE(info) << info.error().display();
    EXPECT_TRUE(info->bluetooth);
    EXPECT_TRUE(info->bt_hands_free);
    EXPECT_TRUE(info->headphones);
    // A monitor is left out of the list but can still be read by its id, and is marked as one.
    auto monitor = backend->read_endpoint("input:mrm_test_speaker.monitor");
    ASSERT_TRUE(monitor);
    EXPECT_TRUE(monitor->monitor);
    EXPECT_EQ(backend->read_endpoint("input:nothing-here").error().display(),
              "audio device error: endpoint not found: input:nothing-here");

    // Without an id the question is about the default output, the test speaker. The headset
    // answers 16000 because its module was loaded with that rate.
    EXPECT_EQ(backend->output_device_rate(std::nullopt), 48000u);
    EXPECT_EQ(backend->output_device_rate(std::string("output:mrm_bt_headset")), 16000u);
    EXPECT_EQ(backend->output_device_rate(std::string("output:gone")).error().display(),
              "audio device error: output device not found: output:gone");

    // The watcher saw the sink come, the default move and the sink go (never its monitor).
    ASSERT_TRUE(pactl("set-default-sink mrm_bt_headset"));
    ASSERT_TRUE(noticed(2));
    ASSERT_TRUE(pactl("set-default-sink mrm_test_speaker"));
    ASSERT_TRUE(noticed(3));
    headset.unload();
    ASSERT_TRUE(noticed(4));
    // Gives surplus notices time to arrive after the fourth. The size check below then fails if,
    // for example, the headset's monitor had been reported too.
    std::this_thread::sleep_for(100ms);
    while (auto n = rx.try_recv()) got.push_back(std::move(*n));
    const std::vector<DeviceNotice> want_notices = {
        notice::Added{"output:mrm_bt_headset"},
        notice::DefaultChanged{AudioDirection::Output, "output:mrm_bt_headset"},
        notice::DefaultChanged{AudioDirection::Output, "output:mrm_test_speaker"},
        notice::Removed{"output:mrm_bt_headset"},
    };
    ASSERT_EQ(got.size(), want_notices.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        // This must be a fatal check: the visitor below asks the expected variant for the type
        // found in the received one, and std::get would throw if the two differed.
        ASSERT_EQ(got[i].index(), want_notices[i].index());
        std::visit(
            [&](const auto& g) {
                using T = std::decay_t<decltype(g)>;
                const auto& w = std::get<T>(want_notices[i]);
                EXPECT_EQ(g.id, w.id);
            },
            got[i]);
    }
}

TEST_F(PulseServer, AnUnpluggedSpeakerSwitchesToTheDefaultAndBackWhenItReturns) {
    const std::string args = "module-null-sink sink_name=mrm_extra sink_properties=device.description=Extra";
    auto extra = std::make_unique<Module>(args);
    ASSERT_TRUE(extra->loaded());
    AudioConfig cfg;
    cfg.output_device = "output:mrm_extra";
    cfg.watch_mic_in_use = false;
    start(cfg);
    ASSERT_TRUE(eventually([&] { return engine->status().output_id == "output:mrm_extra"; }));
    EXPECT_EQ(engine->status().output_name, "Extra");

    // Destroying the Module unloads the sink, which to the engine looks like pulling the plug.
    extra.reset();
    ASSERT_TRUE(eventually([&] { return !switches().empty(); }));
    EXPECT_EQ(switches().front(),
              (device_event::Switched{AudioDirection::Output, std::string("output:mrm_extra"),
                                      "output:mrm_test_speaker", "device unplugged"}));
    ASSERT_TRUE(eventually([&] { return engine->status().output_id == "output:mrm_test_speaker"; }));

    // Loading with the same arguments gives the sink its old name, so its id again matches the
    // configured output_device, and the engine is expected to leave the default for it.
    extra = std::make_unique<Module>(args);
    ASSERT_TRUE(eventually([&] { return switches().size() >= 2; }));
    EXPECT_EQ(switches()[1],
              (device_event::Switched{AudioDirection::Output, std::string("output:mrm_test_speaker"),
                                      "output:mrm_extra", "device reconnected"}));
    ASSERT_TRUE(eventually([&] { return engine->status().output_id == "output:mrm_extra"; }));
    // The engine is stopped here because the local Module is destroyed before the fixture's
    // members. Otherwise the sink would be unloaded under a running engine.
    engine.reset();
}

// A signal no silence or noise looks like: a ramp folded over the 16-bit range.
std::vector<std::int16_t> known_signal(std::size_t n) {
    std::vector<std::int16_t> s(n);
    // The remainder lies in 0 to 60000, so the values run from -30000 to 30000 and fit 16 bits.
    // Sample 0 is -30000, sample 1 is -22081, sample 7 is 25433, and sample 8 folds over (63352 -
    // 60001 = 3351) to -26649. As 7919 and 60001 share no factor, no value repeats within 60001
    // samples.
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<std::int16_t>(static_cast<int>((i * 7919) % 60001) - 30000);
    return s;
}

// Where the signal starts inside the captured floats, if it is there whole.
std::optional<std::size_t> find_signal(const std::vector<float>& got, const std::vector<std::int16_t>& sig) {
    // Adding on the left instead of subtracting on the right keeps the unsigned arithmetic from
    // wrapping when fewer samples than the signal's length were captured. The loop is then skipped
    // and nothing is found.
    for (std::size_t at = 0; at + sig.size() <= got.size(); ++at) {
        // The comparison is exact on purpose. A 16-bit value divided by 32768 has an exact float,
        // so the smallest gain change, resampling or mixing on the way breaks the match.
        bool all = true;
        for (std::size_t i = 0; i < sig.size() && all; ++i)
            all = got[at + i] == static_cast<float>(sig[i]) / 32768.0f;
        if (all) return at;
    }
    return std::nullopt;
}

TEST_F(PulseServer, CaptureBringsTheMicrophoneSignalIntactToTheProcessingChain) {
    const char* fifo = env("MRM_TEST_PULSE_MIC_FIFO");
    ASSERT_NE(fifo, nullptr);
    AudioConfig cfg;
    cfg.watch_mic_in_use = false;
    start(cfg);
    ASSERT_TRUE(eventually([&] { return engine->status().capture_running; }));
    const AudioStatus st = engine->status();
    EXPECT_EQ(st.input_id, "input:mrm_test_mic");
    EXPECT_EQ(st.input_name, "Test-Microphone");
    EXPECT_EQ(st.input_rate, 48000u);

    // 4800 samples are 100 ms at the microphone's 48 kHz.
    const auto sig = known_signal(4800);
    // Without blocking, opening a FIFO for writing fails at once when nobody reads it, so success
    // also shows that the server holds the other end. Later writes to a full pipe return instead
    // of hanging the writer thread.
    const int fd = ::open(fifo, O_WRONLY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    // The signal over and over, so the pipe never runs dry: PipeWire's pipe source passes a short
    // read on as a short period, padded with silence, which would cut a single copy apart (a real
    // microphone always fills its periods).
    std::atomic<bool> written_enough{false};
    std::jthread writer([&](std::stop_token stop) {
        const auto* bytes = reinterpret_cast<const char*>(sig.data());
        const std::size_t total = sig.size() * sizeof(std::int16_t);
        std::size_t off = 0;
        const auto until = std::chrono::steady_clock::now() + 8s;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
            const ssize_t n = ::write(fd, bytes + off, total - off);
            if (n > 0) {
                // A write may take just part of what is offered. The next one goes on at that byte
                // and wraps at the end of the signal, so the stream stays in step even if a sample
                // was split: with 9600 bytes in total, 600 written at 9000 leads back to 0.
                off = (off + static_cast<std::size_t>(n)) % total;
                written_enough = true;
            } else {
                std::this_thread::sleep_for(2ms);  // full: the server reads it at its own pace
            }
        }
    });
    std::optional<std::size_t> at;
    (void)eventually([&] { return (at = find_signal(recorder.copy(), sig)).has_value(); }, 8s);
    // The writer has to be stopped and joined before the descriptor is closed, or it could still
    // write to a closed one.
    writer.request_stop();
    writer.join();
    ::close(fd);
    EXPECT_TRUE(written_enough);
    EXPECT_TRUE(at) << "captured " << recorder.copy().size() << " samples without the signal";
    EXPECT_EQ(recorder.rate, 48000u);
    {
        // The chain is told the latencies the streams opened with.
        std::lock_guard g(recorder.mu);
        EXPECT_GT(recorder.capture_latency_ms, 0u);
        EXPECT_GT(recorder.render_latency_ms, 0u);
        std::printf("opened with: capture %u ms, render %u ms\n", recorder.capture_latency_ms,
                    recorder.render_latency_ms);
    }

    const auto& stats = *engine->handle().capture_stats();
    EXPECT_GT(stats.packets.load(), 0u);
    // The latency is waited for separately, since it may be measured later than the first packets
    // arrive.
    EXPECT_TRUE(eventually([&] { return stats.latency_us.load() > 0; }));
    std::printf("capture latency: %.1f ms\n", stats.latency_us.load() / 1000.0);
    engine.reset();
}

TEST_F(PulseServer, PlaybackLandsInTheSpeakersMonitor) {
    AudioConfig cfg;
    cfg.watch_mic_in_use = false;
    cfg.watch_devices = false;
    cfg.mic_released_at_start = true;
    start(cfg);
    ASSERT_TRUE(eventually([&] { return engine->status().render_running; }));

    const auto [heard, rate] = play_tone_and_listen(UttId{7});
    // 20 ms of samples, 960 at 48 kHz. The lower bound of 1 matters when the recording failed and
    // the rate is 0: a window of 0 would keep the loop below from advancing.
    const std::size_t w = std::max<std::size_t>(rate / 50, 1);
    // What is kept is the root mean square of a window, not its energy, so it compares directly
    // with the sine's amplitude divided by the square root of two.
    double peak_energy = 0;  // the loudest 20 ms window
    for (std::size_t at = 0; at + w <= heard.size(); at += w) {
        double e = 0;
        for (std::size_t i = 0; i < w; ++i) e += heard[at + i] * heard[at + i];
        peak_energy = std::max(peak_energy, std::sqrt(e / static_cast<double>(w)));
    }
    // A half-scale sine has an RMS of about 0.35; the monitor mixes it down to mono.
    EXPECT_GT(peak_energy, 0.2) << heard.size() << " samples heard";
    const auto out_us = engine->handle().playback()->output_latency_us.load();
    EXPECT_GT(out_us, 0u);
    std::printf("output latency: %.1f ms\n", out_us / 1000.0);
    engine.reset();
}

// The corked stream at rest asks for nothing; the next line uncorks it and plays whole, its start
// included, in the speaker's monitor.
TEST_F(PulseServer, AfterRestingTheNextLinePlaysWholeFromItsStart) {
    AudioConfig cfg;
    cfg.watch_mic_in_use = false;
    cfg.watch_devices = false;
    cfg.mic_released_at_start = true;
    start(cfg, 200ms);
    ASSERT_TRUE(eventually([&] { return engine->status().render_running; }));
    auto pb = engine->handle().playback();
    // The engine's own flag comes first and the server's view is polled after it, because the
    // server learns of the cork a little later.
    ASSERT_TRUE(eventually([&] { return pb->output_resting.load(); }));
    EXPECT_TRUE(eventually([&] { return sink_inputs().find("Corked: yes") != std::string::npos; }))
        << "the server sees our stream corked:\n"
        << sink_inputs();

    const auto [heard, rate] = play_tone_and_listen(UttId{8});
    // 10 ms windows as loud as the tone: the whole half second, less the fades at its ends.
    const std::size_t w = rate / 100;
    std::size_t loud = 0;
    std::string shape;  // one mark a window, so a short count shows where the tone went quiet
    for (std::size_t at = 0; at + w <= heard.size(); at += w) {
        double e = 0;
        for (std::size_t i = 0; i < w; ++i) e += heard[at + i] * heard[at + i];
        // The tone's RMS is about 0.354. A window that is partly silent falls with the square root
        // of its filled share, so it still passes 0.2 when roughly a third of it is tone (0.2
        // squared over 0.125 is 0.32). The windows at the ends of the tone may thus go either way.
        const bool is_loud = std::sqrt(e / static_cast<double>(w)) > 0.2;
        loud += is_loud;
        shape += is_loud ? '#' : '.';
    }
    EXPECT_GE(loud, 48u) << heard.size() << " samples heard (a tone of 50 windows): " << shape;
    // At most one window more than the tone's: PipeWire under load has stretched the monitor's copy
    // by a quantum. A line played twice or from a stale buffer would add tens of windows.
    EXPECT_LE(loud, 52u) << heard.size() << " samples heard (a tone of 50 windows): " << shape;
    ASSERT_TRUE(eventually([&] { return pb->output_resting.load(); })) << "and it rests again";
    engine.reset();
}

TEST_F(PulseServer, AnUnpluggedMicrophoneEndsItsCaptureAsLost) {
    // The process id in the name keeps runs at the same time apart. The directory must exist
    // before the module is loaded, as the module puts its FIFO there.
    const auto dir = std::filesystem::temp_directory_path() / ("mrm-mic2-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto mic2 =
        std::make_unique<Module>("module-pipe-source source_name=mrm_mic2 file=" + (dir / "fifo").string() +
                                 " format=s16le rate=16000 channels=1");
    ASSERT_TRUE(mic2->loaded());
    auto [ring_tx, ring_rx] = make_ring<float>(kCaptureRingSamples);
    auto [end_tx, end_rx] = rt::unbounded_channel<CaptureEnded>();
    auto wake = std::make_shared<WakeTokens>(4, std::make_shared<Wakeup>());
    auto cap = backend->open_capture(CaptureRequest{std::string("input:mrm_mic2"), true, std::move(ring_tx),
                                                    wake, Mailbox<CaptureEnded>(end_tx, nullptr),
                                                    std::make_shared<CaptureStats>(), 9});
    ASSERT_TRUE(cap) << cap.error().display();
    EXPECT_EQ((*cap)->info().sample_rate, 16000u);
    EXPECT_EQ((*cap)->info().device_id, "input:mrm_mic2");
    mic2.reset();
    std::optional<CaptureEnded> ended;
    // Receiving takes the message out of the channel, so the predicate stores it for the checks
    // that follow.
    ASSERT_TRUE(eventually([&] {
        if (auto e = end_rx.try_recv()) ended = std::move(*e);
        return ended.has_value();
    }));
    // The generation is the number passed in the request. It comes back with the end, so a
    // receiver can tell which of its captures is meant.
    EXPECT_EQ(ended->generation, 9u);
    auto* lost = std::get_if<CaptureEnded::DeviceLost>(&ended->reason);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->id, "input:mrm_mic2");
    // Closing a capture that was already reported as lost must not send a second end.
    cap->reset();
    EXPECT_FALSE(end_rx.try_recv());  // reported once
    std::filesystem::remove_all(dir);

    // A microphone that is not there is "not found"; an id of the other direction likewise.
    auto [tx2, rx2] = make_ring<float>(16);
    auto missing = backend->open_capture(CaptureRequest{std::string("input:mrm_mic2"), true, std::move(tx2),
                                                        wake, Mailbox<CaptureEnded>(end_tx, nullptr),
                                                        std::make_shared<CaptureStats>(), 10});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, CaptureError::Kind::NotFound);
    // A capture that could not be opened is reported by the return value alone, with nothing sent
    // to the end channel.
    EXPECT_FALSE(end_rx.try_recv());
}

// Empties the receiver and returns the MicInUse events in order. Events of other kinds are
// dropped, and a second call sees only what came in between.
std::vector<device_event::MicInUse> mic_events(rt::Receiver<AudioEvent>& rx) {
    std::vector<device_event::MicInUse> out;
    while (auto e = rx.try_recv())
        if (auto* d = std::get_if<event::Device>(&*e))
            if (auto* m = std::get_if<device_event::MicInUse>(&d->event)) out.push_back(*m);
    return out;
}
// The watcher's first settled state is told even when nobody holds the microphone: past that one
// "free", nothing may be told while no other program records.
bool only_first_free(const std::vector<device_event::MicInUse>& got, bool& told_free) {
    // told_free is carried from call to call, so the single allowed "free" counts for the whole
    // test. An empty list passes, the first lone "free" passes and sets the flag, and another one
    // later fails, as does any event that names a holder.
    for (const auto& m : got) {
        if (m.in_use || m.holder || told_free) return false;
        told_free = true;
    }
    return true;
}

TEST_F(PulseServer, AnotherProgramsRecordingIsTheMicrophoneInUseOursIsNot) {
    auto [tx, rx] = rt::unbounded_channel<AudioEvent>();
    auto watch = backend->watch_mic_in_use(Mailbox<AudioEvent>(tx, nullptr));
    ASSERT_TRUE(watch) << watch.error();
    bool told_free = false;

    {
        // Our own capture, long enough that another program's would be reported.
        auto [ring_tx, ring_rx] = make_ring<float>(kCaptureRingSamples);
        auto [end_tx, end_rx] = rt::unbounded_channel<CaptureEnded>();
        auto cap = backend->open_capture(
            CaptureRequest{std::nullopt, true, std::move(ring_tx),
                           std::make_shared<WakeTokens>(4, std::make_shared<Wakeup>()),
                           Mailbox<CaptureEnded>(end_tx, nullptr), std::make_shared<CaptureStats>(), 1});
        ASSERT_TRUE(cap) << cap.error().display();
        std::this_thread::sleep_for(2s);
        EXPECT_TRUE(only_first_free(mic_events(rx), told_free));
    }

    {
        // Another program's level meter: it reads peaks, not the voice (PulseAudio and PipeWire
        // mark it differently).
        Child meter({MRM_LEVEL_METER, "mrm_test_mic"});
        ASSERT_TRUE(meter.running());
        // Peak detect is the stream name given in level_meter.cpp. The two seconds below must
        // start when the server knows the stream, not when the process was started.
        ASSERT_TRUE(eventually([] {
            auto outs = pactl("list source-outputs");
            return outs && outs->contains("Peak detect");
        }));
        std::this_thread::sleep_for(2s);  // past the watcher's debounce
        bool only_free = true;
        // mic_events consumes what it returns, so a bad event must be remembered in only_free. The
        // wait ends early on such an event or once "free" was told, and its result is ignored
        // because the two checks below say which it was.
        eventually([&] {
            only_free = only_free && only_first_free(mic_events(rx), told_free);
            return !only_free || told_free;
        });
        EXPECT_TRUE(only_free);
        EXPECT_TRUE(told_free) << "the first state, free, was told";
    }

    Child parec({"parec", "-d", "mrm_test_mic", "--raw", "/dev/null"});
    // parec is another name of pacat: the holder is the program file's own name.
    const std::string holder = std::filesystem::canonical("/usr/bin/parec").filename().string();
    ASSERT_TRUE(parec.running());
    std::vector<device_event::MicInUse> got;
    ASSERT_TRUE(eventually([&] {
        auto more = mic_events(rx);
        got.insert(got.end(), more.begin(), more.end());
        return !got.empty();
    }));
    EXPECT_EQ(got.front(), (device_event::MicInUse{holder, true}));
    // stop() returns after the process has ended, so the next event to expect is the release,
    // which names the same holder with in_use false.
    parec.stop();
    ASSERT_TRUE(eventually([&] {
        auto more = mic_events(rx);
        got.insert(got.end(), more.begin(), more.end());
        return got.size() >= 2;
    }));
    EXPECT_EQ(got[1], (device_event::MicInUse{holder, false}));
}

// Counts what the engine asks of the backend.
class Counting final : public AudioBackend {
  public:
    explicit Counting(std::shared_ptr<AudioBackend> b) : b_(std::move(b)) {}
    // Atomic because the engine may open captures on a thread of its own while the test reads the
    // count.
    std::atomic<int> captures{0};
    std::expected<EndpointSnapshot, EngineError> list_endpoints() override { return b_->list_endpoints(); }
    std::expected<EndpointInfo, EngineError> read_endpoint(const std::string& id) override {
        return b_->read_endpoint(id);
    }
    std::expected<std::unique_ptr<DeviceWatch>, EngineError> watch_devices(Mailbox<DeviceNotice> s) override {
        return b_->watch_devices(std::move(s));
    }
    std::expected<std::unique_ptr<MicInUseWatch>, std::string> watch_mic_in_use(
        Mailbox<AudioEvent> s) override {
        return b_->watch_mic_in_use(std::move(s));
    }
    std::expected<std::unique_ptr<CaptureHandle>, CaptureError> open_capture(CaptureRequest r) override {
        // Counted before forwarding, so attempts that fail are counted too.
        ++captures;
        return b_->open_capture(std::move(r));
    }
    std::expected<std::uint32_t, EngineError> output_device_rate(
        const std::optional<std::string>& id) override {
        return b_->output_device_rate(id);
    }
    std::expected<OutputStream, EngineError> open_output(OutputRequest r) override {
        return b_->open_output(std::move(r));
    }

  private:
    std::shared_ptr<AudioBackend> b_;
};

// A sound server of the test's own, on a socket in `dir`, that can be stopped and started again at
// the same address as a restarted PulseAudio is (the shared one of the other tests stays up).
class OwnServer {
  public:
    explicit OwnServer(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::filesystem::create_directories(dir_ / "run");
        std::filesystem::create_directories(dir_ / "home");
        std::FILE* f = std::fopen((dir_ / "daemon.pa").c_str(), "w");
        if (f == nullptr) return;
        // With .fail, an error in any later line stops the daemon instead of leaving it half set
        // up. Access is anonymous because the server runs with a home directory of its own and so
        // does not share the clients' cookie. The socket path must agree with address().
        std::fprintf(f,
                     ".fail\n"
                     "load-module module-native-protocol-unix auth-anonymous=1 socket=%s\n"
                     "load-module module-null-sink sink_name=own_speaker rate=48000 channels=2\n"
                     "load-module module-pipe-source source_name=own_mic file=%s format=s16le rate=48000 "
                     "channels=1\n"
                     "set-default-sink own_speaker\n"
                     "set-default-source own_mic\n",
                     socket().c_str(), (dir_ / "mic.fifo").c_str());
        std::fclose(f);
    }
    ~OwnServer() {
        // The server is stopped before its directory is removed. The error_code form keeps a
        // failed removal from throwing out of the destructor.
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    [[nodiscard]] std::filesystem::path socket() const { return dir_ / "run" / "native"; }
    [[nodiscard]] std::string address() const { return "unix:" + socket().string(); }
    bool start() {
        const std::string home = "HOME=" + (dir_ / "home").string();
        const std::string runtime = "XDG_RUNTIME_DIR=" + (dir_ / "run").string();
        const std::string pulse_runtime = "PULSE_RUNTIME_PATH=" + (dir_ / "run").string();
        const std::string state = "PULSE_STATE_PATH=" + (dir_ / "home").string();
        const std::string config = "XDG_CONFIG_HOME=" + (dir_ / "home").string();
        const std::string path =
            std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
        // This is the server's whole environment: apart from PATH nothing is inherited. Its
        // runtime, state and configuration files stay under dir_, and the dead bus address and
        // empty display keep it away from the desktop session.
        std::vector<std::string> envs{home,
                                      runtime,
                                      pulse_runtime,
                                      state,
                                      config,
                                      path,
                                      "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent",
                                      "DISPLAY="};
        const std::string script = (dir_ / "daemon.pa").string();
        const std::string log = "--log-target=file:" + (dir_ / "pulse.log").string();
        // Staying in the foreground makes pid_ the server itself, which kill() and stop() depend
        // on. With -n and -F it loads our script and not the installed default, and the idle time
        // of -1 keeps it running with no client connected.
        std::vector<std::string> argv{"pulseaudio", "--daemonize=no",      "--system=no",       "-n", "-F",
                                      script,       "--exit-idle-time=-1", "--use-pid-file=no", log};
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(s.data());
        a.push_back(nullptr);
        for (auto& s : envs) e.push_back(s.data());
        e.push_back(nullptr);
        if (::posix_spawnp(&pid_, a[0], nullptr, nullptr, a.data(), e.data()) != 0) {
            pid_ = 0;
            return false;
        }
        // A successful spawn does not mean that the socket is there yet. The server counts as
        // started when it answers a query at its own address.
        return eventually([&] { return pactl("-s " + address() + " info").has_value(); });
    }
    // As a crash would: the clients see their connection fail, not a goodbye.
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        // Besides protecting a later signal, this leaves the object ready for another start() at
        // the same address.
        pid_ = 0;
        // What a crashed server leaves behind, a new one would refuse to make again.
        std::error_code ec;
        std::filesystem::remove(socket(), ec);
        std::filesystem::remove(dir_ / "mic.fifo", ec);
    }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = 0;
};

bool have_pulseaudio() {
    return std::system("command -v pulseaudio >/dev/null 2>&1") == 0;
}

// The sound server restarted under a running engine: both sides say they cannot be used, then come
// back by themselves once the server is there again, and the next line plays on a speaker (a line
// that ends while there is none is marked as never heard).
TEST(PulseRestart, TheEngineComesBackWhenTheSoundServerReturns) {
    if (!have_pulseaudio()) GTEST_SKIP() << "pulseaudio is not installed";
    OwnServer own(std::filesystem::temp_directory_path() / ("mrm-own-pulse-" + std::to_string(::getpid())));
    ASSERT_TRUE(own.start());
    PulseOptions o;
    o.server = own.address();
    auto backend = make_pulse_backend(o);
    SteadyClock clock;
    Recorder recorder;
    AudioTimings t;
    t.idle_wait = 5ms;
    t.busy_wait = 2ms;
    // The engine tries each side again after 200 ms here, so it finds the restarted server soon.
    t.capture_retry_after_start = 200ms;
    t.render_retry_after_start = 200ms;
    AudioConfig cfg;
    cfg.watch_mic_in_use = false;
    auto sys = AudioSystem::start(cfg, EngineParts{backend, &clock, recorder.runner(), t});
    ASSERT_TRUE(sys);
    std::vector<AudioEvent> seen;
    auto pump = [&] {
        while (auto e = sys->try_next_event()) seen.push_back(std::move(*e));
    };
    // Can be called again for the same utterance, since the event stays in seen; it returns a copy
    // of the first match.
    auto finished = [&](std::uint32_t utt) -> std::optional<event::UtteranceFinished> {
        pump();
        for (auto& e : seen)
            if (auto* f = std::get_if<event::UtteranceFinished>(&e); f && f->utt.value == utt) return *f;
        return std::nullopt;
    };
    auto play = [&](std::uint32_t utt) {
        EXPECT_TRUE(sys->send(cmd::BeginUtterance{UttId{utt}, 24000}));
        // 4800 samples at 24 kHz are 200 ms of a constant level. Only the fate of the line matters
        // here, not its sound.
        EXPECT_TRUE(sys->send(cmd::PushPcm{UttId{utt}, std::vector<std::int16_t>(4800, 3000)}));
        EXPECT_TRUE(sys->send(cmd::EndUtterance{UttId{utt}}));
    };
    auto notices = [&](AudioDirection side) {
        pump();
        return std::ranges::count_if(seen, [&](AudioEvent const& e) {
            auto* n = std::get_if<event::Notice>(&e);
            return n && n->device == side;
        });
    };
    auto back = [&](AudioDirection side) {
        pump();
        return std::ranges::any_of(seen, [&](AudioEvent const& e) {
            auto* b = std::get_if<event::DeviceBack>(&e);
            return b && b->direction == side;
        });
    };
    ASSERT_TRUE(eventually([&] { return sys->status().render_running && sys->status().capture_running; }));
    play(1);
    ASSERT_TRUE(eventually([&] { return finished(1).has_value(); }));
    EXPECT_FALSE(finished(1)->unheard);

    own.kill();
    ASSERT_TRUE(eventually([&] { return notices(AudioDirection::Output) > 0; }))
        << "the speaker's loss is told";
    ASSERT_TRUE(eventually([&] { return notices(AudioDirection::Input) > 0; }))
        << "the microphone's loss is told";
    // Sent after both losses were reported, so the line begins when the engine already knows that
    // it has no speaker.
    play(2);
    ASSERT_TRUE(eventually([&] { return finished(2).has_value(); })) << "a line never waits for a speaker";
    EXPECT_TRUE(finished(2)->unheard);

    ASSERT_TRUE(own.start());
    // Builds the text for the failure message below. It reads seen without pumping, so it shows
    // what the last check looked at.
    auto told = [&] {
        std::string out;
        for (auto& e : seen) {
            if (auto* n = std::get_if<event::Notice>(&e)) out += "notice: " + n->text + "\n";
            if (auto* b = std::get_if<event::DeviceBack>(&e))
                out += b->direction == AudioDirection::Input ? "microphone back\n" : "speaker back\n";
        }
        return out;
    };
    EXPECT_TRUE(eventually([&] { return back(AudioDirection::Output) && back(AudioDirection::Input); }, 15s))
        << "both sides come back by themselves; the engine told:\n"
        << told() << "render " << sys->status().render_running << ", capture "
        << sys->status().capture_running;
    // The events say that the sides came back; the status must agree before the next line is sent,
    // or it could still end unheard.
    EXPECT_TRUE(eventually([&] { return sys->status().render_running && sys->status().capture_running; }));
    play(3);
    ASSERT_TRUE(eventually([&] { return finished(3).has_value(); }));
    EXPECT_FALSE(finished(3)->unheard) << "played on the returned speaker";
}

TEST(PulseWithoutServer, CaptureRetriesUtterancesFinishSilentlyAndTheNoticesSayWhy) {
    const auto dir = std::filesystem::temp_directory_path() / ("mrm-nopulse-" + std::to_string(::getpid()));
    PulseOptions o;
    // The directory is not created, so there is no socket to connect to and each connection
    // attempt fails.
    o.server = "unix:" + (dir / "native").string();  // nothing listens there
    auto counting = std::make_shared<Counting>(make_pulse_backend(o));
    EXPECT_TRUE(
        counting->list_endpoints().error().display().starts_with("audio device error: sound server: "));

    SteadyClock clock;
    Recorder recorder;
    AudioTimings t;
    t.idle_wait = 5ms;
    t.busy_wait = 2ms;
    t.capture_retry_after_start = 200ms;
    auto sys = AudioSystem::start(AudioConfig{}, EngineParts{counting, &clock, recorder.runner(), t});
    ASSERT_TRUE(sys);
    std::vector<AudioEvent> seen;
    auto drain = [&] {
        while (auto e = sys->try_next_event()) seen.push_back(std::move(*e));
    };
    const UttId utt{3};
    ASSERT_TRUE(sys->send(cmd::BeginUtterance{utt, 24000}));
    ASSERT_TRUE(sys->send(cmd::PushPcm{utt, std::vector<std::int16_t>(2400, 100)}));
    // The line is 100 ms long (2400 samples at 24 kHz) and has to be reported as finished although
    // no output stream could be opened.
    ASSERT_TRUE(sys->send(cmd::EndUtterance{utt}));
    ASSERT_TRUE(eventually([&] {
        drain();
        return std::ranges::any_of(
            seen, [](auto& e) { return std::holds_alternative<event::UtteranceFinished>(e); });
    }));
    // With a retry every 200 ms, one second allows about five attempts besides those made while
    // the line finished. The bounds of 3 and 10 leave room for a slow machine and would still
    // catch a loop that retries without waiting.
    std::this_thread::sleep_for(1s);
    drain();
    // Every 200 ms here (5 s in the product): a few attempts, never a busy loop.
    EXPECT_GE(counting->captures.load(), 3);
    EXPECT_LE(counting->captures.load(), 10);
    // The reason and the device must stand in the same notice. Other notices, such as those of the
    // output side, do not count.
    bool told = false;
    for (auto& e : seen)
        if (auto* n = std::get_if<event::Notice>(&e))
            told |=
                n->text.starts_with("capture failed: sound server: ") && n->device == AudioDirection::Input;
    EXPECT_TRUE(told);
    EXPECT_FALSE(sys->status().capture_running);
    EXPECT_FALSE(sys->status().render_running);
}

}  // namespace
}  // namespace mrm::voice::audio
