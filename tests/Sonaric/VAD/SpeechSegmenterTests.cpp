// Speech regions from per-chunk probabilities: hysteresis, minimum silence and speech, splits of
// over-long regions, padding.

#include "Sonaric/VAD/SpeechSegmenter.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace sonaric {
namespace {

using Region = SpeechSegmenter::Region;
const VadSegmentationConfig::Thresholds defaultThresholds{0.85f, 0.70f};

std::vector<Region> regionsOf(const std::vector<float>& probabilities, std::int64_t total,
                              const VadSegmentationConfig& config = {}) {
    return SpeechSegmenter::regions(probabilities, total, config, defaultThresholds);
}

TEST(SpeechSegmenterTest, SilenceOfTheMinimumLengthEndsARegion) {
    const std::vector<float> probabilities{0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.9f};
    // The silence from 8192 is closed at frame 5 (12288 ≥ 12000 samples).
    VadSegmentationConfig unpadded;
    unpadded.speechPadding = 0;
    EXPECT_EQ(regionsOf(probabilities, 28672, unpadded), (std::vector<Region>{{0, 8192}, {24576, 28672}}));
    // Padded by 1600 samples, never before 0 nor past the end.
    const auto segments = SpeechSegmenter::segments(probabilities, 28672, {}, defaultThresholds);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_DOUBLE_EQ(segments[0].startTime, 0.0);
    EXPECT_DOUBLE_EQ(segments[0].endTime, 0.612);
    EXPECT_DOUBLE_EQ(segments[1].startTime, 1.436);
    EXPECT_DOUBLE_EQ(segments[1].endTime, 1.792);
}

TEST(SpeechSegmenterTest, ShorterSilenceKeepsOneRegion) {
    // Measured at its last silent frame the silence is 16384 − 8192 = 8192 samples, short of 12000.
    const auto segments =
        SpeechSegmenter::segments(std::vector<float>{0.9f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f}, 24576, {}, defaultThresholds);
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_DOUBLE_EQ(segments[0].startTime, 0.0);
    EXPECT_DOUBLE_EQ(segments[0].endTime, 1.536);
}

TEST(SpeechSegmenterTest, NearbyRegionsMeetInTheMiddleOfTheirGap) {
    VadSegmentationConfig config;
    config.minSilenceDuration = 0;  // any frame below the offset closes the region
    config.speechPadding = 0.25;    // 4000 samples: twice that exceeds the 4096-sample gap
    EXPECT_EQ(regionsOf({0.9f, 0.1f, 0.9f}, 12288, config), (std::vector<Region>{{0, 6144}, {6144, 12288}}));
    // A wide gap gets the whole padding on both sides.
    EXPECT_EQ(regionsOf({0.1f, 0.9f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f}, 28672, config),
              (std::vector<Region>{{96, 12192}, {16480, 28576}}));
}

TEST(SpeechSegmenterTest, OverLongRegionWithoutSilenceIsCutAtTheCurrentFrame) {
    VadSegmentationConfig config;
    config.speechPadding = 0;
    config.maxSpeechDuration = 0.768;  // 12288 − 4096 = 8192 samples
    // Cut at frame 3; frame 3 itself does not open the next region, frame 4 does.
    EXPECT_EQ(regionsOf(std::vector<float>(6, 0.9f), 24576, config), (std::vector<Region>{{0, 12288}, {16384, 24576}}));
}

TEST(SpeechSegmenterTest, OverLongRegionSplitsAtTheBestRememberedSilence) {
    // Two silences inside speech: frames 1–2 at 0.5 (8192 samples from 4096) and frame 4 at 0.25
    // (4096 samples from 16384). The region grows too long at frame 7.
    const std::vector<float> probabilities{0.9f, 0.5f, 0.5f, 0.9f, 0.25f, 0.9f, 0.9f, 0.9f, 0.9f};
    const struct {
        const char* name;
        float splitThreshold;
        bool useLongest;
        double minSpeech;
        std::vector<Region> expected;
    } cases[] = {
        {"a quiet silence beats a longer loud one", 0.3f, true, 0.15, {{0, 16384}, {20480, 36864}}},
        {"none quiet: the longest", 0.2f, true, 0.15, {{0, 4096}, {12288, 36864}}},
        {"none quiet: the most recent", 0.2f, false, 0.15, {{0, 16384}, {20480, 36864}}},
        {"a split-off region shorter than the minimum is dropped", 0.2f, true, 0.3, {{12288, 36864}}},
    };
    for (const auto& c : cases) {
        VadSegmentationConfig config;
        config.speechPadding = 0;
        config.minSilenceDuration = 10;
        config.minSilenceAtMaxSpeech = 0;
        config.maxSpeechDuration = 1.792;  // 28672 − 4096 = 24576 samples
        config.silenceThresholdForSplit = c.splitThreshold;
        config.useMaxPossibleSilenceAtMaxSpeech = c.useLongest;
        config.minSpeechDuration = c.minSpeech;
        EXPECT_EQ(regionsOf(probabilities, 36864, config), c.expected) << c.name;
    }
}

TEST(SpeechSegmenterTest, NothingToSegment) {
    EXPECT_TRUE(regionsOf({0.9f, 0.9f}, 0).empty());
    EXPECT_TRUE(regionsOf({}, 10000).empty());
    EXPECT_TRUE(regionsOf({0.5f, 0.8f, 0.2f}, 12288).empty());  // never reaches the onset
    // Speech shorter than the minimum at the end of the recording.
    EXPECT_TRUE(regionsOf({0.1f, 0.9f}, 4096 + 2000).empty());
}

TEST(SpeechSegmenterTest, ConfigurationChangedAfterConstructionIsCheckedAgain) {
    VadSegmentationConfig config;
    config.minSilenceDuration = -1;
    EXPECT_THROW(regionsOf({0.9f}, 4096, config), std::invalid_argument);
    // Infinite durations are accepted and mean "never".
    config.minSilenceDuration = std::numeric_limits<double>::infinity();
    config.speechPadding = 0;
    EXPECT_EQ(regionsOf({0.9f, 0.1f, 0.1f, 0.1f, 0.1f}, 20480, config), (std::vector<Region>{{0, 20480}}));
}

}  // namespace
}  // namespace sonaric
