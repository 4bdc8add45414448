/*
 * Runs the audio control loop, which owns the microphone and speaker streams, picks the device for
 * each side and keeps the player supplied. Commands and notices about devices, capture and
 * rendering arrive on separate queues; a pass takes at most one from each, then runs the closing
 * steps that tick the player and act on due deadlines. Results leave as events, as messages to the
 * processing thread and as fields of the locked status. A failed open does not end the loop: it
 * arms a deadline or falls back to the default device. The entry point sizes the sample rings,
 * builds the state and runs the loop until a shutdown command or until the command queue closes.
 */
#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <mrm/log/log.hpp>

#include "audio/devices.hpp"
#include "core.hpp"
#include "mrm/voice/audio/earcon.hpp"
#include "mrm/voice/audio/player.hpp"

namespace mrm::voice::audio::detail {

namespace {

const log::Logger lg("mrm_voice::audio");

constexpr std::size_t kDeviceNoticeCapacity = 256;
constexpr std::size_t kRenderNoticeCapacity = 16;

// How often a chosen speaker that came back but could not be opened yet is looked for again.
constexpr int kOutputReturnChecks = 3;

struct Control {
    Control(ControlStart s, std::uint32_t rate, RingProducer<std::int16_t> speech,
            RingProducer<std::int16_t> ec, std::shared_ptr<FeedCell> f)
        : start(std::move(s)),
          player(start.playback, std::move(speech), std::move(ec), rate),
          feed(std::move(f)),
          input(AudioDirection::Input, start.config.input_device),
          output(AudioDirection::Output, start.config.output_device),
          mic_released(start.config.mic_released_at_start),
          path(start.config.capture_path),
          earcons(EarconCache::build(rate)) {}

    // Has to stay the first member: the constructor moves its argument in here, and the later
    // initialisers read start.playback and start.config. Members are initialised in declaration
    // order, whatever the order in the initialiser list.
    ControlStart start;
    rt::Receiver<DeviceNotice> device_rx;
    rt::Receiver<CaptureEnded> capture_rx;
    rt::Receiver<RenderNotice> render_rx;
    rt::Receiver<AudioEvent> watcher_rx;
    Mailbox<DeviceNotice> device_tx;
    Mailbox<CaptureEnded> capture_tx;
    Mailbox<RenderNotice> render_tx;
    Mailbox<AudioEvent> watcher_tx;

    Player player;
    std::shared_ptr<FeedCell> feed;
    std::optional<OutputStream> render;
    std::unique_ptr<CaptureHandle> capture;
    // Raised before every open attempt, failed ones included, and handed to the new capture. A
    // CaptureEnded report carrying another number belongs to a capture that has since been
    // replaced.
    std::uint64_t capture_generation = 0;
    // In both selections, selected is the chosen device (empty means follow the default), lost
    // means the default stands in for it for now, and current is the device that was last opened.
    SelectionState input;
    SelectionState output;
    bool mic_released;
    CapturePath path;
    // Empty means no attempt is pending. closing_steps compares these deadlines with the engine
    // clock, so they fall due at the end of a pass, not at the exact moment.
    std::optional<rt::SteadyTime> capture_retry;
    std::optional<rt::SteadyTime> render_retry;
    // A chosen speaker announced back may be listed before it can be opened (a sound server still
    // setting it up): it is looked for again a few times, not left until it is plugged in again.
    std::optional<rt::SteadyTime> output_return_check;
    // How many more looks are left. It is refilled when the chosen speaker is announced back, and
    // start_render spends one for each open that fails on that speaker.
    int output_return_checks = 0;
    // The output rests after a while with nothing to play (no silence written a few hundred times a
    // second all day) and wakes before the next sound is queued. Timed on the steady clock, not the
    // engine's: this check runs on every idle pass, also after a shutdown in which a task abandoned
    // with the runtime still holds the engine (and the runtime's clock is gone).
    bool render_resting = false;
    std::chrono::steady_clock::time_point last_sound{};
    EarconCache earcons;
    std::unique_ptr<DeviceWatch> watcher;
    std::unique_ptr<MicInUseWatch> mic_watch;
    std::vector<AudioEvent> pass_events;  // player events of this pass, forwarded at its end

    AudioBackend& backend() { return *start.backend; }
    rt::SteadyTime now() const { return start.clock->now(); }
    std::uint64_t engine_ms() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(now() - start.started).count());
    }
    // The result is ignored on purpose of keeping the loop going: an event the channel refuses is
    // dropped and not tried again.
    void queue(AudioEvent e) { (void)start.events.try_send(std::move(e)); }
    void queue_device(DeviceEvent e) { queue(event::Device{std::move(e)}); }
    void to_dsp(DspMsg m) { (void)start.dsp.try_send(std::move(m)); }
    template <class F>
    void with_status(F&& f) {
        // The callback runs with the lock held, so fields set in one call change together for
        // whoever reads under the same lock. Keep backend calls out of it.
        std::lock_guard lock(start.status->mu);
        f(start.status->status);
    }
    void warn(const std::string& text) {
        lg.warn("audio: " + text, log::kv("fatal", false));
        queue(event::Notice{text, false, std::nullopt});
    }
    // What each side's device last failed with, until it works again: a retry every few seconds
    // that fails the same way is neither logged nor reported again.
    std::array<std::optional<std::string>, 2> device_trouble;
    // Compares with the last text for this side only. Failing twice with "x" gives one warning and
    // one debug line; failing with "y" after that is reported again. The enum value is the array
    // index, so AudioDirection has to stay within 0 and 1.
    void device_warn(AudioDirection side, const std::string& text) {
        auto& last = device_trouble[static_cast<std::size_t>(side)];
        if (last == text) {
            lg.debug("audio: " + text + " (again)");
            return;
        }
        last = text;
        lg.warn("audio: " + text, log::kv("fatal", false));
        queue(event::Notice{text, false, side});
    }
    // Sends DeviceBack only if a failure had been recorded, so an ordinary start or device change
    // is silent. Clearing the text also lets the same failure be reported anew later.
    void device_working(AudioDirection side) {
        auto& last = device_trouble[static_cast<std::size_t>(side)];
        if (!last) return;
        last.reset();
        queue(event::DeviceBack{side});
    }
    // start_capture checks this itself, so restart_capture called while it is false amounts to a
    // plain stop.
    [[nodiscard]] bool native_capture_allowed() const {
        return !mic_released && path != CapturePath::Webview;
    }

    // ---- capture ----
    void start_capture();
    void stop_capture();
    void restart_capture();
    // ---- render ----
    void start_render();
    void sound_coming();
    void rest_render();

    void handle(AudioCommand& c, bool& stop);
    void handle(DeviceNotice& n);
    void handle(CaptureEnded& n);
    void handle(RenderNotice& n);
    void closing_steps();
    void run();
};

// Does nothing while a capture is open, so a change of device has to go through restart_capture.
// On failure no capture is left and, unless native capture is disallowed, a retry is armed.
void Control::start_capture() {
    if (!native_capture_allowed() || capture) return;
    const EndpointSnapshot snap = backend().scan_endpoints();
    auto chosen = pick_microphone(snap.endpoints, input.selected, snap.default_input);
    if (input.selected && !input.lost) {
        // A monitor endpoint with the same id does not count as the chosen microphone being
        // present.
        const bool present = std::ranges::any_of(snap.endpoints, [&](const EndpointInfo& e) {
            return e.direction == AudioDirection::Input && !e.monitor && e.id == *input.selected;
        });
        if (!present) {
            // Set along with the event so that the switch is told once: later retries find lost
            // already true and skip this block.
            input.lost = true;
            queue_device(device_event::Switched{AudioDirection::Input, input.selected,
                                                strip_user_prefix(snap.default_input).value_or(std::string()),
                                                std::string(kReasonMicNotFound)});
        }
    }
    // Each attempt gets a new ring. The producer goes to the backend with the request, while the
    // consumer reaches the processing thread only after the open has succeeded; on failure it is
    // dropped when this call returns.
    auto [producer, consumer] = make_ring<float>(kCaptureRingSamples);
    ++capture_generation;
    CaptureRequest req{
        chosen,      start.config.raw_capture, std::move(producer), start.capture_wake, capture_tx,
        start.stats, capture_generation};
    auto opened = backend().open_capture(std::move(req));
    if (!opened) {
        // The retry is armed before the failure is reported, so whoever sees the report sees it.
        capture_retry = now() + start.timings.capture_retry_after_start;
        const CaptureError& err = opened.error();
        if (err.kind == CaptureError::Kind::Busy) {
            // A busy microphone bypasses device_warn and its check for repeats, so each attempt
            // that finds it busy sends this event.
            queue_device(device_event::MicBusy{chosen.value_or(std::string()), false});
        } else {
            // The notice is shown to the user as it stands: the alternative is the log's to tell.
            if (err.kind == CaptureError::Kind::Failed && path == CapturePath::Auto &&
                device_trouble[static_cast<std::size_t>(AudioDirection::Input)] != err.display())
                lg.info("native capture failed; the web view's capture path can be used instead");
            // Has to follow the hint above, which compares with the last recorded text; this call
            // overwrites that text, and the hint would then not be logged.
            device_warn(AudioDirection::Input, err.display());
        }
        return;
    }
    const CaptureInfo info = (*opened)->info();
    // An empty id is stored as no device, not as an empty string. A later DefaultChanged then sees
    // no current device and restarts the capture.
    input.current = info.device_id.empty() ? std::nullopt : std::optional<std::string>(info.device_id);
    to_dsp(dsp_msg::CaptureSource{engine_ms(), std::move(consumer), info.sample_rate, info.raw, info.oem_aec,
                                  info.latency_ms});
    with_status([&](AudioStatus& s) {
        s.input_id = info.device_id;
        s.input_name = info.device_name;
        s.input_rate = info.sample_rate;
        s.raw_capture = info.raw;
        s.device_aec = info.oem_aec;
        s.aec_control = info.aec_control;
        s.capture_running = true;
    });
    lg.info("capture started", log::kv("device", info.device_name), log::kv("rate", info.sample_rate),
            log::kv("ch", info.channels), log::kv("raw", info.raw), log::kv("oem_aec", info.oem_aec));
    capture = std::move(*opened);
    capture_retry.reset();
    device_working(AudioDirection::Input);
}

// Leaves capture_retry alone, because the Failed branch of the CaptureEnded handler arms it just
// before calling here. A caller that wants no further attempt has to clear it itself, as
// SetMicReleased does.
void Control::stop_capture() {
    if (!capture) return;
    capture.reset();  // stops it and waits for its thread
    // Sent after the capture thread has ended, and only if there was a capture, so a repeated stop
    // sends nothing.
    to_dsp(dsp_msg::CaptureDetached{});
    with_status([](AudioStatus& s) { s.capture_running = false; });
}

void Control::restart_capture() {
    stop_capture();
    start_capture();
}

// Always a full restart: the old stream goes first, even if the same device is opened again. Each
// early return leaves no stream, output_running false and the processing thread without a
// reference.
void Control::start_render() {
    // The stream has to be closed before the notices are drained below; one still running could
    // add a notice afterwards, which would then be taken for the new stream's.
    render.reset();
    // Whatever the old stream reported is about a stream that no longer exists (its device may
    // have gone away together with a removal notice that already moved us).
    while (render_rx.try_recv()) {
    }
    start.playback->output_running.store(false, std::memory_order_release);
    // Withdraws the old reference right away. The new one is sent only once a stream is open, so a
    // failed open leaves this message standing.
    to_dsp(dsp_msg::RenderSource{std::nullopt});

    // An empty id asks the backend for the default device, both when nothing was chosen and when
    // the choice is lost.
    const std::optional<std::string> id = output.lost ? std::nullopt : output.selected;
    auto rate = backend().output_device_rate(id);
    if (!rate) {
        if (id) {
            // This is what ends the recursion below: with lost set, id is empty in the second
            // call, so this branch cannot be taken again and a failure there arms render_retry
            // instead.
            output.lost = true;
            queue_device(
                device_event::Switched{AudioDirection::Output, id, std::string(),
                                       std::string(kReasonSpeakerUnavailable) + rate.error().display()});
            // With a budget of 3, the open made on the announcement fails and leaves 2, the next
            // two failed looks leave 1 and 0, and the third look is the last, since a failure at 0
            // arms no other.
            if (output_return_checks > 0) {
                --output_return_checks;
                output_return_check = now() + start.timings.render_retry_after_start;
            }
            start_render();  // once more, on the default device
            return;
        }
        render_retry = now() + start.timings.render_retry_after_start;
        device_warn(AudioDirection::Output, "no output device: " + rate.error().display());
        return;
    }
    // The feed is shared with the output stream, so its rate changes under the lock. Earcons go
    // into the ring as finished samples, so the cache has to be rebuilt for the new rate or they
    // would play at the wrong pitch.
    if (*rate != player.device_rate()) {
        std::lock_guard lock(feed->mu);
        player.set_device_rate(feed->feed, *rate);
        earcons = EarconCache::build(*rate);
    }
    // Room for half the rate in samples: 24000 at 48000 Hz, which is half a second of one channel.
    // The lower bound of 1 keeps the ring from being empty at a rate of 0 or 1.
    auto [ref_tx, ref_rx] = make_ring<float>(std::max<std::uint32_t>(*rate / 2, 1));
    {
        std::lock_guard lock(feed->mu);
        feed->feed.reference = std::move(ref_tx);  // the old consumer sees its ring closed
    }
    // The stream is given the feed, so the new reference producer has to be in place before this
    // call.
    auto opened = backend().open_output(OutputRequest{id, feed, render_tx});
    if (!opened) {
        {
            std::lock_guard lock(feed->mu);
            // The consumer end is dropped on return, so the producer is taken out too and the feed
            // does not keep writing to a ring without a reader.
            feed->feed.reference.reset();
        }
        render_retry = now() + start.timings.render_retry_after_start;
        with_status([](AudioStatus& s) { s.render_running = false; });
        device_warn(AudioDirection::Output, "render: " + opened.error().display());
        return;
    }
    OutputStream& os = *opened;
    if (os.rate != 0 && os.rate != feed->feed.device_rate) {
        std::lock_guard lock(feed->mu);
        feed->feed.set_rate(os.rate);
    }
    // Stays false when the stream reports no id or the scan does not list it.
    bool headphones = false;
    if (os.id) {
        const EndpointSnapshot snap = backend().scan_endpoints();
        for (const auto& e : snap.endpoints)
            if (e.id == *os.id) headphones = e.headphones;
    }
    to_dsp(dsp_msg::RenderSource{RenderReference{std::move(ref_rx), os.rate, headphones, os.latency_ms}});
    output.current = os.id;
    with_status([&](AudioStatus& s) {
        s.output_id = os.id;
        s.output_name = os.name;
        s.output_rate = os.rate;
        s.render_running = true;
    });
    lg.info("render started", log::kv("device", os.name), log::kv("rate", os.rate),
            log::kv("ch", os.channels), log::kv("headphones", headphones));
    start.playback->output_running.store(true, std::memory_order_release);
    // os refers into opened, so every use of its fields has to come before this move.
    render = std::move(os);
    render_retry.reset();
    device_working(AudioDirection::Output);
    // A new stream starts awake and with a full rest period ahead, even if the one it replaces was
    // resting when, say, the default device changed.
    render_resting = false;
    start.playback->output_resting.store(false, std::memory_order_release);
    last_sound = std::chrono::steady_clock::now();
}

// To be called before samples are queued, as BeginUtterance, PushPcm and PlayEarcon do. It
// refreshes last_sound even when the output is awake, so the rest check at the end of the same
// pass does not act on an old time.
void Control::sound_coming() {
    last_sound = std::chrono::steady_clock::now();
    if (!render_resting) return;
    render_resting = false;
    // The canceller's silence stops first: the stream's own reference follows within a buffer.
    start.playback->output_resting.store(false, std::memory_order_release);
    if (render) render->stream->set_resting(false);
    lg.debug("render woken");
}

void Control::rest_render() {
    // Both have to hold: a paused utterance leaves the state other than Idle, which keeps the
    // output awake for the resume.
    const bool quiet = !player.busy() && start.playback->load_state() == PlaybackState::Idle;
    const auto at = std::chrono::steady_clock::now();
    // Moves forward on every pass with sound, so the rest period counts from the end of the sound
    // and not from its start.
    if (!quiet) last_sound = at;
    if (!quiet || render_resting || !render || at - last_sound < start.timings.output_rest_after) return;
    render_resting = true;
    render->stream->set_resting(true);
    // The reverse of the order in sound_coming: the stream is put to rest before the flag is
    // raised, so the canceller's silence does not begin while the stream still supplies its own
    // reference.
    start.playback->output_resting.store(true, std::memory_order_release);
    lg.debug("render resting");
}

// The chain below has no final else, so a command type added without a branch compiles and is
// silently ignored.
void Control::handle(AudioCommand& command, bool& stop) {
    PlaybackShared& pb = *start.playback;
    std::visit(
        [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, cmd::SelectInput>) {
                // The choice is stored even while the microphone is released or the web view path
                // is in use; the restart then opens nothing, and the next allowed start uses it.
                replace_selection(input, c.id);
                restart_capture();
            } else if constexpr (std::is_same_v<C, cmd::SelectOutput>) {
                replace_selection(output, c.id);
                start_render();
            } else if constexpr (std::is_same_v<C, cmd::SetCapturePath>) {
                path = c.path;
                to_dsp(dsp_msg::SetWebviewPath{path == CapturePath::Webview});
                if (path == CapturePath::Webview)
                    stop_capture();
                else
                    start_capture();
            } else if constexpr (std::is_same_v<C, cmd::SetMicReleased>) {
                // Has to be set before start_capture, which refuses to open anything while it is
                // still true.
                mic_released = c.released;
                with_status([&](AudioStatus& s) { s.mic_released = c.released; });
                if (c.released) {
                    stop_capture();
                    capture_retry.reset();
                } else {
                    start_capture();
                    // The session forgets another program's hold with the microphone it let go.
                    if (mic_watch) mic_watch->retell();
                }
            } else if constexpr (std::is_same_v<C, cmd::SetSendGate>) {
                to_dsp(dsp_msg::SetSendGate{c.open});
            } else if constexpr (std::is_same_v<C, cmd::BeginTurn>) {
                // The player's events are gathered in pass_events here and forwarded by
                // closing_steps at the end of the same pass, after the BeginTurn message has been
                // sent.
                player.cancel_all(pass_events);
                to_dsp(dsp_msg::BeginTurn{});
            } else if constexpr (std::is_same_v<C, cmd::EndTurn>) {
                to_dsp(dsp_msg::EndTurn{});
            } else if constexpr (std::is_same_v<C, cmd::BeginUtterance>) {
                sound_coming();
                player.begin_utterance(c.utt, c.sample_rate);
            } else if constexpr (std::is_same_v<C, cmd::PushPcm>) {
                sound_coming();
                player.push_pcm(c.utt, c.samples);
            } else if constexpr (std::is_same_v<C, cmd::EndUtterance>) {
                player.end_utterance(c.utt);
            } else if constexpr (std::is_same_v<C, cmd::PausePlayback>) {
                // An explicit pause takes over from a barge-in pause. With the flag cleared, a
                // later resume does not tell the processing thread that a barge-in was released.
                pb.barge_in_paused.store(false, std::memory_order_release);
                // A timing mark (the end-to-end run measures barge-in to it).
                if (pb.swap_state(PlaybackState::Playing, PlaybackState::Pausing))
                    lg.debug("playback paused");
            } else if constexpr (std::is_same_v<C, cmd::ResumePlayback>) {
                const bool was = pb.barge_in_paused.exchange(false, std::memory_order_acq_rel);
                // Tries Paused and then Pausing, as the resume may arrive before the pause has
                // completed. BargeInReleased is sent only if barge-in had set the flag and one of
                // the two swaps took effect; a resume while already playing sends nothing.
                const bool resumed = pb.swap_state(PlaybackState::Paused, PlaybackState::Playing) ||
                                     pb.swap_state(PlaybackState::Pausing, PlaybackState::Playing);
                if (was && resumed) to_dsp(dsp_msg::BargeInReleased{});
            } else if constexpr (std::is_same_v<C, cmd::CancelUtterance>) {
                lg.debug("playback cut", log::kv("utterance", c.utt.value));  // a timing mark, as above
                player.cancel_utterance(c.utt, pass_events);
            } else if constexpr (std::is_same_v<C, cmd::PlayEarcon>) {
                // Checked before sound_coming, so a disabled earcon does not wake a resting
                // output.
                if (start.config.earcons_enabled) {
                    sound_coming();
                    (void)player.earcon_ring().push(earcons.find(c.kind));
                }
            } else if constexpr (std::is_same_v<C, cmd::PushWebviewPcm>) {
                to_dsp(dsp_msg::WebviewPcm{std::move(c.samples)});
            } else if constexpr (std::is_same_v<C, cmd::SetMicInUseIgnored>) {
                if (mic_watch) mic_watch->set_ignored(std::move(c.pids));
            } else if constexpr (std::is_same_v<C, cmd::Shutdown>) {
                stop = true;
            }
        },
        command);
}

void Control::handle(DeviceNotice& n) {
    // A device that became active counts as added, any other state change as removed.
    if (auto* sc = std::get_if<notice::StateChanged>(&n)) {
        // The inner call gets an Added or a Removed, so it cannot come back to this branch.
        DeviceNotice as =
            sc->active ? DeviceNotice(notice::Added{sc->id}) : DeviceNotice(notice::Removed{sc->id});
        handle(as);
        return;
    }
    if (auto* dc = std::get_if<notice::DefaultChanged>(&n)) {
        // The event carries the id as it was announced; the comparison with current below uses the
        // stripped form.
        queue_device(device_event::DefaultChanged{dc->id, dc->direction});
        const std::string id(strip_user_prefix(std::string_view(dc->id)));
        SelectionState& sel = dc->direction == AudioDirection::Input ? input : output;
        if (sel.selected && !sel.lost) return;  // a chosen device in use does not follow the default
        if (dc->direction == AudioDirection::Input) {
            // A notice naming the device already open changes nothing, so repeats cost no restart.
            // With "a" current, a notice for "a" is skipped and one for "b" reopens the
            // microphone.
            if ((!sel.current || *sel.current != id) && native_capture_allowed()) restart_capture();
        } else if (!sel.current || *sel.current != id) {
            start_render();
        }
        return;
    }
    if (auto* add = std::get_if<notice::Added>(&n)) {
        const std::string id(strip_user_prefix(std::string_view(add->id)));
        // If the endpoint cannot be read, or yields no entry, only the Added event is left out.
        // The check for a returning chosen device below still runs.
        if (auto info = backend().read_endpoint(id)) {
            const EndpointSnapshot snap = backend().scan_endpoints();
            auto entries = device_entries(std::span<const EndpointInfo>(&*info, 1), snap.default_input,
                                          snap.default_output);
            if (!entries.empty()) queue_device(device_event::Added{std::move(entries.front())});
        }
        // Taken from the id and not from the endpoint's details, so it works for a device that
        // cannot be read yet.
        const auto dir = flow_of_endpoint_id(id);
        if (dir == AudioDirection::Output) {
            if (auto ev = device_returned(output, id)) {
                queue_device(std::move(*ev));
                // Has to be filled before start_render, which spends from it if the speaker does
                // not open yet.
                output_return_checks = kOutputReturnChecks;
                start_render();
            }
        } else if (dir == AudioDirection::Input) {
            if (auto ev = device_returned(input, id)) {
                queue_device(std::move(*ev));
                if (native_capture_allowed()) restart_capture();
            }
        }
        return;
    }
    if (auto* rm = std::get_if<notice::Removed>(&n)) {
        const std::string id(strip_user_prefix(std::string_view(rm->id)));
        const auto dir = flow_of_endpoint_id(id);
        // Without a direction the notice is dropped whole: no Removed event is sent and no stream
        // is restarted.
        if (!dir) return;
        queue_device(device_event::Removed{id, *dir});
        const EndpointSnapshot snap = backend().scan_endpoints();
        if (*dir == AudioDirection::Input) {
            if (auto ev = device_lost(input, id, snap.default_input)) {
                queue_device(std::move(*ev));
                if (native_capture_allowed()) restart_capture();
            }
        } else if (auto ev = device_lost(output, id, snap.default_output)) {
            queue_device(std::move(*ev));
            start_render();
        }
    }
}

void Control::handle(CaptureEnded& n) {
    // If capture 4 was replaced by capture 5, a late report numbered 4 is dropped here; otherwise
    // it would bring down the healthy new one. The null check covers a report that arrives after a
    // stop.
    if (!capture || n.generation != capture_generation) return;  // an older capture's report
    std::visit(
        [&](auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, CaptureEnded::DeviceLost>) {
                const EndpointSnapshot snap = backend().scan_endpoints();
                if (auto ev = device_lost(input, r.id, snap.default_input)) queue_device(std::move(*ev));
                // A lost device is replaced at once, whether or not an event was queued, while a
                // failure below waits for its retry time.
                restart_capture();
            } else if constexpr (std::is_same_v<R, CaptureEnded::Failed>) {
                capture_retry = now() + start.timings.capture_retry_after_failure;
                device_warn(AudioDirection::Input, "capture stopped: " + r.text);
                stop_capture();
            }
        },
        n.reason);
}

void Control::handle(RenderNotice& n) {
    if (n.failure) {
        // The stream object is kept until the retry is due, when start_render replaces it. Another
        // failure notice before then moves the deadline back.
        render_retry = now() + start.timings.render_retry_after_failure;
        device_warn(AudioDirection::Output, "render stream: " + *n.failure);
        return;
    }
    // The device went away.
    if (output.current) {
        // Without a known current id there is no device to report as lost, but the output is still
        // reopened below.
        const EndpointSnapshot snap = backend().scan_endpoints();
        if (auto ev = device_lost(output, *output.current, snap.default_output)) queue_device(std::move(*ev));
    }
    start_render();
}

// Runs at the end of every pass, including those where the wait merely timed out; this is what
// makes retries and resting happen when no notice comes in.
void Control::closing_steps() {
    player.tick(*feed, pass_events);
    for (auto& e : pass_events) queue(std::move(e));
    pass_events.clear();
    if (capture_retry && now() >= *capture_retry) {
        // Cleared before the attempt, since a failing start arms a new deadline that clearing
        // afterwards would wipe out. The same goes for the two deadlines below.
        capture_retry.reset();
        if (native_capture_allowed() && !capture) start_capture();
    }
    if (render_retry && now() >= *render_retry) {
        render_retry.reset();
        start_render();
    }
    if (output_return_check && now() >= *output_return_check) {
        output_return_check.reset();
        // The selection may have changed or come back since the check was armed; then there is
        // nothing left to look for.
        if (output.lost && output.selected) {
            const EndpointSnapshot snap = backend().scan_endpoints();
            const bool listed = std::ranges::any_of(snap.endpoints, [&](const EndpointInfo& e) {
                return e.direction == AudioDirection::Output && e.id == *output.selected;
            });
            // If the speaker is not listed, the looks end here, budget left or not: the deadline
            // is already cleared, and only a failed open in start_render arms another. The next
            // announcement starts them again.
            if (listed)
                if (auto ev = device_returned(output, *output.selected)) {
                    queue_device(std::move(*ev));
                    start_render();
                }
        }
    }
    rest_render();
}

void Control::run() {
    auto wake = start.wake;
    // The mailboxes have to exist before the watchers and streams are started, because those are
    // handed the sending ends. All four share the wake object that the loop below waits on.
    std::tie(device_tx, device_rx) = mailbox<DeviceNotice>(kDeviceNoticeCapacity, wake);
    std::tie(capture_tx, capture_rx) = mailbox<CaptureEnded>(rt::kUnbounded, wake);
    std::tie(render_tx, render_rx) = mailbox<RenderNotice>(kRenderNoticeCapacity, wake);
    std::tie(watcher_tx, watcher_rx) = mailbox<AudioEvent>(rt::kUnbounded, wake);

    with_status([&](AudioStatus& s) { s.mic_released = mic_released; });
    if (start.config.watch_devices) {
        // A watcher that fails to start costs only its notices: the user is warned, and playback
        // and capture go on.
        if (auto w = backend().watch_devices(device_tx))
            watcher = std::move(*w);
        else
            warn("device watcher: " + w.error().display());
    }
    if (start.config.watch_mic_in_use) {
        if (auto w = backend().watch_mic_in_use(watcher_tx)) {
            mic_watch = std::move(*w);
        } else {
            warn("mic-in-use watcher: " + w.error());
            // A started watcher's first report says where the hold stands; without one nothing
            // would ever free a session paused for a hold an earlier engine saw.
            lg.info("audio: no mic-in-use watcher; the microphone counts as free");
            queue_device(device_event::MicInUse{std::nullopt, false});
        }
    }
    if (path == CapturePath::Webview) to_dsp(dsp_msg::SetWebviewPath{true});
    start_render();
    start_capture();

    for (bool stop = false; !stop;) {
        bool served = false;
        // Taking one item per queue and pass keeps a long run of commands, such as PushPcm, from
        // holding up device and stream notices.
        if (auto c = start.commands.try_recv()) {
            served = true;
            handle(*c, stop);
            // Leaves before the other queues and closing_steps are served, so a shutdown opens no
            // device and acts on no pending retry.
            if (stop) break;
        } else if (c.error() == rt::RecvError::closed) {
            break;  // every holder is gone
        }
        if (auto n = device_rx.try_recv()) {
            served = true;
            handle(*n);
        }
        if (auto n = capture_rx.try_recv()) {
            served = true;
            handle(*n);
        }
        if (auto n = render_rx.try_recv()) {
            served = true;
            handle(*n);
        }
        if (auto n = watcher_rx.try_recv()) {
            served = true;
            queue(std::move(*n));
        }
        // Waits only after a pass that found nothing, so a backlog is worked off without pauses.
        // The wait is bounded because the player needs its tick and the deadlines need checking
        // even if nobody wakes the loop.
        if (!served) wake->wait_for(player.busy() ? start.timings.busy_wait : start.timings.idle_wait);
        closing_steps();
    }

    // Shut down in order: watchers, capture, render, then the processing thread.
    watcher.reset();
    mic_watch.reset();
    stop_capture();
    render.reset();
    start.playback->output_running.store(false, std::memory_order_release);
    // Has to come before the join, which would otherwise wait for a thread that was never told to
    // stop. It also follows the CaptureDetached that stop_capture may have sent.
    to_dsp(dsp_msg::Stop{});
    if (start.dsp_thread.joinable()) start.dsp_thread.join();
}

}  // namespace

// Blocks until the control loop has ended and the processing thread, if there is one, has been
// joined.
void run_control(ControlStart s) {
    const auto chosen = strip_user_prefix(s.config.output_device);
    auto rate = s.backend->output_device_rate(chosen);
    // A probe that fails or returns 0 does not prevent the start: the fallback only sizes the
    // rings and sets the first rate, and start_render asks again and adjusts the player.
    const std::uint32_t device_rate = rate && *rate > 0 ? *rate : kFallbackOutputRate;
    const std::size_t seconds = std::max<std::uint32_t>(s.config.speech_ring_seconds, 1);
    // For example, 48000 Hz and 10 seconds give 480000 samples. A configured 0 counts as 1 second,
    // so the ring is never without room.
    auto [speech_tx, speech_rx] = make_ring<std::int16_t>(device_rate * seconds);
    auto [earcon_tx, earcon_rx] = make_ring<std::int16_t>(std::size_t{device_rate} * kEarconRingSeconds);
    auto feed =
        std::make_shared<FeedCell>(s.playback, std::move(speech_rx), std::move(earcon_rx), device_rate);
    // Moves s away, so everything needed from it, such as s.playback for the feed, has to be read
    // above this line.
    Control c(std::move(s), device_rate, std::move(speech_tx), std::move(earcon_tx), std::move(feed));
    c.run();
}

}  // namespace mrm::voice::audio::detail
