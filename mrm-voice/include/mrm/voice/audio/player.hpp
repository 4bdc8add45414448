#pragma once
// The player turns each utterance's 16-bit audio into device-rate samples in the speech ring and
// reports its events: at most one UtteranceStarted, then exactly one UtteranceFinished or
// UtteranceCut. One utterance is current, the rest wait in order with their audio unconverted.
// Owned by the control thread; it never waits for the device.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "mrm/voice/audio/playback.hpp"
#include "mrm/voice/audio/render.hpp"
#include "mrm/voice/audio/resample.hpp"
#include "mrm/voice/audio/ring.hpp"
#include "mrm/voice/audio/types.hpp"

namespace mrm::voice::audio {

struct QueuedUtterance {
    std::vector<std::int16_t> samples;  // at the source rate
    UttId utt;
    std::uint32_t source_rate = 0;
    bool complete = false;  // its end has arrived
};

class Player {
  public:
    Player(std::shared_ptr<PlaybackShared> shared, RingProducer<std::int16_t> speech,
           RingProducer<std::int16_t> earcons, std::uint32_t device_rate);

    void begin_utterance(UttId utt, std::uint32_t sample_rate);
    void push_pcm(UttId utt, std::span<const std::int16_t> samples);
    void end_utterance(UttId utt);
    // A queued utterance is cut at once (played 0 ms); the current one fades and is reported by
    // the tick once the cut took effect.
    void cancel_utterance(UttId utt, std::vector<AudioEvent>& events);
    // Every queued utterance in order, then the current one.
    void cancel_all(std::vector<AudioEvent>& events);
    // Refills the ring from the overflow, reports what the output side did, completes utterances
    // when no stream runs, and starts the next queued one.
    void tick(FeedCell& feed, std::vector<AudioEvent>& events);
    // Moves queued audio, the feed and the clock to a new device rate (the feed locked).
    void set_device_rate(RenderFeed& locked_feed, std::uint32_t rate);

    // Something is current or queued (the control loop then wakes every 5 ms).
    [[nodiscard]] bool busy() const { return current_.has_value() || !queue_.empty(); }
    [[nodiscard]] std::uint32_t device_rate() const { return device_rate_; }
    [[nodiscard]] std::size_t queued() const { return queue_.size(); }
    RingProducer<std::int16_t>& earcon_ring() { return earcons_; }

  private:
    struct Current {
        std::deque<std::int16_t> overflow;  // device-rate samples the ring had no room for
        std::optional<RateConverter> converter;
        UttId utt;
        std::uint32_t source_rate = 0;
        std::uint32_t generation = 0;
        bool ended = false;
        bool input_complete = false;
        bool started_reported = false;
        bool cut = false;
        bool unheard = false;  // audio of it was dropped for want of an output stream
    };

    void start_utterance(UttId utt, std::uint32_t sample_rate, std::vector<std::int16_t> samples,
                         bool complete);
    void deliver(std::span<const std::int16_t> samples);
    void drain_overflow();
    void mark_input_complete();
    void convert_and_deliver(std::span<const float> converted);
    std::deque<QueuedUtterance>::iterator find_queued(UttId utt);

    std::shared_ptr<PlaybackShared> shared_;
    RingProducer<std::int16_t> speech_;
    RingProducer<std::int16_t> earcons_;
    std::deque<QueuedUtterance> queue_;
    std::optional<Current> current_;
    std::vector<float> input_scratch_;
    std::vector<float> output_scratch_;
    std::vector<std::int16_t> i16_scratch_;
    std::uint32_t device_rate_;
    std::uint32_t generation_counter_ = 0;
};

// f32 to i16: clamp to -1..1, × 32767, nearest (halves away from zero), saturating.
std::int16_t to_i16(float v) noexcept;

}  // namespace mrm::voice::audio
