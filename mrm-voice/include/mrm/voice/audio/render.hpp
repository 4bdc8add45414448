#pragma once
// The output callback's state and the callback itself. The callback runs on the device's own
// thread once per device buffer: it reads the speech ring the player fills, primes a new
// utterance with 60 ms (40 ms after an underrun), fades in and out (5 ms; 25 ms for a pause),
// ends an underrun with a 5 ms straight tail from the last sample, mixes the earcon ring on top,
// measures the level, copies every played sample towards the echo canceller and moves the
// counters and state byte of PlaybackShared. It never allocates, locks or waits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "mrm/voice/audio/playback.hpp"
#include "mrm/voice/audio/ring.hpp"

namespace mrm::voice::audio {

inline constexpr std::size_t kReferenceChunk = 8192;
inline constexpr std::uint32_t kPrimeMs = 60;
inline constexpr std::uint32_t kReprimeMs = 40;  // after an underrun
inline constexpr std::uint32_t kFadeMs = 5;
inline constexpr std::uint32_t kPauseFadeMs = 25;
inline constexpr std::uint32_t kTailMs = 5;
inline constexpr std::uint32_t kLevelWindowMs = 20;

struct RenderFeed {
    RenderFeed(std::shared_ptr<PlaybackShared> shared, RingConsumer<std::int16_t> speech,
               RingConsumer<std::int16_t> earcons, std::uint32_t device_rate);

    std::vector<float> reference_chunk;  // played samples not yet in the reference ring
    std::shared_ptr<PlaybackShared> shared;
    RingConsumer<std::int16_t> speech;
    RingConsumer<std::int16_t> earcons;
    RingProducer<float> reference;  // not valid until a stream is open
    std::uint64_t prime_threshold = 0;
    std::uint32_t device_rate = 0;
    float gain = 0;
    std::uint32_t seen_generation = 0;
    float last_sample = 0;  // before gain, for the de-click tail
    std::uint32_t tail_left = 0;
    float level_sum = 0;
    std::uint32_t level_count = 0;
    float level = 0;
    bool priming = true;

    // Sets the rate and the 60 ms prime threshold that goes with it.
    void set_rate(std::uint32_t rate);
};

// The feed and the lock that the control thread takes briefly (retarget, reference swap,
// completion without a device) and the device callbacks only try.
struct FeedCell {
    template <class... A>
    explicit FeedCell(A&&... a) : feed(std::forward<A>(a)...) {}
    std::mutex mu;
    RenderFeed feed;
};

// Fills one buffer of interleaved frames; mono goes to the first two channels, the rest get 0.
void output_callback(RenderFeed& feed, std::span<float> data, unsigned channels);

// The device's data callbacks. When the control thread holds the feed, the buffer is silence
// and nothing is consumed or counted.
void output_f32(FeedCell& cell, std::span<float> data, unsigned channels);

// For a device whose buffers are 16-bit: runs the callback on a float scratch that grows only
// when the device buffer does, then truncates toward zero after clamping.
class I16Output {
  public:
    I16Output() { scratch_.reserve(16384); }
    void operator()(FeedCell& cell, std::span<std::int16_t> data, unsigned channels);

  private:
    std::vector<float> scratch_;
};

}  // namespace mrm::voice::audio
