/*
 * Drives the voice activity detectors with synthetic audio in 160-sample frames and checks both
 * the returned probability and the intermediate cues. Tones and noise go through the
 * energy-spectral detector one frame at a time; since its result depends on earlier frames, each
 * case builds its own detector and warms it up before asserting. The block-based detector is
 * tested with a fake that counts its calls, which makes the regrouping of frames into blocks
 * visible. The factory tests ask for a model file that does not exist and check which detector
 * comes back and what is reported about it.
 */
#include <cmath>
#include <cstddef>
#include <memory>
#include <numbers>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "mrm/voice/audio/vad.hpp"

namespace mrm::voice::audio {
namespace {

constexpr std::size_t kFrame = 160;

// A continuous 1 kHz sine whose amplitude is set per frame.
struct Tone {
    // Carried over between frames so that joining them causes no jump. At 16 samples per cycle a
    // frame holds exactly ten cycles, so its level does not depend on where it starts.
    double phase = 0;
    std::vector<float> frame(float level_db) {
        // A sine's RMS is its peak divided by the square root of 2, so this factor makes level_db
        // the RMS level: -20 dB gives an RMS of 0.1 and a peak of about 0.141.
        const double amp = std::sqrt(2.0) * std::pow(10.0, level_db / 20.0);
        std::vector<float> f(kFrame);
        for (auto& v : f) {
            v = static_cast<float>(amp * std::sin(phase));
            phase += 2 * std::numbers::pi * 1000.0 / 16000.0;
        }
        return f;
    }
};

std::vector<float> white_noise(std::mt19937& rng, float amp) {
    std::uniform_real_distribution<float> d(-amp, amp);
    std::vector<float> f(kFrame);
    for (auto& v : f) v = d(rng);
    return f;
}

float logistic(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

// The edge cases of the energy-spectral detector, one row each.
TEST(EnergySpectralVad, EdgeCases) {
    struct Case {
        std::string_view what;
        // A captureless lambda converts to this pointer, so a row can share no state with another.
        // A failed ASSERT returns from its own lambda only, and the remaining rows still run.
        void (*run)();
    };
    const Case cases[] = {
        {"digital silence: -120 dB, raw 0, probability decays by 0.65 per frame",
         [] {
             EnergySpectralVad vad;
             Tone tone;
             // The changing level keeps the spread cue up; a constant tone would drive the
             // probability to 0 and leave no decay to measure.
             for (int i = 0; i < 30; ++i) vad.process(tone.frame(i % 2 ? -20.0f : -45.0f));
             float p = vad.process(tone.frame(-20.0f));
             ASSERT_GT(p, 0.3f);
             const std::vector<float> silence(kFrame, 0.0f);
             for (int i = 0; i < 10; ++i) {
                 const float next = vad.process(silence);
                 EXPECT_FLOAT_EQ(vad.last_cues().level_db, -120.0f);
                 EXPECT_EQ(vad.last_cues().raw, 0.0f);
                 EXPECT_NEAR(next, p * 0.65f, 1e-6f);
                 p = next;
             }
         }},
        {"a frame 20 dB above the floor, in band, varied levels: raw of about 0.98",
         [] {
             EnergySpectralVad vad;
             Tone tone;
             // Levels alternate -40 and -20 dB: a standard deviation of 10 dB over the last frames.
             for (int i = 0; i < 40; ++i) vad.process(tone.frame(i % 2 ? -20.0f : -40.0f));
             vad.process(tone.frame(-20.0f));
             const auto& c = vad.last_cues();
             // The floor sits 1.5 dB above the quieter level, so the last frame is 18.5 dB over
             // it, and (18.5 - 9) / 2.5 = 3.8 gives a logistic of 0.978. The other cues are 1, so
             // raw equals loudness.
             EXPECT_NEAR(c.floor_db, -38.5f, 0.05f);
             EXPECT_EQ(c.spread, 1.0f);
             EXPECT_EQ(c.zcr, 1.0f);
             EXPECT_EQ(c.shape, 1.0f);
             EXPECT_NEAR(c.raw, logistic((20.0f - 1.5f - 9.0f) / 2.5f), 0.005f);
             EXPECT_NEAR(c.raw, 0.978f, 0.005f);
         }},
        {"a steady 1 kHz tone: spread 0 after 25 frames, probability decays to 0",
         [] {
             EnergySpectralVad vad;
             Tone tone;
             float p = 0;
             // Until 25 frames have been seen the spread cue stays at 1, so a short history does
             // not suppress speech that has just begun.
             for (int i = 0; i < 24; ++i) {
                 p = vad.process(tone.frame(-30.0f));
                 EXPECT_EQ(vad.last_cues().spread, 1.0f) << i;
             }
             for (int i = 0; i < 60; ++i) {
                 const float next = vad.process(tone.frame(-30.0f));
                 EXPECT_EQ(vad.last_cues().spread, 0.0f);
                 EXPECT_EQ(vad.last_cues().raw, 0.0f);
                 EXPECT_LE(next, p);
                 p = next;
             }
             // With raw at 0 the probability shrinks by 0.65 per frame, and 0.65 to the 60th is
             // about 6e-12, well under the bound.
             EXPECT_LT(p, 1e-9f);
         }},
        {"white noise is damped by 0.55, a tone is not",
         [] {
             EnergySpectralVad vad;
             std::mt19937 rng(7);
             for (int i = 0; i < 5; ++i) {
                 vad.process(white_noise(rng, 0.1f));
                 EXPECT_EQ(vad.last_cues().zcr, 0.55f);
                 const auto& c = vad.last_cues();
                 // The cues multiply, but shape can only scale the result down to 0.35, whereas a
                 // spread of 0 silences it completely.
                 EXPECT_NEAR(c.raw, c.loudness * (0.35f + 0.65f * c.shape) * 0.55f * c.spread, 1e-6f);
             }
             Tone tone;
             vad.process(tone.frame(-30.0f));
             EXPECT_EQ(vad.last_cues().zcr, 1.0f);
         }},
        {"below -62 dB the raw probability is 0",
         [] {
             EnergySpectralVad vad;
             Tone tone;
             vad.process(tone.frame(-63.0f));
             EXPECT_EQ(vad.last_cues().raw, 0.0f);
             vad.process(tone.frame(-61.0f));
             EXPECT_GT(vad.last_cues().loudness, 0.0f);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.run();
    }
}

TEST(EnergySpectralVad, ResetForgetsHistoryAndFilters) {
    EnergySpectralVad vad, fresh;
    Tone tone, again;
    // Fifty frames are more than the 25 the spread cue needs, so there is real history to forget.
    for (int i = 0; i < 50; ++i) vad.process(tone.frame(i % 3 ? -25.0f : -50.0f));
    vad.reset();
    EXPECT_EQ(vad.name(), "energy-spectral");
    for (int i = 0; i < 30; ++i) {
        const auto f = again.frame(i % 2 ? -20.0f : -40.0f);
        // Exact equality is intended: both detectors get the very same samples, so any leftover
        // state would show as a difference.
        EXPECT_EQ(vad.process(f), fresh.process(f)) << i;
    }
}

class CountingBlocks final : public BlockDetector {
  public:
    explicit CountingBlocks(int* count) : count_(count) {}
    [[nodiscard]] std::string_view name() const override { return "counting"; }
    float process_block(std::span<const float, kBlock> block) override {
        ++*count_;
        first_ = block[0];
        // Encodes the number of the block in the result, so a test can tell which block a returned
        // probability came from.
        return 0.25f * static_cast<float>(*count_);
    }
    void reset() override { *count_ = 0; }
    float first_ = 0;

  private:
    int* count_;
};

TEST(ExternalVad, PairsFramesIntoBlocksAndReturnsTheLatestProbability) {
    // Declared before the detector, which holds a pointer to it through the fake, so it is
    // destroyed after it.
    int blocks = 0;
    ExternalVad vad(std::make_unique<CountingBlocks>(&blocks));
    EXPECT_EQ(vad.name(), "counting");
    const std::vector<float> frame(kFrame, 0.1f);
    EXPECT_EQ(vad.process(frame), 0.0f);   // 160 pending
    EXPECT_EQ(vad.process(frame), 0.25f);  // the first block, 64 pending
    EXPECT_EQ(vad.process(frame), 0.25f);  // 224 pending
    for (int i = 3; i < 8; ++i) vad.process(frame);
    EXPECT_EQ(blocks, 5);  // eight frames of 160 are five blocks of 256
    vad.reset();
    EXPECT_EQ(blocks, 0);
    // One frame cannot fill a block, so the 0 here shows that reset also cleared the remembered
    // probability.
    EXPECT_EQ(vad.process(frame), 0.0f);
}

TEST(VadCreate, KindZeroIsEnergySpectralAndAMissingModelFallsBack) {
    EXPECT_EQ(vad::create(0)->name(), "energy-spectral");
    auto fallback = vad::create(1, "/nonexistent/model.onnx");
    ASSERT_NE(fallback, nullptr);
    EXPECT_EQ(fallback->name(), "energy-spectral");

    // Kind 0 never needed the model, so a bad path is not reported as a fallback.
    EXPECT_FALSE(vad::build(0, "/nonexistent/model.onnx").fallback) << "nothing was given up";
    auto built = vad::build(1, "/nonexistent/model.onnx");
    ASSERT_NE(built.detector, nullptr);
    EXPECT_EQ(built.detector->name(), "energy-spectral");
    ASSERT_TRUE(built.fallback) << "the detector that was asked for and not built is told";
    EXPECT_EQ(built.fallback->model, "/nonexistent/model.onnx");
    EXPECT_TRUE(built.fallback->missing);
    EXPECT_NE(built.fallback->reason.find("/nonexistent/model.onnx"), std::string::npos)
        << built.fallback->reason;
}

}  // namespace
}  // namespace mrm::voice::audio
