/*
 * Mixes mono speech and earcon samples from two ring buffers into interleaved float frames for the
 * device callback. Each call reads the shared playback state once, renders the whole block under
 * it, then publishes the progress counters and completes any pending state change. Priming, gain
 * ramps and a short tail after an underrun soften the starts and stops of speech. Both entry
 * points only try the feed's lock and output silence if it is taken, so the audio thread never
 * waits for it.
 */
#include "mrm/voice/audio/render.hpp"

#include <algorithm>
#include <cmath>

namespace mrm::voice::audio {

RenderFeed::RenderFeed(std::shared_ptr<PlaybackShared> sh, RingConsumer<std::int16_t> sp,
                       RingConsumer<std::int16_t> ec, std::uint32_t rate)
    : shared(std::move(sh)), speech(std::move(sp)), earcons(std::move(ec)) {
    // Reserved up front so that filling a chunk in the callback does not allocate.
    reference_chunk.reserve(kReferenceChunk);
    set_rate(rate);
    shared->device_rate.store(rate, std::memory_order_release);
}

void RenderFeed::set_rate(std::uint32_t rate) {
    device_rate = rate;
    // Milliseconds become samples: with 60 ms, 48000 Hz gives 2880. The product is taken in 64
    // bits so that a high rate cannot overflow it.
    prime_threshold = std::uint64_t{rate} * kPrimeMs / 1000;
}

namespace {

void flush_reference(RenderFeed& f) {
    if (!f.reference_chunk.empty()) f.reference.push(f.reference_chunk);  // what does not fit is dropped
    f.reference_chunk.clear();
}

}  // namespace

// The caller must hold the feed's lock. A state change made during the call takes effect in the
// next block.
void output_callback(RenderFeed& f, std::span<float> data, unsigned channels) {
    PlaybackShared& sh = *f.shared;
    const std::size_t ch = std::max(channels, 1u);
    const PlaybackState state = sh.load_state();
    const std::uint32_t gen = sh.generation.load(std::memory_order_acquire);
    const bool complete = sh.input_complete.load(std::memory_order_acquire);

    // A new generation starts from silence and waits for the full prime threshold, even if an
    // underrun had lowered it.
    if (gen != f.seen_generation) {
        f.seen_generation = gen;
        f.priming = true;
        f.prime_threshold = std::uint64_t{f.device_rate} * kPrimeMs / 1000;
        f.gain = 0;
    }
    if (state == PlaybackState::Playing && f.priming) {
        // Complete input also ends priming; otherwise an utterance shorter than the threshold
        // would never start.
        if (complete || f.speech.available() >= f.prime_threshold) f.priming = false;
    }

    const float rate = static_cast<float>(f.device_rate);
    const bool pausing = state == PlaybackState::Pausing || state == PlaybackState::Paused;
    const float fade = std::max(rate * static_cast<float>(pausing ? kPauseFadeMs : kFadeMs) / 1000.0f, 1.0f);
    const float step = 1.0f / fade;
    // Within one and a half steps the gain lands exactly on the target, so rounding cannot make it
    // hover around it. The pause and cut below rely on it reaching 0.
    const float snap = 1.5f * step;
    const std::uint32_t tail_len = f.device_rate * kTailMs / 1000;
    const float tail_div = static_cast<float>(std::max(tail_len, 1u));
    const std::uint32_t level_window = std::max(f.device_rate * kLevelWindowMs / 1000, 1u);

    bool underrun_counted = false;
    std::uint64_t consumed = 0;
    // Rounds up, so a cut-off last frame is still filled: 5 floats in 2 channels make 3 frames,
    // the last with one sample.
    const std::size_t frames = (data.size() + ch - 1) / ch;
    for (std::size_t i = 0; i < frames; ++i) {
        const float target = state == PlaybackState::Playing && !f.priming ? 1.0f : 0.0f;
        const auto ramp = [&] {
            const float d = target - f.gain;
            if (std::fabs(d) <= snap)
                f.gain = target;
            else
                f.gain += d > 0 ? step : -step;
        };
        if (state == PlaybackState::Playing && f.priming) f.gain = 0;
        // Pausing and cutting go on consuming speech until the fade ends; in the other states
        // outside playback the queue is left alone.
        const bool read =
            (state == PlaybackState::Playing && !f.priming) ||
            ((state == PlaybackState::Pausing || state == PlaybackState::Cutting) && f.gain > 0);
        float value = 0;
        if (!read) {
            ramp();
        } else {
            std::int16_t s = 0;
            if (f.speech.pop(s)) {
                f.last_sample = static_cast<float>(s) / 32768.0f;
                ramp();
                value = f.last_sample * f.gain;
                ++consumed;
            } else if (state == PlaybackState::Playing && !complete) {
                // Counted at most once per block.
                if (!f.priming && !underrun_counted) {
                    sh.underruns.fetch_add(1, std::memory_order_relaxed);
                    underrun_counted = true;
                }
                // Priming again silences speech for the rest of this block. The restart needs only
                // a 25th of a second, 1920 samples at 48000 Hz.
                f.priming = true;
                f.prime_threshold = f.device_rate / 25;
                f.tail_left = tail_len;
                f.gain = 0;
            } else {
                // Nothing left to read, but the gain must still move, or a pause or cut on an
                // empty queue would never finish.
                ramp();
            }
        }
        // Slides from the last sample to zero instead of dropping at once: with 4 frames and a
        // last sample of 0.8 it adds 0.8, 0.6, 0.4, 0.2.
        if (f.tail_left > 0) {
            value += static_cast<float>(f.tail_left) * f.last_sample / tail_div;
            --f.tail_left;
        }
        // Earcons bypass the speech gain and state, so they sound even while speech is paused.
        std::int16_t e = 0;
        if (f.earcons.pop(e)) value += static_cast<float>(e) / 32768.0f;

        const std::size_t base = i * ch;
        const std::size_t end = std::min(base + ch, data.size());
        for (std::size_t c = base; c < end; ++c) data[c] = c - base < 2 ? value : 0.0f;

        if (f.reference.valid()) {
            f.reference_chunk.push_back(value);
            if (f.reference_chunk.size() >= kReferenceChunk) flush_reference(f);
        }
        f.level_sum += value * value;
        if (++f.level_count >= level_window) {
            // The level rises at once but at most halves per window: after 0.8, silence gives 0.4,
            // then 0.2.
            const float rms = std::sqrt(f.level_sum / static_cast<float>(f.level_count));
            float lvl = std::max(rms, f.level * 0.5f);
            if (std::isnan(lvl)) lvl = rms;
            f.level = lvl;
            sh.level.store(lvl, std::memory_order_relaxed);
            f.level_sum = 0;
            f.level_count = 0;
        }
    }
    if (f.reference.valid()) flush_reference(f);
    if (consumed > 0) {
        sh.frames_total.fetch_add(consumed, std::memory_order_acq_rel);
        sh.frames_utterance.fetch_add(consumed, std::memory_order_acq_rel);
    }

    switch (state) {
        case PlaybackState::Playing:
            // Finishes once per generation, and only when the queue is drained as well as
            // complete.
            if (complete && gen != 0 && f.speech.available() == 0 &&
                sh.finished_generation.load(std::memory_order_acquire) != gen) {
                sh.finished_generation.store(gen, std::memory_order_release);
                sh.swap_state(PlaybackState::Playing, PlaybackState::Idle);
            }
            break;
        case PlaybackState::Pausing:
            if (f.gain <= 0) {
                f.gain = 0;
                sh.swap_state(PlaybackState::Pausing, PlaybackState::Paused);
            }
            break;
        case PlaybackState::Cutting:
            if (f.gain <= 0) {
                f.gain = 0;
                // The rest is discarded only after the fade, which still needs samples. The cut
                // generation is stored before the state leaves Cutting.
                f.speech.discard_all();
                sh.cut_generation.store(gen, std::memory_order_release);
                sh.swap_state(PlaybackState::Cutting, PlaybackState::Idle);
            }
            break;
        default:
            break;
    }
}

// When the lock is taken the block is silent and the feed untouched, so speech later resumes where
// it stopped.
void output_f32(FeedCell& cell, std::span<float> data, unsigned channels) {
    std::unique_lock lock(cell.mu, std::try_to_lock);
    if (!lock.owns_lock()) {
        std::fill(data.begin(), data.end(), 0.0f);
        return;
    }
    output_callback(cell.feed, data, channels);
}

void I16Output::operator()(FeedCell& cell, std::span<std::int16_t> data, unsigned channels) {
    scratch_.resize(data.size());
    std::unique_lock lock(cell.mu, std::try_to_lock);
    if (lock.owns_lock())
        output_callback(cell.feed, scratch_, channels);
    else
        std::fill(scratch_.begin(), scratch_.end(), 0.0f);
    // Speech plus an earcon can pass 1.0, and converting an out-of-range float to an integer is
    // undefined, so the sum is clamped first: 1.2 becomes 32767.
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::int16_t>(std::clamp(scratch_[i], -1.0f, 1.0f) * 32767.0f);
}

}  // namespace mrm::voice::audio
