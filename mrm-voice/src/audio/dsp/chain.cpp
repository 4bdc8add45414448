/*
 * Turns microphone audio into 10 ms frames, cleans them of echo, judges speech on the cleaned
 * signal and cuts it into chunks that leave as events. The loop in run handles waiting messages
 * first, then passes the playback reference to the chain, then the capture, and delivers the
 * collected events once per pass. Samples pass through a rate converter into input_, and
 * process_one handles one whole frame at a time; its sample count is the clock for event times and
 * turn ends. Results that other code reads go to DspShared, under its mutexes or through atomics.
 * Attaching a device resets whatever was learned from the one before.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <utility>

#include <mrm/log/log.hpp>

#include "mrm/voice/audio/backend.hpp"
#include "mrm/voice/audio/dsp.hpp"

namespace mrm::voice::audio {

namespace {

const log::Logger lg("mrm_voice::audio");

// Most samples added to input_ at one time. process_frames leaves less than a frame behind, so
// input_ stays within the kInputRoom + kDspFrame reserved in the constructor and does not
// reallocate.
constexpr std::size_t kInputRoom = 4096;
constexpr std::size_t kScratchRoom = 40000;  // 16384 samples at 8 kHz become 32768

// Full scale is symmetric: 1.0 gives 32767 and -1.0 gives -32767, while 0.5 gives 16383.5, rounded
// to 16384.
std::int16_t to_pcm(float v) {
    const float c = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::lround(c));  // half away from zero; in range after the clamp
}

// Needs at least one sample, since an empty span would divide zero by zero. A constant 0.5 gives
// 0.25.
float mean_square(std::span<const float> f) {
    float s = 0;
    for (float v : f) s += v * v;
    return s / static_cast<float>(f.size());
}

}  // namespace

// ---- Framer and PreRoll ----

void Framer::emit(std::vector<ClassedEvent>& events, std::uint64_t* counter) {
    // Made in place: GCC 12 takes a moved temporary event's unset alternatives for reads.
    events.emplace_back(event::MicFrame{std::make_shared<const std::vector<std::int16_t>>(buf_)},
                        Delivery::Frame);
    // The event holds its own copy, so clearing here keeps the buffer's capacity for the next
    // chunk without touching what was sent.
    buf_.clear();
    // With a null counter the chunk goes uncounted; process_one passes one and adds it to
    // chunks_sent.
    if (counter) ++*counter;
}

// Chunk borders do not depend on how the samples arrive, because a remainder waits in buf_ for the
// next call. buf_ is shorter than kMicChunk between calls, so take is at least 1 and the loop
// ends.
void Framer::push(std::span<const std::int16_t> samples, std::vector<ClassedEvent>& events,
                  std::uint64_t* counter) {
    while (!samples.empty()) {
        const std::size_t take = std::min(samples.size(), kMicChunk - buf_.size());
        buf_.insert(buf_.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
        samples = samples.subspan(take);
        if (buf_.size() == kMicChunk) emit(events, counter);
    }
}

// Pads the remainder with zeros so that the last chunk is as long as the others. With nothing
// waiting it sends nothing, so a second flush in a row has no effect.
void Framer::flush(std::vector<ClassedEvent>& events, std::uint64_t* counter) {
    if (buf_.empty()) return;
    buf_.resize(kMicChunk, 0);
    emit(events, counter);
}

// index_ is the next slot to write, which in a full ring is also the oldest sample.
void PreRoll::write(std::span<const std::int16_t> samples) {
    for (std::int16_t s : samples) {
        ring_[index_] = s;
        index_ = (index_ + 1) % kPreRoll;
    }
    // Stops at kPreRoll, so last never reads more than the ring holds.
    fill_ = std::min(kPreRoll, fill_ + samples.size());
}

// Copies the newest n samples, oldest first, or fewer if less was heard.
void PreRoll::last(std::size_t n, std::vector<std::int16_t>& out) const {
    n = std::min(n, fill_);
    out.resize(n);
    // kPreRoll is added first because the subtraction is unsigned. With a ring of 10, index_ 2 and
    // n 5, start is 7 and the slots read are 7, 8, 9, 0 and 1.
    const std::size_t start = (index_ + kPreRoll - n) % kPreRoll;
    for (std::size_t i = 0; i < n; ++i) out[i] = ring_[(start + i) % kPreRoll];
}

// ---- the chain ----

DspChain::DspChain(const DspConfig& config, std::shared_ptr<PlaybackShared> playback,
                   std::shared_ptr<DspShared> shared, std::unique_ptr<VoiceActivityDetector> vad)
    : config_(config),
      playback_(std::move(playback)),
      shared_(std::move(shared)),
      vad_(std::move(vad)),
      decider_(config) {
    // A detector passed in is used as it is. Otherwise one is built from the settings, and a
    // fallback, if there was one, is kept for run to announce.
    if (!vad_) {
        auto built = vad::build(config.vad_kind, config.vad_model);
        vad_ = std::move(built.detector);
        vad_fallback_ = std::move(built.fallback);
    }
    {
        // The history is shared with other code, so even its first setup takes the lock.
        std::lock_guard lock(shared_->recent_mu);
        shared_->recent.emplace(kRecent, 0);
        shared_->recent_index = 0;
        shared_->recent_fill = 0;
    }
    // Reserved before audio flows, so that appending samples in the frame loop seldom or never has
    // to allocate.
    input_.reserve(kInputRoom + kDspFrame);
    render_input_.reserve(kInputRoom + kDspFrame);
    scratch_.reserve(kScratchRoom);
    replay_.reserve(kReplayed);
    rebuild_processor();
}

// Discards the old canceller with everything it had adapted to. If processing is off or creation
// fails, apm_ stays empty and process_one passes frames on unchanged.
void DspChain::rebuild_processor() {
    apm_.reset();
    if (!config_.processing) return;
    // The first argument switches noise suppression, which is on for option 1 alone.
    auto made = EchoProcessor::create(config_.processing_option == 1, config_.echo_cancellation);
    if (!made) {
        lg.warn("audio: " + made.error() + "; frames pass unprocessed", log::kv("fatal", false));
        return;
    }
    apm_.emplace(std::move(*made));
}

// Starts a new capture stream: leftovers from the previous one are dropped, the clock restarts at
// at_ms, and the echo measurements begin again.
void DspChain::attach_capture(std::uint32_t rate, bool raw, bool device_aec, std::uint64_t at_ms,
                              std::uint32_t latency_ms) {
    // If the new converter cannot be made, this stays empty, which makes push_capture return at
    // once and end_turn finish without waiting for frames.
    capture_conv_.reset();
    if (auto c = RateConverter::create(rate, kDspRate)) {
        capture_conv_.emplace(std::move(*c));
    } else {
        lg.warn("audio: capture conversion: " + c.error().display() + "; its audio is ignored",
                log::kv("fatal", false));
    }
    if (render_conv_) {
        // The playback converter is made anew too, so that it carries no samples over from before
        // this microphone.
        render_conv_.reset();
        if (auto r = RateConverter::create(render_rate_, kDspRate)) render_conv_.emplace(std::move(*r));
    }
    capture_rate_ = rate;
    raw_ = raw;
    device_aec_ = device_aec;
    capture_latency_ms_ = latency_ms;
    // Times are base_ms_ plus samples divided by 16. Attached at 5000, the stream stands at 7000
    // after 32000 samples.
    base_ms_ = at_ms;
    samples_done_ = 0;
    input_.clear();
    render_input_.clear();
    rebuild_processor();
    erle_.reset();
    half_duplex_.reset();
}

void DspChain::detach_capture(std::vector<ClassedEvent>& events) {
    capture_conv_.reset();
    capture_rate_ = 0;
    input_.clear();
    // What was heard before the microphone stopped is not the past of a turn opened after it (a
    // push-to-talk press with the microphone released between presses would replay the end of the
    // turn before).
    preroll_.clear();
    // force_off is true only if speech was running, so a SpeechStarted already sent gets its
    // matching end and no stray end is sent.
    if (decider_.force_off()) events.emplace_back(event::SpeechEnded{now_ms()}, Delivery::Other);
    // The level is otherwise written only by process_one, so without frames the last value would
    // stay on show.
    shared_->level.store(0, std::memory_order_relaxed);
}

// Replaces the playback side while the microphone goes on: the sample clock and waiting capture
// input stay, but the canceller and its measured attenuation start over.
void DspChain::attach_render(std::uint32_t rate, bool headphones, std::uint32_t latency_ms) {
    render_conv_.reset();
    if (auto r = RateConverter::create(rate, kDspRate)) {
        render_conv_.emplace(std::move(*r));
    } else {
        lg.warn("audio: playback reference conversion: " + r.error().display() + "; echo is not cancelled",
                log::kv("fatal", false));
    }
    render_rate_ = rate;
    render_latency_ms_ = latency_ms;
    decider_.set_headphones(headphones);
    render_input_.clear();
    rebuild_processor();
    erle_.reset();
}

// The canceller is kept, so capture still passes through it, only without a reference.
void DspChain::detach_render() {
    render_conv_.reset();
    render_input_.clear();
}

void DspChain::push_capture(std::span<const float> samples, std::vector<ClassedEvent>& events) {
    if (!capture_conv_) return;
    // The probe gets the device's own samples before conversion, because it looks for exact zeros
    // and works out time from the device rate.
    half_duplex_.observe(samples, capture_rate_, playback_->audible());
    scratch_.clear();
    capture_conv_->process(samples, scratch_);
    std::span<const float> rest(scratch_);
    while (!rest.empty()) {
        const std::size_t take = std::min(rest.size(), kInputRoom);
        input_.insert(input_.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(take));
        rest = rest.subspan(take);
        process_frames(events);
    }
}

// Takes samples as already being at the chain's rate, with no conversion. webview_ is set for the
// length of the call so that process_one skips the canceller and its measurement, then put back.
void DspChain::push_webview(std::span<const std::int16_t> samples, std::vector<ClassedEvent>& events) {
    const bool was = webview_;
    webview_ = true;
    while (!samples.empty()) {
        const std::size_t take = std::min(samples.size(), kInputRoom);
        // Maps -32768 to -1.0 and 16384 to 0.5.
        for (std::size_t i = 0; i < take; ++i) input_.push_back(static_cast<float>(samples[i]) / 32768.0f);
        samples = samples.subspan(take);
        process_frames(events);
    }
    webview_ = was;
}

void DspChain::push_render_reference(std::span<const float> samples) {
    // With no microphone side there is nothing to cancel, so the reference is dropped instead of
    // piling up.
    if (!render_conv_ || !(capture_conv_ || webview_)) return;
    scratch_.clear();
    render_conv_->process(samples, scratch_);
    render_input_.insert(render_input_.end(), scratch_.begin(), scratch_.end());
    std::size_t at = 0;
    for (; at + kDspFrame <= render_input_.size(); at += kDspFrame) {
        std::span<const float, kDspFrame> frame(render_input_.data() + at, kDspFrame);
        // Recorded even without a canceller, since far_energy feeds the attenuation measurement
        // either way.
        render_energy_[render_energy_index_] = mean_square(frame);
        render_energy_index_ = (render_energy_index_ + 1) % kRenderEnergyFrames;
        if (apm_) (void)apm_->analyze_render(frame);
    }
    // The tail, shorter than a frame, waits for the next call.
    render_input_.erase(render_input_.begin(), render_input_.begin() + static_cast<std::ptrdiff_t>(at));
}

// Takes the loudest of the last kRenderEnergyFrames frames, not the newest, because echo reaches
// the microphone after the reference was written: a reference that has just gone quiet may still
// be heard.
float DspChain::far_energy() const {
    float m = 0;
    for (float e : render_energy_) m = std::max(m, e);
    return m;
}

void DspChain::process_frames(std::vector<ClassedEvent>& events) {
    std::size_t at = 0;
    for (; at + kDspFrame <= input_.size(); at += kDspFrame)
        process_one(std::span<const float, kDspFrame>(input_.data() + at, kDspFrame), events);
    // Erased once after the loop, so the tail is moved a single time however many frames were
    // handled.
    input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
}

// The order matters: the reference for a resting output comes before the capture frame, the
// detector runs on the cleaned signal, and the decider runs before its result is used for the
// measurement, the turn end and the statistics.
void DspChain::process_one(std::span<const float, kDspFrame> frame, std::vector<ClassedEvent>& events) {
    const auto started = std::chrono::steady_clock::now();
    const std::uint64_t t = samples_done_;
    samples_done_ += kDspFrame;
    // Time of the frame's first sample, at 16 samples per millisecond.
    const std::uint64_t pos = base_ms_ + t / 16;

    float energy_in = 0;
    for (float v : frame) energy_in += v * v;

    bool processed = false;
    if (apm_ && !webview_ && render_conv_ && playback_->output_resting.load(std::memory_order_acquire)) {
        // A resting output plays nothing and writes no reference: the canceller is given the silence
        // it would have played, a frame per microphone frame, so it stays where a silent stream
        // would have left it.
        static constexpr std::array<float, kDspFrame> kSilence{};
        // Zeros push older playback out of the energy ring, so far_energy falls to silence while
        // the output rests.
        render_energy_[render_energy_index_] = 0;
        render_energy_index_ = (render_energy_index_ + 1) % kRenderEnergyFrames;
        (void)apm_->analyze_render(kSilence);
        ++rested_render_frames_;
    }
    if (apm_ && !webview_) {
        // A latency of 0 counts as unknown and is replaced by the nominal value, separately for
        // each side. The sum is clamped to 0 to 500 ms in process_capture.
        const auto delay = static_cast<int>((capture_latency_ms_ ? capture_latency_ms_ : kNominalLatencyMs) +
                                            (render_latency_ms_ ? render_latency_ms_ : kNominalLatencyMs));
        processed = apm_->process_capture(frame, processed_, delay);
    }
    // Everything below reads processed_, so it has to hold the frame even when no canceller ran.
    if (!processed) std::copy(frame.begin(), frame.end(), processed_.begin());
    const float energy_out = mean_square(processed_);

    const float p = vad_->process(processed_);
    decider_.step(p, pos, echo_risk(), *playback_, *shared_, events);
    // Read after step, so it already includes this frame.
    const bool speaking = decider_.speaking();
    // A frame that sounds like a voice (speech, or a barge-in not yet taken for speech) tells nothing
    // of how well echo is removed; echo that survives the canceller as speech shows as released
    // barge-ins instead.
    const bool voiced = speaking || p >= config_.speech_threshold;

    // energy_in is a sum and energy_out a mean, hence the division. Webview audio is left out
    // because it did not pass through the canceller.
    if (!webview_) erle_.update(energy_in / 160.0, energy_out, far_energy(), voiced);
    // Playback time is counted in microphone frames of 10 ms; echo_risk divides the barge-in
    // releases by it.
    if (playback_->audible()) decider_.add_playback_ms(10);

    for (std::size_t i = 0; i < kDspFrame; ++i) pcm_[i] = to_pcm(processed_[i]);
    // Written whether or not anything is being sent, so that begin_turn has a past to replay.
    preroll_.write(pcm_);
    {
        std::lock_guard lock(shared_->recent_mu);
        if (shared_->recent) {
            auto& r = *shared_->recent;
            for (std::int16_t s : pcm_) {
                r[shared_->recent_index] = s;
                shared_->recent_index = (shared_->recent_index + 1) % kRecent;
            }
            shared_->recent_fill = std::min<std::uint64_t>(kRecent, shared_->recent_fill + kDspFrame);
        }
    }

    std::uint64_t chunks = 0;
    // Chunks are made only for an open gate, an open turn, or a turn whose end is still pending.
    if (send_gate_ || turn_open_ || end_pending_) {
        framer_.push(pcm_, events, &chunks);
        if (end_pending_) {
            const std::uint64_t w = base_ms_ + (t + kDspFrame) / 16;
            // At least 300 ms after the request, then as soon as the user is silent, at most 800 ms.
            if (w >= end_not_before_ms_ && !(w < end_deadline_ms_ && speaking)) {
                end_pending_ = false;
                // Flushed ahead of EndOfTurn so that the turn's last partial chunk comes before
                // its end. With the gate open the stream goes on and the chunk simply fills up.
                if (!send_gate_ && !turn_open_) framer_.flush(events, &chunks);
                events.push_back({event::EndOfTurn{}, Delivery::EndOfTurn});
            }
        }
    }

    const float rms = std::sqrt(energy_out);
    // Maps -50 dB to 0 and -10 dB to 1, so an rms of 0.1, which is -20 dB, shows as 0.75. The
    // smallest positive float is 2^-149, so the first test catches exactly zero and keeps it away
    // from log10.
    const float level = static_cast<double>(rms) <= 0x1p-150
                            ? 0.0f
                            : std::clamp((20.0f * std::log10(rms) + 50.0f) / 40.0f, 0.0f, 1.0f);
    shared_->level.store(level, std::memory_order_relaxed);
    {
        std::lock_guard lock(shared_->stats_mu);
        auto& s = shared_->stats;
        // The minimum has to start from a real frame, or an initial value below it would stay
        // forever.
        if (s.frames == 0) s.rms_out_min = rms;
        ++s.frames;
        s.rms_out_min = std::min(s.rms_out_min, rms);
        s.rms_out_max = std::max(s.rms_out_max, rms);
        s.energy_out_sum += energy_out;
        s.energy_in_sum += energy_in / 160.0;
        s.rms_in_max = std::max(s.rms_in_max, std::sqrt(energy_in / 160.0f));
        s.chunks_sent += chunks;
        if (speaking) ++s.speaking_frames;
    }

    // Once per 100 frames, which is one second of audio.
    if (++frames_since_report_ > 99) {
        frames_since_report_ = 0;
        report_status(events, false);
    }

    const auto ns = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started)
            .count());
    shared_->process_ns_total.fetch_add(ns, std::memory_order_relaxed);
    auto seen = shared_->process_ns_max.load(std::memory_order_relaxed);
    // Raises the shared maximum without a lock. A failed exchange reloads seen, so the loop ends
    // once this value is stored or a value at least as large is found.
    while (ns > seen && !shared_->process_ns_max.compare_exchange_weak(seen, ns, std::memory_order_relaxed)) {
    }
    shared_->frames_timed.fetch_add(1, std::memory_order_relaxed);
}

void DspChain::set_send_gate(bool open, std::vector<ClassedEvent>& events) {
    const bool closing = send_gate_ && !open;
    send_gate_ = open;
    // Sends the last partial chunk, unless an open or ending turn still uses the stream.
    if (closing && !turn_open_ && !end_pending_) framer_.flush(events);
}

void DspChain::begin_turn(std::vector<ClassedEvent>& events) {
    // Audio is already flowing, so replaying the past would send it twice. Clearing end_pending_
    // also withdraws an end not yet sent.
    if (send_gate_ || turn_open_) {
        turn_open_ = true;
        end_pending_ = false;
        return;
    }
    const bool was_pending = end_pending_;
    turn_open_ = true;
    end_pending_ = false;
    if (was_pending) return;  // the stream simply continues
    // The turn starts 300 ms in the past.
    framer_.clear();
    // The framer is emptied first, or an old remainder would come out ahead of the replayed
    // samples.
    preroll_.last(kReplayed, replay_);
    framer_.push(replay_, events);
}

// Only asks for the end; process_one sends it once the window allows, so that last words are not
// cut off.
void DspChain::end_turn(std::vector<ClassedEvent>& events) {
    const std::uint64_t now = now_ms();
    end_pending_ = true;
    if (turn_open_) {
        end_not_before_ms_ = now + 300;
        end_deadline_ms_ = now + 800;
    } else {
        // With no open turn there is nothing to wait for, so the next frame sends the end.
        end_not_before_ms_ = end_deadline_ms_ = now;
    }
    turn_open_ = false;
    // Without a source no frame would come to complete the end, so it is sent right here.
    if (!capture_conv_ && !webview_) {
        end_pending_ = false;
        if (!send_gate_) framer_.flush(events);
        events.push_back({event::EndOfTurn{}, Delivery::EndOfTurn});
    }
}

// The release is counted before reporting, because it may raise the echo risk in that same report.
void DspChain::barge_in_released(std::vector<ClassedEvent>& events) {
    decider_.note_barge_in_release();
    report_status(events, false);
}

// Worked out anew on each call from the current measurements. The namespace has to be written out,
// since this member hides the free function of the same name.
EchoRisk DspChain::echo_risk() const {
    return audio::echo_risk(RiskInputs{.dsp_mode = config_.dsp_mode,
                                       .headphones = decider_.headphones(),
                                       .half_duplex = half_duplex_.half_duplex(),
                                       .playback_ms = decider_.playback_ms(),
                                       .barge_in_releases = decider_.barge_in_releases(),
                                       .attenuation_db = erle_.estimate()});
}

void DspChain::report_status(std::vector<ClassedEvent>& events, bool force) {
    const event::DspStatus st{.echo_attenuation_db = erle_.has_estimate() ? erle_.estimate_db() : 0.0f,
                              .barge_in_releases = decider_.barge_in_releases(),
                              .mode = static_cast<std::uint8_t>(echo_risk()),
                              .half_duplex = half_duplex_.half_duplex(),
                              .device_aec = device_aec_,
                              .raw = raw_};
    {
        std::lock_guard lock(shared_->status_mu);
        shared_->status = DspShared::Status{st.echo_attenuation_db, st.barge_in_releases, st.mode,
                                            st.half_duplex,         st.device_aec,        st.raw};
    }
    // The shared status above is updated on every call, while the event goes out only on a change
    // or when forced.
    if (status_changes_.should_send(st, erle_.estimates() > 0, force)) {
        lg.debug("echo status", log::kv("echo_risk", static_cast<int>(st.mode)),
                 log::kv("attenuation_db", st.echo_attenuation_db), log::kv("half_duplex", st.half_duplex),
                 log::kv("barge_in_releases", st.barge_in_releases));
        events.emplace_back(st, Delivery::Other);
    }
}

// ---- the thread ----

namespace dsp {

void run(DspContext ctx, std::unique_ptr<VoiceActivityDetector> vad) {
    DspChain chain(ctx.config, ctx.playback, ctx.shared, std::move(vad));
    std::vector<ClassedEvent> events;
    events.reserve(64);
    // Its length caps one read from either ring, and kScratchRoom is sized to hold such a block
    // after conversion.
    std::vector<float> scratch(16384, 0.0f);
    std::optional<RingConsumer<float>> capture;
    std::optional<RingConsumer<float>> reference;
    if (const auto& f = chain.detector_fallback()) {
        events.emplace_back(event::DetectorFallback{std::string(chain.detector().name()), f->model.string(),
                                                    f->missing, f->reason},
                            Delivery::Other);
    }

    // Returns false only for Stop, which ends the loop.
    auto handle = [&](DspMsg& m) -> bool {
        return std::visit(
            [&](auto& msg) -> bool {
                using M = std::decay_t<decltype(msg)>;
                if constexpr (std::is_same_v<M, dsp_msg::CaptureSource>) {
                    // Reference samples queued before this microphone belong to sound it never
                    // recorded, so they must not be paired with its first frames.
                    if (reference) reference->discard_all();
                    chain.attach_capture(msg.rate, msg.raw, msg.device_aec, msg.at_ms, msg.latency_ms);
                    capture = std::move(msg.consumer);
                    // Forced, so a new microphone gets a status event even if nothing changed.
                    chain.report_status(events, true);
                } else if constexpr (std::is_same_v<M, dsp_msg::CaptureDetached>) {
                    capture.reset();
                    chain.detach_capture(events);
                } else if constexpr (std::is_same_v<M, dsp_msg::RenderSource>) {
                    if (msg.source) {
                        chain.attach_render(msg.source->rate, msg.source->headphones, msg.source->latency_ms);
                        reference = std::move(msg.source->consumer);
                        chain.report_status(events, false);
                    } else {
                        reference.reset();
                        chain.detach_render();
                    }
                } else if constexpr (std::is_same_v<M, dsp_msg::SetSendGate>) {
                    chain.set_send_gate(msg.open, events);
                } else if constexpr (std::is_same_v<M, dsp_msg::BeginTurn>) {
                    chain.begin_turn(events);
                } else if constexpr (std::is_same_v<M, dsp_msg::EndTurn>) {
                    chain.end_turn(events);
                } else if constexpr (std::is_same_v<M, dsp_msg::BargeInReleased>) {
                    chain.barge_in_released(events);
                } else if constexpr (std::is_same_v<M, dsp_msg::SetWebviewPath>) {
                    chain.set_webview(msg.on);
                } else if constexpr (std::is_same_v<M, dsp_msg::WebviewPcm>) {
                    chain.push_webview(msg.samples, events);
                } else if constexpr (std::is_same_v<M, dsp_msg::Stop>) {
                    return false;
                }
                return true;
            },
            m);
    };

    for (bool running = true, behind = false; running;) {
        // The 20 ms limit keeps the loop turning without a wake-up. After a pass that used up its
        // budget the wait is skipped, as more capture may be waiting.
        if (!behind) ctx.wake->wait_for(std::chrono::milliseconds(20));
        // Every message waiting, then the capture tokens; the rings are drained in any case.
        for (;;) {
            auto m = ctx.messages.try_recv();
            if (!m) {
                // A closed channel still lets this pass finish, so samples already in the rings
                // are handled before the thread ends.
                if (m.error() == rt::RecvError::closed) running = false;
                break;
            }
            if (!handle(*m)) {
                running = false;
                break;
            }
        }
        // Tokens are taken before the rings are read, so one given during the read is left for the
        // next pass.
        while (ctx.capture_wake->try_take()) {
        }
        // Read before the capture so that the canceller knows what was played before it sees the
        // echo. Without a microphone the ring is still emptied, and its samples are dropped.
        if (reference) {
            while (std::size_t n = reference->pop(std::span<float>(scratch))) {
                if (capture) chain.push_render_reference(std::span<const float>(scratch.data(), n));
            }
        }
        // At most one ring's worth per pass: a capture that outpaces the chain must not hold back
        // the events and the messages (an end of turn would never be delivered).
        behind = false;
        if (capture) {
            const std::size_t budget = std::max(kCaptureRingSamples, scratch.size());
            for (std::size_t taken = 0; !behind;) {
                const std::size_t n = capture->pop(std::span<float>(scratch));
                if (n == 0) break;
                chain.push_capture(std::span<const float>(scratch.data(), n), events);
                taken += n;
                // Checked after a block is processed, so a pass may exceed the budget by part of
                // one block.
                behind = taken >= budget;
            }
        }
        ctx.delivery.deliver(events);
    }
    ctx.delivery.deliver(events);
}

DspRunner runner() {
    return [](DspContext ctx) { run(std::move(ctx)); };
}

}  // namespace dsp

}  // namespace mrm::voice::audio
