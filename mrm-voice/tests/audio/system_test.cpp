/*
 * Runs the whole audio engine against a fake backend, a scripted processing thread and a
 * hand-driven clock, and checks what it opens, reports and plays. A test scripts failures or
 * changes the endpoint list, sends commands or notices, then polls with eventually until the
 * engine's own threads have reacted. Retry delays run on the manual clock, so a test can stand
 * just before a deadline and then exactly on it; sync shows that the control loop has had its turn
 * where nothing must happen. Events gather in one list that typed helpers filter. The last test
 * drives EventDelivery alone over two channels.
 */
#include <gtest/gtest.h>

#include <mrm/rt/clock.hpp>

#include <algorithm>
#include <thread>

#include "fake_backend.hpp"
#include "mrm/voice/audio/system.hpp"

namespace mrm::voice::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeBackend;
using testing::mic;
using testing::ScriptedDsp;
using testing::speaker;

// Numbers by which the scripted processing thread logs the messages it was sent. They must agree
// with that log: the tests compare them by plain equality, so a shifted number would make a wait
// such as count(kSetSendGate) look for a different message.
constexpr std::size_t kRenderSource = 2, kCaptureSource = 0, kCaptureDetached = 1, kSetSendGate = 3,
                      kBargeInReleased = 6, kSetWebviewPath = 7, kStop = 9;

// Owns the fakes and the engine under test. SetUp only prepares the endpoints; each test calls
// start itself, after scripting failures or replacing the endpoint list, because the engine opens
// its devices right after starting.
struct Engine : ::testing::Test {
    void SetUp() override {
        fake->set_endpoints({mic("builtin"), mic("usb"), speaker("speakers"), speaker("hdmi")},
                            std::string("input:builtin"), std::string("output:speakers"));
        fake->set_output_rate("output:speakers", 48000);
        // The two speakers differ in rate, so a switch between them shows in output_rate as well
        // as in output_id.
        fake->set_output_rate("output:hdmi", 44100);
    }
    // The loop waits are cut to 1 ms so that the engine's threads come round quickly, while the
    // retry delays keep their defaults. A failed ASSERT in here leaves only this helper, and the
    // calling test goes on with an empty engine.
    void start(AudioConfig cfg = {}, std::chrono::milliseconds rest_after = 2s) {
        AudioTimings t;
        t.idle_wait = 1ms;
        t.busy_wait = 1ms;
        // This delay runs out without the manual clock being moved, as the resting test shows. A
        // short value would let the stream rest in the middle of a test that does not expect it.
        t.output_rest_after = rest_after;
        auto sys = AudioSystem::start(std::move(cfg), EngineParts{fake, &clock, dsp.runner(), t});
        ASSERT_TRUE(sys);
        engine.emplace(std::move(*sys));
    }
    // Drains events into `seen`.
    void pump() {
        while (auto e = engine->try_next_event()) seen.push_back(std::move(*e));
    }
    // Returns copies of the events of type E received since the fixture was built or seen was last
    // cleared, oldest first. Nothing is consumed, so a test that waits for a second notice waits
    // for size() == 2.
    template <class E>
    std::vector<E> events() {
        pump();
        std::vector<E> out;
        for (auto& e : seen)
            if (auto* v = std::get_if<E>(&e)) out.push_back(*v);
        return out;
    }
    // Switched is wrapped in event::Device, so it takes two unpackings: the outer variant by
    // events, the inner one by get_if. Other device events, such as Removed and MicInUse, are
    // passed over.
    std::vector<device_event::Switched> switches() {
        std::vector<device_event::Switched> out;
        for (auto& d : events<event::Device>())
            if (auto* s = std::get_if<device_event::Switched>(&d.event)) out.push_back(*s);
        return out;
    }
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (auto& n : events<event::Notice>()) out.push_back(n.text);
        return out;
    }
    // Makes sure the control loop has finished a whole pass after everything sent so far: two
    // commands are served in two passes, and the processing thread sees both.
    void sync() {
        // Counted before the sends, so gates logged by an earlier sync do not satisfy the wait:
        // with 2 already in the log, it ends at 4.
        const auto before = count(kSetSendGate);
        ASSERT_TRUE(engine->send(cmd::SetSendGate{false}));
        ASSERT_TRUE(engine->send(cmd::SetSendGate{false}));
        ASSERT_TRUE(eventually([&] { return count(kSetSendGate) >= before + 2; }));
    }
    std::size_t count(std::size_t msg) {
        auto m = dsp.messages();
        return static_cast<std::size_t>(std::count(m.begin(), m.end(), msg));
    }

    std::shared_ptr<FakeBackend> fake = std::make_shared<FakeBackend>();
    rt::ManualClock clock;
    ScriptedDsp dsp;
    // Declared after the fake, the clock and the script, so it is destroyed before them. The
    // engine was given a plain pointer to the clock, which must outlive it.
    std::optional<AudioSystem> engine;
    std::vector<AudioEvent> seen;
};

TEST_F(Engine, StartsRenderThenCaptureAndShutsDownInOrder) {
    start();
    ASSERT_TRUE(
        eventually([&] { return engine->status().capture_running && engine->status().render_running; }));
    const auto st = engine->status();
    EXPECT_EQ(st.output_id, "output:speakers");
    EXPECT_EQ(st.output_rate, 48000u);
    EXPECT_EQ(st.input_id, "input:builtin");
    EXPECT_EQ(st.input_rate, 48000u);
    EXPECT_TRUE(fake->watching());
    // The status can read running before the processing thread has logged its messages, so the log
    // gets a wait of its own. Three entries also make the begin() + 3 below valid.
    ASSERT_TRUE(eventually([&] { return dsp.messages().size() >= 3; }));
    auto first = dsp.messages();
    // Render first (detach, then attach with the stream), then capture.
    EXPECT_EQ(std::vector<std::size_t>(first.begin(), first.begin() + 3),
              (std::vector<std::size_t>{kRenderSource, kRenderSource, kCaptureSource}));
    EXPECT_EQ(dsp.log->render_rate, 48000u);

    // Capture audio reaches the processing thread.
    std::vector<float> samples(4800, 0.1f);
    EXPECT_EQ(fake->capture_samples(samples), 4800u);
    EXPECT_TRUE(eventually([&] { return dsp.capture_samples() == 4800; }));

    auto handle = std::make_optional(engine->handle());
    engine.reset();  // a handle still holds the engine
    EXPECT_TRUE(handle->send(cmd::SetSendGate{true}));
    EXPECT_TRUE(fake->capture_running());
    // Dropping the last holder shuts the engine down before reset returns, so the check after it
    // needs no wait.
    handle.reset();
    EXPECT_FALSE(fake->capture_running());
}

TEST_F(Engine, LastHolderShutsDown) {
    start();
    ASSERT_TRUE(eventually([&] { return engine->status().capture_running; }));
    engine.reset();
    EXPECT_FALSE(fake->watching());
    EXPECT_FALSE(fake->capture_running());
    EXPECT_TRUE(fake->render(10).empty());  // stream closed
    auto m = dsp.messages();
    // The size check keeps m[m.size() - 2] in range. The last two messages show the order: capture
    // is detached before the processing thread is told to stop.
    ASSERT_GE(m.size(), 2u);
    EXPECT_EQ(m.back(), kStop);
    EXPECT_EQ(m[m.size() - 2], kCaptureDetached);
}

TEST_F(Engine, SendAfterShutdownIsClosed) {
    start();
    const AudioHandle h = engine->handle();
    ASSERT_TRUE(h.send(cmd::Shutdown{}));
    // Shutdown is only queued when send returns, so a few more sends may still succeed. The loop
    // goes on until one is refused.
    ASSERT_TRUE(eventually([&] { return !h.send(cmd::SetSendGate{true}).has_value(); }));
    auto r = h.send(cmd::BeginTurn{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "engine closed");
}

TEST_F(Engine, CaptureRetriesAfterFiveSecondsThenOneAfterAFailure) {
    // A scripted failure is used up by one open, so the first attempt fails and the next one
    // succeeds.
    fake->script_capture_failure({CaptureError::Kind::Failed, "no such device"});
    start();
    ASSERT_TRUE(eventually([&] { return !notices().empty(); }));
    EXPECT_EQ(notices()[0], "capture failed: no such device");
    // 4.9 s is 100 ms short of the deadline. sync makes the loop run at that time, so a single
    // open means that it looked and did not retry.
    clock.advance(4900ms);
    sync();
    EXPECT_EQ(fake->capture_opens().size(), 1u);
    clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return engine->status().capture_running; }));
    EXPECT_EQ(fake->capture_opens().size(), 2u);

    // Failing while running: "capture stopped: …", a new attempt after 1 s.
    const auto gen = fake->capture_opens().back().generation;
    fake->end_capture({gen - 1, CaptureEnded::Failed{"old"}});  // an older capture's report: ignored
    // Only a report with the current generation ends the capture. The delay is now 1 s and not 5
    // s, because this capture had been running.
    fake->end_capture({gen, CaptureEnded::Failed{"device error"}});
    ASSERT_TRUE(eventually([&] { return !engine->status().capture_running; }));
    EXPECT_EQ(notices().back(), "capture stopped: device error");
    // Two notices in all: the report from the older generation added none.
    EXPECT_EQ(notices().size(), 2u);
    clock.advance(900ms);
    sync();
    EXPECT_EQ(fake->capture_opens().size(), 2u);
    clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return fake->capture_opens().size() == 3; }));
}

TEST_F(Engine, CaptureFailureKinds) {
    AudioConfig cfg;
    cfg.capture_path = CapturePath::Native;
    // The first open reports Busy and the second Failed, so one run covers both kinds. The 5 s
    // step below brings the second open.
    fake->script_capture_failure({CaptureError::Kind::Busy, "held"});
    fake->script_capture_failure({CaptureError::Kind::Failed, "broken"});
    start(cfg);
    ASSERT_TRUE(eventually([&] { return !events<event::Device>().empty(); }));
    // A busy microphone is told as a MicBusy device event and not as a notice, so the notice list
    // must still be empty.
    const auto busy = std::get<device_event::MicBusy>(events<event::Device>()[0].event);
    EXPECT_EQ(busy.id, "");  // the server's default was to be opened
    EXPECT_TRUE(notices().empty());
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return !notices().empty(); }));
    EXPECT_EQ(notices()[0], "capture failed: broken");  // no suggestion on the native path
}

TEST_F(Engine, RenderRetriesAfterTwoSecondsThenOneAfterAStreamFailure) {
    fake->script_output_failure("device busy");
    start();
    ASSERT_TRUE(eventually([&] { return !notices().empty(); }));
    // The text gains a prefix at each level: device busy, then build output stream, then audio
    // device error, then render.
    EXPECT_EQ(notices()[0], "render: audio device error: build output stream: device busy");
    // output_running in the shared playback state follows the stream: false while only a retry is
    // pending, true after the second open.
    EXPECT_FALSE(engine->handle().playback()->output_running);
    clock.advance(1900ms);
    sync();
    EXPECT_EQ(fake->output_opens().size(), 1u);
    clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return engine->status().render_running; }));
    EXPECT_TRUE(engine->handle().playback()->output_running);

    // A stream that ran and then failed is tried again after 1 s, so 900 ms brings no third open
    // and 1000 ms does.
    fake->render_failure(std::string("underflow storm"));
    ASSERT_TRUE(eventually([&] { return notices().size() == 2; }));
    EXPECT_EQ(notices()[1], "render stream: underflow storm");
    clock.advance(900ms);
    sync();
    EXPECT_EQ(fake->output_opens().size(), 2u);
    clock.advance(100ms);
    ASSERT_TRUE(eventually([&] { return fake->output_opens().size() == 3; }));
}

TEST_F(Engine, NoOutputDeviceRetriesAndUtterancesStillFinish) {
    // With no default output the lookup fails before a stream is opened, which is why output_opens
    // stays empty below.
    fake->set_endpoints({mic("builtin")}, std::string("input:builtin"), std::nullopt);
    start();
    ASSERT_TRUE(eventually([&] { return !notices().empty(); }));
    EXPECT_EQ(notices()[0], "no output device: audio device error: no default output device");
    // 2400 samples at 24 kHz are 100 ms. Nothing renders here, yet both utterances have to start
    // and finish, so that whoever waits for the end of the speech is not left hanging.
    for (std::uint32_t u : {1u, 2u}) {
        ASSERT_TRUE(engine->send(cmd::BeginUtterance{UttId{u}, 24000}));
        ASSERT_TRUE(engine->send(cmd::PushPcm{UttId{u}, std::vector<std::int16_t>(2400, 100)}));
        ASSERT_TRUE(engine->send(cmd::EndUtterance{UttId{u}}));
    }
    ASSERT_TRUE(eventually([&] { return events<event::UtteranceFinished>().size() == 2; }));
    EXPECT_EQ(events<event::UtteranceFinished>()[0].utt, UttId{1});
    EXPECT_EQ(events<event::UtteranceStarted>().size(), 2u);
    // The retry finds the same nothing: not told again. A speaker that appears is used, and said so.
    clock.advance(2s);
    sync();
    EXPECT_TRUE(fake->output_opens().empty());
    fake->set_endpoints({mic("builtin"), speaker("speakers")}, std::string("input:builtin"),
                        std::string("output:speakers"));
    clock.advance(2s);
    ASSERT_TRUE(eventually([&] { return engine->status().render_running; }));
    // Still the one notice from the start: the recovery is told by DeviceBack and not by a second
    // notice.
    EXPECT_EQ(notices().size(), 1u);
    // The return is queued after the status reads running.
    ASSERT_TRUE(eventually([&] { return !events<event::DeviceBack>().empty(); }));
    EXPECT_EQ(events<event::DeviceBack>(), std::vector<event::DeviceBack>{{AudioDirection::Output}});
}

// A device that keeps failing on every retry is told once per change of what fails, with the side it
// is about, and once when it works again; a new failure after that is told again.
TEST_F(Engine, DeviceTroubleIsToldOncePerChangeAndItsReturn) {
    AudioConfig cfg;
    cfg.capture_path = CapturePath::Native;
    // Three failures on each side: the first open uses one, two retries use the others, and the
    // fourth open succeeds.
    for (int i = 0; i < 3; ++i) fake->script_capture_failure({CaptureError::Kind::NotFound, "no microphone"});
    for (int i = 0; i < 3; ++i) fake->script_output_failure("device busy");
    start(cfg);
    ASSERT_TRUE(eventually([&] { return notices().size() == 2; }));
    // A 5 s step passes both the capture delay of 5 s and the render delay of 2 s, so one pass
    // brings a retry on either side. sync lets the loop set its next deadline from the moved clock
    // before the clock moves again.
    for (int i = 0; i < 3; ++i) {
        clock.advance(5s);
        sync();
    }
    ASSERT_TRUE(
        eventually([&] { return engine->status().capture_running && engine->status().render_running; }));
    EXPECT_EQ(fake->capture_opens().size(), 4u);
    EXPECT_GE(fake->output_opens().size(), 4u);
    const auto told = events<event::Notice>();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0], (event::Notice{"render: audio device error: build output stream: device busy", false,
                                      AudioDirection::Output}));
    EXPECT_EQ(told[1], (event::Notice{"microphone not found: no microphone", false, AudioDirection::Input}));
    ASSERT_TRUE(eventually([&] { return events<event::DeviceBack>().size() >= 2; }));
    auto back = events<event::DeviceBack>();
    ASSERT_EQ(back.size(), 2u);
    // The order in which the two sides recover is left open; what counts is one return for each
    // direction.
    EXPECT_NE(back[0].direction, back[1].direction);

    // Working again, then failing otherwise: told again.
    const auto gen = fake->capture_opens().back().generation;
    fake->end_capture({gen, CaptureEnded::Failed{"device error"}});
    fake->render_failure(std::string("underflow storm"));
    ASSERT_TRUE(eventually([&] { return notices().size() == 4; }));
    // The two failures may be told in either order, so only the presence of a side is checked.
    EXPECT_EQ(events<event::Notice>()[2].device.has_value(), true);
    EXPECT_EQ(events<event::Notice>()[3].device.has_value(), true);
}

TEST_F(Engine, SelectedSpeakerUnavailableFallsBackOnce) {
    AudioConfig cfg;
    // The configured id carries the prefix wasapi:, which is gone from the switch event and its
    // reason: there the device is output:gone.
    cfg.output_device = "wasapi:output:gone";
    start(cfg);
    ASSERT_TRUE(eventually([&] { return engine->status().render_running; }));
    auto sw = switches();
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0].direction, AudioDirection::Output);
    EXPECT_EQ(sw[0].from, "output:gone");
    EXPECT_EQ(sw[0].reason,
              "selected speaker unavailable: audio device error: output device not found: output:gone");
    EXPECT_EQ(engine->status().output_id, "output:speakers");
    // The choice stays stored: choosing it again tries it again.
    ASSERT_TRUE(engine->send(cmd::SelectOutput{std::string("output:hdmi")}));
    ASSERT_TRUE(eventually([&] { return engine->status().output_id == "output:hdmi"; }));
    EXPECT_EQ(engine->status().output_rate, 44100u);
}

// A sound server may announce a speaker back before it can be opened: the engine plays on the
// default meanwhile and takes the chosen one back once it opens, without another plug-in.
TEST_F(Engine, AChosenSpeakerBackBeforeItOpensIsTakenBackOnceItDoes) {
    AudioConfig cfg;
    cfg.output_device = "output:hdmi";
    start(cfg);
    ASSERT_TRUE(eventually([&] { return engine->status().output_id == "output:hdmi"; }));
    // The endpoint list changes before the notice goes out, so whatever the engine looks up on the
    // notice already lacks the device.
    fake->set_endpoints({mic("builtin"), speaker("speakers")}, std::string("input:builtin"),
                        std::string("output:speakers"));
    ASSERT_TRUE(fake->notify(notice::Removed{"output:hdmi"}));
    ASSERT_TRUE(eventually([&] { return engine->status().output_id == "output:speakers"; }));

    // Without a rate, hdmi is listed but does not open, which makes its announced return fail at
    // first.
    fake->clear_output_rate("output:hdmi");
    fake->set_endpoints({mic("builtin"), speaker("speakers"), speaker("hdmi")}, std::string("input:builtin"),
                        std::string("output:speakers"));
    ASSERT_TRUE(fake->notify(notice::Added{"output:hdmi"}));
    // The three switches are to speakers when hdmi is lost, to hdmi on its return, and to speakers
    // again after the failed open. The middle one is reported even though the open then fails.
    ASSERT_TRUE(eventually([&] { return switches().size() >= 3; }));
    EXPECT_EQ(switches()[1].reason, "device reconnected");
    EXPECT_TRUE(switches()[2].reason.starts_with("selected speaker unavailable")) << switches()[2].reason;
    EXPECT_EQ(engine->status().output_id, "output:speakers");

    fake->set_output_rate("output:hdmi", 44100);
    // start leaves this delay at its default, so a default-built AudioTimings gives the value the
    // engine uses.
    clock.advance(AudioTimings{}.render_retry_after_start);
    ASSERT_TRUE(eventually([&] { return engine->status().output_id == "output:hdmi"; }))
        << "taken back by itself";
    EXPECT_EQ(switches().back().reason, "device reconnected");
}

TEST_F(Engine, ChosenMicrophoneUnpluggedAndBack) {
    AudioConfig cfg;
    cfg.input_device = "input:usb";
    start(cfg);
    ASSERT_TRUE(eventually([&] { return engine->status().input_id == "input:usb"; }));
    fake->set_endpoints({mic("builtin"), speaker("speakers")}, std::string("input:builtin"),
                        std::string("output:speakers"));
    ASSERT_TRUE(fake->notify(notice::Removed{"input:usb"}));
    ASSERT_TRUE(eventually([&] { return engine->status().input_id == "input:builtin"; }));
    auto sw = switches();
    ASSERT_EQ(sw.size(), 1u);
    EXPECT_EQ(sw[0], (device_event::Switched{AudioDirection::Input, std::string("input:usb"), "input:builtin",
                                             "device unplugged"}));
    ASSERT_FALSE(events<event::Device>().empty());
    // Index 0 checks the order as well: the removal is reported ahead of the switch that it
    // causes.
    const auto removed = std::get<device_event::Removed>(events<event::Device>()[0].event);
    EXPECT_EQ(removed.id, "input:usb");

    fake->set_endpoints({mic("builtin"), mic("usb"), speaker("speakers")}, std::string("input:builtin"),
                        std::string("output:speakers"));
    // A device that turns active again counts as a return, just as an Added notice does. An Added
    // event goes out for it too, which the loop below looks for.
    ASSERT_TRUE(fake->notify(notice::StateChanged{"input:usb", true}));
    ASSERT_TRUE(eventually([&] { return engine->status().input_id == "input:usb"; }));
    sw = switches();
    ASSERT_EQ(sw.size(), 2u);
    EXPECT_EQ(sw[1].reason, "device reconnected");
    EXPECT_EQ(sw[1].from, "input:builtin");
    bool added = false;
    for (auto& d : events<event::Device>())
        if (auto* a = std::get_if<device_event::Added>(&d.event)) added = a->entry.id == "input:usb";
    EXPECT_TRUE(added);
}

TEST_F(Engine, DefaultFollowingDeviceLostReportsNoReturn) {
    start();
    ASSERT_TRUE(eventually([&] { return engine->status().render_running; }));
    // No speaker was chosen, so the engine follows the default, which is now hdmi.
    fake->set_endpoints({mic("builtin"), speaker("hdmi")}, std::string("input:builtin"),
                        std::string("output:hdmi"));
    ASSERT_TRUE(fake->notify(notice::Removed{"output:speakers"}));
    ASSERT_TRUE(eventually([&] { return engine->status().output_id == "output:hdmi"; }));
    ASSERT_EQ(switches().size(), 1u);
    EXPECT_EQ(switches()[0].reason, "device unplugged");
    fake->set_endpoints({mic("builtin"), speaker("hdmi"), speaker("speakers")}, std::string("input:builtin"),
                        std::string("output:hdmi"));
    // The old speaker was in use only as the default, and the default is still hdmi, so its return
    // must cause no switch back.
    ASSERT_TRUE(fake->notify(notice::Added{"output:speakers"}));
    sync();
    EXPECT_EQ(switches().size(), 1u);
    // A device not in use going away is only reported as removed.
    ASSERT_TRUE(fake->notify(notice::Removed{"output:speakers"}));
    sync();
    EXPECT_EQ(switches().size(), 1u);
}

TEST_F(Engine, SelectedMicrophoneMissingIsReportedOnce) {
    AudioConfig cfg;
    cfg.input_device = "input:absent";
    // With two scripted failures and two 5 s steps, the opens at 0 s and 5 s fail and the one at
    // 10 s succeeds.
    fake->script_capture_failure({CaptureError::Kind::NotFound, "x"});
    fake->script_capture_failure({CaptureError::Kind::NotFound, "x"});
    start(cfg);
    ASSERT_TRUE(eventually([&] { return notices().size() == 1; }));
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return fake->capture_opens().size() == 2; }));
    // The second failure is not reported: past the open, the control thread arms its retry by the
    // clock, so the clock moves only once it has.
    sync();
    clock.advance(5s);
    ASSERT_TRUE(eventually([&] { return engine->status().capture_running; }));
    // One switch for three attempts: putting the default in place of the missing choice is told a
    // single time.
    ASSERT_EQ(switches().size(), 1u);
    EXPECT_EQ(switches()[0].reason, "selected microphone not found");
    EXPECT_EQ(switches()[0].to, "input:builtin");
    EXPECT_EQ(fake->capture_opens().back().device_id, std::nullopt);  // the server's default
}

TEST_F(Engine, MicReleasedAndWebviewPathKeepCaptureStopped) {
    fake->script_capture_failure({CaptureError::Kind::Failed, "x"});
    start();
    ASSERT_TRUE(eventually([&] { return notices().size() == 1; }));
    // The failed first open has left a retry due at 5 s. It must come to nothing once the
    // microphone is released, so 10 s later there is still one open.
    ASSERT_TRUE(engine->send(cmd::SetMicReleased{true}));
    sync();
    clock.advance(10s);  // the pending retry must not start capture
    sync();
    EXPECT_EQ(fake->capture_opens().size(), 1u);
    EXPECT_TRUE(engine->status().mic_released);
    // Taking the microphone back opens it without a clock step, so it does not wait for a retry.
    ASSERT_TRUE(engine->send(cmd::SetMicReleased{false}));
    ASSERT_TRUE(eventually([&] { return engine->status().capture_running; }));
    ASSERT_TRUE(engine->send(cmd::SetMicReleased{true}));
    ASSERT_TRUE(eventually([&] { return !engine->status().capture_running; }));
    // The first release found no running capture, so the detach count reaches 1 only with this
    // second one.
    EXPECT_TRUE(eventually([&] { return count(kCaptureDetached) == 1; }));
    ASSERT_TRUE(engine->send(cmd::SetMicReleased{false}));
    ASSERT_TRUE(eventually([&] { return engine->status().capture_running; }));

    ASSERT_TRUE(engine->send(cmd::SetCapturePath{CapturePath::Webview}));
    ASSERT_TRUE(eventually([&] { return !engine->status().capture_running; }));
    // Taken after capture has stopped, so an open caused by the two notices or by the 10 s that
    // pass would raise the count above it.
    const auto opens = fake->capture_opens().size();
    ASSERT_TRUE(fake->notify(notice::DefaultChanged{AudioDirection::Input, "input:usb"}));
    ASSERT_TRUE(fake->notify(notice::Added{"input:usb"}));
    clock.advance(10s);
    sync();
    EXPECT_EQ(fake->capture_opens().size(), opens);
    EXPECT_GE(count(kSetWebviewPath), 1u);
    // Leaving the webview path starts capture again with neither a notice nor a clock step.
    ASSERT_TRUE(engine->send(cmd::SetCapturePath{CapturePath::Auto}));
    ASSERT_TRUE(eventually([&] { return engine->status().capture_running; }));
}

TEST_F(Engine, ResumeReleasesOnlyABargeInPause) {
    start();
    ASSERT_TRUE(eventually([&] { return engine->status().render_running; }));
    auto pb = engine->handle().playback();
    ASSERT_TRUE(engine->send(cmd::BeginUtterance{UttId{1}, 48000}));
    // Beginning an utterance is enough to enter Playing; no PCM has been pushed.
    ASSERT_TRUE(eventually([&] { return pb->load_state() == PlaybackState::Playing; }));
    // The processing thread pauses for the user's speech.
    ASSERT_TRUE(pb->swap_state(PlaybackState::Playing, PlaybackState::Pausing));
    // The state alone does not tell why playback stopped. This flag marks the pause as a barge-in,
    // and with it set, resuming also sends the release message that the wait below counts.
    pb->barge_in_paused = true;
    ASSERT_TRUE(engine->send(cmd::ResumePlayback{}));
    ASSERT_TRUE(eventually([&] { return count(kBargeInReleased) == 1; }));
    EXPECT_EQ(pb->load_state(), PlaybackState::Playing);
    // A pause by command is no barge-in.
    ASSERT_TRUE(engine->send(cmd::PausePlayback{}));
    ASSERT_TRUE(engine->send(cmd::ResumePlayback{}));
    // After sync both the pause and the resume have been served, and a second release message
    // would already be in the log.
    sync();
    EXPECT_EQ(count(kBargeInReleased), 1u);
    EXPECT_EQ(pb->load_state(), PlaybackState::Playing);
}

TEST_F(Engine, EarconsPlayOnlyWhenEnabledAndKnown) {
    for (bool enabled : {true, false}) {
        AudioConfig cfg;
        cfg.earcons_enabled = enabled;
        // Both rounds share the fake devices, so the earlier engine is shut down before the next
        // one opens them.
        engine.reset();
        start(cfg);
        ASSERT_TRUE(eventually([&] { return engine->status().render_running; }));
        // Earcon 42 is unknown and is skipped, without harm to the known 3 behind it.
        ASSERT_TRUE(engine->send(cmd::PlayEarcon{42}));
        ASSERT_TRUE(engine->send(cmd::PlayEarcon{3}));
        sync();
        // 2160 frames are 45 ms at 48 kHz. The whole earcon fits within them, so the 100 frames
        // rendered next must be silent.
        const auto buf = fake->render(2160);
        const bool sounded = std::any_of(buf.begin(), buf.end(), [](float v) { return v != 0; });
        EXPECT_EQ(sounded, enabled);
        const auto after = fake->render(100);
        EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](float v) { return v == 0; }));
    }
}

TEST_F(Engine, WithoutTheWatcherNothingIsRegistered) {
    AudioConfig cfg;
    cfg.watch_devices = false;
    start(cfg);
    ASSERT_TRUE(eventually([&] { return engine->status().render_running; }));
    EXPECT_FALSE(fake->watching());
    // notify answers false when nobody is subscribed, so this notice reaches no one.
    EXPECT_FALSE(fake->notify(notice::Added{"output:hdmi"}));
    // The device in use going away is still noticed through the stream.
    fake->set_endpoints({mic("builtin"), speaker("hdmi")}, std::string("input:builtin"),
                        std::string("output:hdmi"));
    // A failure without a text stands for the device going away, unlike the worded stream errors
    // in the retry tests. The engine moves to the new default with no clock step.
    fake->render_failure(std::nullopt);
    ASSERT_TRUE(eventually([&] { return engine->status().output_id == "output:hdmi"; }));
    EXPECT_EQ(switches().size(), 1u);
}

// A watcher that cannot start is a warning and the engine runs on. Without the microphone-in-use
// watcher nothing would ever say the microphone is free again, so it says so at once: a session
// paused for another program's hold (told by an earlier engine) listens again.
TEST_F(Engine, WatcherFailureWarnsAndRunsOn) {
    for (const bool mic_watch : {false, true}) {
        SCOPED_TRACE(mic_watch ? "mic-in-use watcher" : "device watcher");
        engine.reset();
        // seen outlives the engine, so the notice of the first round would otherwise be counted in
        // the second.
        seen.clear();
        // Just one of the two watchers fails in a round: the device watcher when mic_watch is
        // false, the mic-in-use watcher when it is true.
        fake->fail_watch(!mic_watch);
        fake->fail_mic_watch(mic_watch);
        start();
        ASSERT_TRUE(eventually([&] { return engine->status().capture_running; }));
        sync();
        EXPECT_EQ(notices(), std::vector<std::string>{
                                 mic_watch ? "mic-in-use watcher: spawn: Resource temporarily unavailable"
                                           : "device watcher: audio device error: subscribe refused"});
        std::vector<device_event::MicInUse> told;
        for (auto& d : events<event::Device>())
            if (auto* u = std::get_if<device_event::MicInUse>(&d.event)) told.push_back(*u);
        if (mic_watch)
            EXPECT_EQ(told, (std::vector<device_event::MicInUse>{{std::nullopt, false}}));
        else
            EXPECT_TRUE(told.empty()) << "the watcher that runs tells the hold itself";
    }
}

TEST_F(Engine, MicInUseEventsAndIgnoredProcesses) {
    start();
    ASSERT_TRUE(eventually([&] { return engine->status().capture_running; }));
    ASSERT_TRUE(fake->mic_in_use(event::Device{device_event::MicInUse{std::string("recorder"), true}}));
    ASSERT_TRUE(eventually([&] { return !events<event::Device>().empty(); }));
    const auto in_use = std::get<device_event::MicInUse>(events<event::Device>()[0].event);
    EXPECT_EQ(in_use.holder, "recorder");
    ASSERT_TRUE(engine->send(cmd::SetMicInUseIgnored{{42, 43}}));
    ASSERT_TRUE(eventually([&] { return fake->ignored().size() == 1; }));
    EXPECT_EQ(fake->ignored()[0], (std::vector<std::uint32_t>{42, 43}));
    // The microphone taken again (unmuted): the session forgot the hold, the watcher tells it again.
    ASSERT_TRUE(engine->send(cmd::SetMicReleased{true}));
    ASSERT_TRUE(engine->send(cmd::SetMicReleased{false}));
    // One release and one return give one request to tell again.
    ASSERT_TRUE(eventually([&] { return fake->retells() == 1; }));
}

TEST_F(Engine, UtterancePlaysThroughTheStream) {
    start();
    ASSERT_TRUE(eventually([&] { return engine->status().render_running; }));
    ASSERT_TRUE(engine->send(cmd::BeginUtterance{UttId{3}, 24000}));
    ASSERT_TRUE(engine->send(cmd::PushPcm{UttId{3}, std::vector<std::int16_t>(4800, 4000)}));
    ASSERT_TRUE(engine->send(cmd::EndUtterance{UttId{3}}));
    // The test takes the place of the sound device: each poll pulls 480 frames, and that is what
    // moves the utterance towards its end.
    ASSERT_TRUE(eventually([&] {
        fake->render(480);
        return !events<event::UtteranceFinished>().empty();
    }));
    EXPECT_EQ(events<event::UtteranceStarted>().size(), 1u);
    EXPECT_EQ(engine->handle().playback()->utterance_played_ms(), 200u);  // 4800 samples at 24 kHz
    // A new turn cuts what is queued.
    ASSERT_TRUE(engine->send(cmd::BeginUtterance{UttId{4}, 48000}));
    ASSERT_TRUE(engine->send(cmd::BeginUtterance{UttId{5}, 48000}));
    ASSERT_TRUE(engine->send(cmd::BeginTurn{}));
    // A cut of what is playing takes effect in a rendered buffer, so this wait has to render as
    // well.
    ASSERT_TRUE(eventually([&] {
        fake->render(480);
        return events<event::UtteranceCut>().size() == 2;
    }));
    // The utterance begun later is reported first, so the cuts do not come in the order of the
    // begins.
    EXPECT_EQ(events<event::UtteranceCut>()[0].utt, UttId{5});
}

// With nothing to play for a while the stream rests (no silence asked for and written all day); the
// first command of the next line or an earcon wakes it before its audio reaches the ring, and the
// line plays whole.
TEST_F(Engine, TheStreamRestsWithNothingToPlayAndWakesBeforeTheNextSound) {
    start({}, 50ms);
    ASSERT_TRUE(eventually([&] { return engine->status().render_running; }));
    auto pb = engine->handle().playback();
    ASSERT_TRUE(eventually([&] { return fake->stream_resting(); }));
    EXPECT_TRUE(pb->output_resting.load()) << "the processing thread feeds the canceller silence";

    // BeginUtterance alone has to wake the stream. The PCM is sent only after the wake has been
    // seen, so it cannot be what caused it.
    ASSERT_TRUE(engine->send(cmd::BeginUtterance{UttId{3}, 24000}));
    ASSERT_TRUE(eventually([&] { return !fake->stream_resting(); }));
    EXPECT_FALSE(pb->output_resting.load());
    ASSERT_TRUE(engine->send(cmd::PushPcm{UttId{3}, std::vector<std::int16_t>(4800, 4000)}));
    ASSERT_TRUE(engine->send(cmd::EndUtterance{UttId{3}}));
    std::size_t sounded = 0;
    // 200 ms at 480 frames a poll takes at least 20 polls, and at 5 ms each these last 100 ms,
    // twice the rest delay of 50 ms.
    ASSERT_TRUE(eventually([&] {
        std::this_thread::sleep_for(5ms);  // longer in all than the rest takes: no rest while it plays
        for (float v : fake->render(480)) sounded += v != 0;
        return !events<event::UtteranceFinished>().empty();
    }));
    EXPECT_EQ(pb->utterance_played_ms(), 200u) << "the whole line played";
    EXPECT_GE(sounded, 9000u) << "about 200 ms at 48 kHz";

    // Quiet again: it rests; an earcon wakes it.
    ASSERT_TRUE(eventually([&] { return fake->stream_resting(); }));
    ASSERT_TRUE(engine->send(cmd::PlayEarcon{3}));
    ASSERT_TRUE(eventually([&] { return !fake->stream_resting(); }));
    const auto buf = fake->render(2160);
    EXPECT_TRUE(std::any_of(buf.begin(), buf.end(), [](float v) { return v != 0; }));
    // True is a rest and false a wake: rest, wake for the line, rest, wake for the earcon.
    auto calls = fake->rest_calls();
    calls.resize(std::min<std::size_t>(calls.size(), 4));  // it may have rested again by now
    EXPECT_EQ(calls, (std::vector<bool>{true, false, true, false})) << "never while the line played";
}

TEST_F(Engine, EventsBeforeFramesAndTheEndOfTurnAfterThem) {
    start();
    ASSERT_TRUE(eventually([&] { return engine->status().capture_running; }));
    // Events from the start-up are thrown away, so that only the scripted ones and the end of turn
    // are left for the comparison.
    pump();
    seen.clear();
    auto block = std::make_shared<const std::vector<std::int16_t>>(1280, 1);
    // Frames and other events travel in separate queues. Nothing is taken out until all four
    // deliveries are made, so the order seen shows which queue is read first and not which event
    // was made first.
    dsp.script({event::MicFrame{block}, Delivery::Frame});
    dsp.script({event::SpeechStarted{10, 0.9f}, Delivery::Other});
    dsp.script({event::MicFrame{block}, Delivery::Frame});
    ASSERT_TRUE(eventually([&] { return dsp.delivered() == 3; }));
    ASSERT_TRUE(engine->send(cmd::EndTurn{}));  // answered by the processing thread
    ASSERT_TRUE(eventually([&] { return dsp.delivered() == 4; }));
    pump();
    std::vector<std::size_t> order;
    for (auto& e : seen) order.push_back(e.index());
    // The numbers are positions in the AudioEvent variant: 1 is SpeechStarted, 0 is MicFrame and 9
    // is EndOfTurn. SpeechStarted overtakes the frame made before it, while EndOfTurn stays behind
    // both frames, so the audio of a turn is complete when its end arrives.
    EXPECT_EQ(order, (std::vector<std::size_t>{1, 0, 0, 9}));
}

TEST(EventDeliveryStep, FramesAreLossyTheEndOfTurnIsNot) {
    // Frames get room for three, while other events go to a channel without a bound. The batch
    // below overfills the first.
    auto [ftx, frx] = rt::channel<AudioEvent>(3);
    auto [etx, erx] = rt::unbounded_channel<AudioEvent>();
    auto shared = std::make_shared<DspShared>();
    EventDelivery d(ftx, etx, shared);
    auto frame = [](std::int16_t v) {
        return ClassedEvent{event::MicFrame{std::make_shared<const std::vector<std::int16_t>>(1, v)},
                            Delivery::Frame};
    };
    std::vector<ClassedEvent> batch;
    for (std::int16_t i = 0; i < 4; ++i) batch.push_back(frame(i));
    batch.push_back({event::EndOfTurn{}, Delivery::EndOfTurn});
    batch.push_back(frame(9));  // behind a waiting end of turn: dropped
    batch.push_back({event::SpeechEnded{5}, Delivery::Other});
    d.deliver(batch);
    EXPECT_TRUE(batch.empty());
    // Frames 0 to 2 fill the channel, so the two drops are frame 3, which finds it full, and frame
    // 9. The end of turn waits in the backlog and is not counted.
    EXPECT_EQ(shared->frames_dropped, 2u);
    EXPECT_EQ(d.backlog(), 1u);
    ASSERT_TRUE(erx.try_recv());  // the event went at once
    for (int i = 0; i < 3; ++i) {
        auto f = frx.try_recv();
        ASSERT_TRUE(f);
        EXPECT_EQ((*std::get<event::MicFrame>(*f).block)[0], i);
    }
    // The batch is empty by now, so this call does nothing but retry. The three receives above
    // made the room that the end of turn needs.
    d.deliver(batch);  // the next wake-up retries the backlog
    auto eot = frx.try_recv();
    ASSERT_TRUE(eot);
    EXPECT_TRUE(std::holds_alternative<event::EndOfTurn>(*eot));
    // A supervisor that dropped its queue: the end of turn is dropped, not kept for ever.
    frx.reset();
    batch.push_back({event::EndOfTurn{}, Delivery::EndOfTurn});
    // A closed channel is told apart from a full one: a full one keeps the end of turn for the
    // next call, a closed one gives it up, so the backlog cannot grow without end.
    d.deliver(batch);
    EXPECT_EQ(d.backlog(), 0u);
}

}  // namespace
}  // namespace mrm::voice::audio
