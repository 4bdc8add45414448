/*
 * Feeds speech to the output ring one utterance at a time, while later ones wait in a queue with
 * their samples still at the source rate. Samples of the current utterance are resampled if needed
 * and pushed to the ring, and what does not fit waits in an overflow buffer. The player publishes
 * a generation number and an input-complete flag through shared atomics, and finished or cut
 * generations come back the same way. The tick must be called repeatedly: it drains the overflow,
 * turns those answers into events and starts the next queued utterance.
 */
#include "mrm/voice/audio/player.hpp"

#include <algorithm>
#include <cmath>

#include <mrm/log/log.hpp>

namespace mrm::voice::audio {

namespace {
const log::Logger player_log("mrm_voice::audio::player");

// Replaces the contents of out, so a scratch buffer can be reused; dividing by 32768 maps the
// lowest sample to exactly -1.
void to_float(std::span<const std::int16_t> in, std::vector<float>& out) {
    out.clear();
    out.reserve(in.size());
    for (auto s : in) out.push_back(static_cast<float>(s) / 32768.0f);
}
}  // namespace

// Scales by 32767 where to_float divides by 32768, so a round trip can lose a step: 32767 comes
// back as 32766.
std::int16_t to_i16(float v) noexcept {
    const float x = std::round(std::clamp(v, -1.0f, 1.0f) * 32767.0f);
    return static_cast<std::int16_t>(std::clamp(x, -32768.0f, 32767.0f));
}

Player::Player(std::shared_ptr<PlaybackShared> shared, RingProducer<std::int16_t> speech,
               RingProducer<std::int16_t> earcons, std::uint32_t device_rate)
    : shared_(std::move(shared)),
      speech_(std::move(speech)),
      earcons_(std::move(earcons)),
      device_rate_(device_rate) {}

std::deque<QueuedUtterance>::iterator Player::find_queued(UttId utt) {
    return std::ranges::find_if(queue_, [&](const QueuedUtterance& q) { return q.utt == utt; });
}

void Player::begin_utterance(UttId utt, std::uint32_t sample_rate) {
    // Beginning an utterance that is already current or queued does nothing, so an id is held
    // once.
    if (current_ && current_->utt == utt) return;
    if (find_queued(utt) != queue_.end()) return;
    if (!current_) {
        start_utterance(utt, sample_rate, {}, false);
        return;
    }
    queue_.push_back(QueuedUtterance{{}, utt, sample_rate, false});
}

void Player::start_utterance(UttId utt, std::uint32_t sample_rate, std::vector<std::int16_t> samples,
                             bool complete) {
    // Zero is skipped when the counter wraps, so no utterance ever carries generation 0.
    if (++generation_counter_ == 0) generation_counter_ = 1;
    std::optional<RateConverter> conv;
    if (sample_rate != device_rate_) {
        auto rc = RateConverter::create(sample_rate, device_rate_);
        if (rc)
            conv.emplace(std::move(*rc));
        else
            player_log.warnf("tts resampler {}->{}: {}", sample_rate, device_rate_, rc.error().display());
    }
    current_.emplace();
    current_->converter = std::move(conv);
    current_->utt = utt;
    current_->source_rate = sample_rate;
    current_->generation = generation_counter_;

    // The per-utterance values are reset before the new generation is stored with release order,
    // so a reader that acquires that generation cannot still see the previous utterance's values.
    shared_->input_complete.store(false, std::memory_order_release);
    shared_->frames_utterance.store(0, std::memory_order_release);
    shared_->utterance_base_ms.store(0, std::memory_order_release);
    shared_->generation.store(generation_counter_, std::memory_order_release);
    shared_->swap_state(PlaybackState::Idle, PlaybackState::Playing);

    // Samples gathered in the queue take the same path as live ones, which works only now that
    // current_ is set. If the end was announced while queued, it is replayed after them.
    if (!samples.empty()) push_pcm(utt, samples);
    if (complete) end_utterance(utt);
}

void Player::deliver(std::span<const std::int16_t> samples) {
    auto& cur = *current_;
    std::size_t taken = 0;
    // Once anything waits in the overflow, new samples must queue behind it, or they would play
    // ahead of older ones. With an empty overflow and room for 600 of 1000 samples, 600 enter the
    // ring and 400 wait.
    if (cur.overflow.empty()) taken = speech_.push(samples);
    cur.overflow.insert(cur.overflow.end(), samples.begin() + static_cast<std::ptrdiff_t>(taken),
                        samples.end());
}

void Player::convert_and_deliver(std::span<const float> converted) {
    i16_scratch_.clear();
    i16_scratch_.reserve(converted.size());
    for (float v : converted) i16_scratch_.push_back(to_i16(v));
    deliver(i16_scratch_);
}

void Player::push_pcm(UttId utt, std::span<const std::int16_t> samples) {
    // Queued samples stay at their source rate, since the device rate may change before their
    // turn.
    if (auto q = find_queued(utt); q != queue_.end()) {
        q->samples.insert(q->samples.end(), samples.begin(), samples.end());
        return;
    }
    // Samples that arrive after a cut or after the end are dropped.
    if (!current_ || current_->utt != utt || current_->cut || current_->ended) return;
    if (!current_->converter) {
        deliver(samples);
        return;
    }
    to_float(samples, input_scratch_);
    output_scratch_.clear();
    current_->converter->process(input_scratch_, output_scratch_);
    convert_and_deliver(output_scratch_);
}

void Player::mark_input_complete() {
    current_->input_complete = true;
    shared_->input_complete.store(true, std::memory_order_release);
}

void Player::end_utterance(UttId utt) {
    if (auto q = find_queued(utt); q != queue_.end()) {
        q->complete = true;
        return;
    }
    if (!current_ || current_->utt != utt || current_->ended) return;
    // The converter still holds the tail of the sound, which must come out before the end is
    // marked. A cut utterance has no use for it.
    if (current_->converter && !current_->cut) {
        output_scratch_.clear();
        current_->converter->flush(output_scratch_);
        convert_and_deliver(output_scratch_);
    }
    current_->ended = true;
    // With samples still in the overflow the mark is left to tick, because the output would
    // otherwise take an emptied ring for the end of the utterance.
    if (current_->overflow.empty()) mark_input_complete();
}

void Player::cancel_utterance(UttId utt, std::vector<AudioEvent>& events) {
    // A queued utterance has not sounded, so its cut is reported at once with 0 ms played.
    if (auto q = find_queued(utt); q != queue_.end()) {
        queue_.erase(q);
        events.push_back(event::UtteranceCut{shared_->clock_ms(), utt, 0});
        return;
    }
    if (!current_ || current_->utt != utt || current_->cut) return;
    // The current one is only marked here. Its UtteranceCut event comes from tick, once the cut or
    // finished generation matches.
    current_->cut = true;
    current_->overflow.clear();
    shared_->barge_in_paused.store(false, std::memory_order_release);
    const auto s = shared_->load_state();
    if (s != PlaybackState::Idle) shared_->store_state(PlaybackState::Cutting);
}

void Player::cancel_all(std::vector<AudioEvent>& events) {
    // The ids are copied first because cancel_utterance erases from queue_, which would break a
    // loop over it.
    std::vector<UttId> ids;
    ids.reserve(queue_.size());
    for (const auto& q : queue_) ids.push_back(q.utt);
    for (auto id : ids) cancel_utterance(id, events);
    if (current_) cancel_utterance(current_->utt, events);
}

void Player::drain_overflow() {
    auto& ov = current_->overflow;
    while (!ov.empty()) {
        // Never asks for more than the ring can take, and stops when it is full, so the rest stays
        // in order for the next tick.
        const std::size_t room = std::min(speech_.free(), ov.size());
        if (room == 0) break;
        i16_scratch_.assign(ov.begin(), ov.begin() + static_cast<std::ptrdiff_t>(room));
        const std::size_t n = speech_.push(i16_scratch_);
        ov.erase(ov.begin(), ov.begin() + static_cast<std::ptrdiff_t>(n));
        if (n == 0) break;
    }
}

void Player::tick(FeedCell& feed, std::vector<AudioEvent>& events) {
    auto& sh = *shared_;
    if (current_) {
        auto& cur = *current_;
        const bool running = sh.output_running.load(std::memory_order_acquire);
        drain_overflow();
        if (!running && !cur.overflow.empty()) {
            // Nothing consumes the ring without a stream: make room so a long utterance can still
            // complete rather than wait for sound that cannot play.
            std::lock_guard lock(feed.mu);
            feed.feed.speech.discard_all();
            cur.unheard = true;
            drain_overflow();
        }
        if (cur.ended && cur.overflow.empty() && !cur.input_complete) mark_input_complete();
        if (!cur.started_reported && sh.frames_utterance.load(std::memory_order_acquire) != 0) {
            cur.started_reported = true;
            events.push_back(event::UtteranceStarted{cur.utt});
        }
        // Without a running stream nobody else can settle the utterance, so this block stores the
        // cut or finished generation itself, and the checks below see it within the same tick.
        if (!running) {
            if (cur.cut) {
                std::lock_guard lock(feed.mu);
                feed.feed.speech.discard_all();
                feed.feed.gain = 0;
                sh.cut_generation.store(cur.generation, std::memory_order_release);
                sh.store_state(PlaybackState::Idle);
            } else if (cur.input_complete) {
                std::lock_guard lock(feed.mu);
                feed.feed.speech.discard_all();
                cur.unheard = true;
                sh.finished_generation.store(cur.generation, std::memory_order_release);
                sh.store_state(PlaybackState::Idle);
            }
        }
        const auto cut_report = [&] {
            events.push_back(event::UtteranceCut{sh.clock_ms(), cur.utt, sh.utterance_played_ms()});
        };
        const std::uint32_t finished = sh.finished_generation.load(std::memory_order_acquire);
        if (sh.cut_generation.load(std::memory_order_acquire) == cur.generation && cur.cut) {
            cut_report();
            current_.reset();
        } else if (finished != cur.generation || cur.cut) {
            // The output can finish an utterance just as it is cancelled. The cancel wins: a cut
            // is reported, and the state left at Cutting goes back to Idle so the queue can move
            // on.
            if (cur.cut && finished == cur.generation) {
                cut_report();
                current_.reset();
                sh.swap_state(PlaybackState::Cutting, PlaybackState::Idle);
            }
            // Still playing or waiting for its cut to be answered, so nothing from the queue may
            // start.
            if (current_) return;
        } else {
            // A short utterance can end between two ticks; its start is then sent now, so that
            // listeners get a start before every finish.
            if (!cur.started_reported) events.push_back(event::UtteranceStarted{cur.utt});
            events.push_back(event::UtteranceFinished{cur.utt, cur.unheard});
            current_.reset();
        }
    }
    const auto s = sh.load_state();
    // Even with no current utterance, the next one waits until the shared state has left all of
    // these.
    const bool active = s == PlaybackState::Playing || s == PlaybackState::Pausing ||
                        s == PlaybackState::Paused || s == PlaybackState::Cutting;
    if (!active && !queue_.empty()) {
        QueuedUtterance next = std::move(queue_.front());
        queue_.pop_front();
        start_utterance(next.utt, next.source_rate, std::move(next.samples), next.complete);
    }
}

// Moves playback to a new device rate without losing the position or the pending samples. It takes
// no lock, whereas tick reaches the same feed under its mutex, so the caller must already have
// exclusive use of it.
void Player::set_device_rate(RenderFeed& feed, std::uint32_t rate) {
    if (rate == device_rate_ || rate == 0) return;
    std::vector<std::int16_t> taken(feed.speech.available());
    taken.resize(feed.speech.pop(std::span<std::int16_t>(taken)));

    auto& sh = *shared_;
    // Both positions are read before the frame counters are zeroed and then kept as bases. An
    // utterance 1500 ms in goes on from 1500 while new frames are counted at the new rate.
    const std::uint64_t clock = sh.clock_ms();
    const std::uint32_t played = sh.utterance_played_ms();
    sh.clock_base_ms.store(clock, std::memory_order_release);
    sh.utterance_base_ms.store(played, std::memory_order_release);
    sh.frames_total.store(0, std::memory_order_release);
    sh.frames_utterance.store(0, std::memory_order_release);
    sh.device_rate.store(rate, std::memory_order_release);
    feed.set_rate(rate);
    const std::uint32_t old_rate = device_rate_;
    device_rate_ = rate;

    // With no current utterance, what was taken from the ring is simply dropped.
    if (!current_) return;
    auto& cur = *current_;
    std::vector<float> pending;
    // Ring samples come before overflow samples, which is their playing order.
    pending.reserve(taken.size() + cur.overflow.size());
    for (auto s : taken) pending.push_back(static_cast<float>(s) / 32768.0f);
    for (auto s : cur.overflow) pending.push_back(static_cast<float>(s) / 32768.0f);
    cur.overflow.clear();
    cur.converter.reset();
    // This converter serves input still to come at the source rate. The pending samples are
    // already at the old device rate and need their own conversion below.
    if (cur.source_rate != rate) {
        auto rc = RateConverter::create(cur.source_rate, rate);
        if (rc)
            cur.converter.emplace(std::move(*rc));
        else
            player_log.warnf("tts resampler {}->{}: {}", cur.source_rate, rate, rc.error().display());
    }
    auto moved = RateConverter::convert_all(pending, old_rate, rate);
    if (!moved) {
        player_log.warnf("tts retarget {}->{}: {}", old_rate, rate, moved.error().display());
        return;
    }
    convert_and_deliver(*moved);
    // The ring was emptied above: the output side must not see the utterance drained while
    // retargeted audio still waits in the overflow.
    if (cur.input_complete && !cur.overflow.empty()) {
        cur.input_complete = false;
        shared_->input_complete.store(false, std::memory_order_release);
    }
}

}  // namespace mrm::voice::audio
