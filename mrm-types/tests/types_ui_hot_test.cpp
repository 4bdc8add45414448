// High-rate frames and the level scale.
#include <mrm/types/ids.hpp>
#include <mrm/types/ui/hot.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace mrm::types::ui;

TEST(HotFrameJson, Forms) {
    // A whole number keeps its decimal point, so zero is written as 0.0 and not 0.
    EXPECT_EQ(serialize(HotFrame{.mic_level = 0.5F, .tts_level = 0.0F}),
              R"({"micLevel":0.5,"ttsLevel":0.0,"tts":null})");
    // JSON has no way to write NaN, so such a level becomes null.
    EXPECT_EQ(serialize(HotFrame{.mic_level = std::numeric_limits<float>::quiet_NaN(), .tts_level = 1.0F}),
              R"({"micLevel":null,"ttsLevel":1.0,"tts":null})");
    // utt_text turns the number 12 into the id u12, which must appear unchanged as utteranceId.
    HotFrame playing{.mic_level = 0.25F,
                     .tts_level = 0.75F,
                     .tts = HotTts{.utterance_id = mrm::types::ids::utt_text({12}), .played_ms = 0}};
    EXPECT_EQ(
        serialize(playing),
        R"({"micLevel":0.25,"ttsLevel":0.75,"tts":{"utteranceId":"u12","playedMs":0,"wordStartsMs":null}})");
    playing.tts->played_ms = 4294967295U;
    playing.tts->word_starts_ms = std::vector<std::uint32_t>{0, 120, 480};
    EXPECT_EQ(serialize(playing),
              R"({"micLevel":0.25,"ttsLevel":0.75,"tts":{"utteranceId":"u12","playedMs":4294967295,)"
              R"("wordStartsMs":[0,120,480]}})");
    // An empty list is written as [], while a list that was never set is null, as in the first
    // text for this frame.
    playing.tts->word_starts_ms = std::vector<std::uint32_t>{};
    EXPECT_NE(serialize(playing).find(R"("wordStartsMs":[])"), std::string::npos);
}

TEST(HotLevel, DecibelScale) {
    // The scale is linear from -50 dB at 0 to -10 dB at 1 and clamped outside that range: (-30 +
    // 50) / 40 = 0.5. NaN counts as silence.
    EXPECT_FLOAT_EQ(level_from_db(-30.0F), 0.5F);
    EXPECT_EQ(level_from_db(-50.0F), 0.0F);
    EXPECT_EQ(level_from_db(-80.0F), 0.0F);
    EXPECT_EQ(level_from_db(-10.0F), 1.0F);
    EXPECT_EQ(level_from_db(0.0F), 1.0F);
    EXPECT_EQ(level_from_db(-std::numeric_limits<float>::infinity()), 0.0F);
    EXPECT_EQ(level_from_db(std::numeric_limits<float>::quiet_NaN()), 0.0F);
    EXPECT_EQ(level_from_amplitude(0.0F), 0.0F);
    EXPECT_EQ(level_from_amplitude(1.0F), 1.0F);
    // The amplitude 10^(-30/20), about 0.0316, lies at -30 dB and so gives 0.5. The sign does not
    // matter. A tolerance is needed because the conversion rounds.
    EXPECT_NEAR(level_from_amplitude(std::pow(10.0F, -30.0F / 20.0F)), 0.5F, 1e-5F);
    EXPECT_NEAR(level_from_amplitude(-std::pow(10.0F, -30.0F / 20.0F)), 0.5F, 1e-5F);
}

}  // namespace
