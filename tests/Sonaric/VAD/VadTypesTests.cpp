// The detector's value types: defaults, the checked segmentation configuration, the threshold
// pair, the initial state and a segment's sample positions.

#include "Sonaric/VAD/VadConfig.hpp"
#include "Sonaric/VAD/VadError.hpp"
#include "Sonaric/VAD/VadSegment.hpp"
#include "Sonaric/VAD/VadSegmentationConfig.hpp"
#include "Sonaric/VAD/VadState.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

namespace sonaric {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(VadTypesTest, DefaultsAreTheDocumentedValues) {
    const VadConfig& config = VadConfig::defaults();
    EXPECT_FLOAT_EQ(config.defaultThreshold, 0.85f);
    EXPECT_FALSE(config.debugMode);
    EXPECT_EQ(config.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);

    EXPECT_EQ(VadSegmentationConfig::defaults(),
              VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, true));

    const VadState initial = VadState::initial();
    EXPECT_EQ(initial.hiddenState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(initial.cellState, std::vector<float>(128, 0.0f));
    EXPECT_EQ(initial.context, std::vector<float>(64, 0.0f));
}

TEST(VadTypesTest, SegmentationConfigRejectsValuesOutsideTheirRanges) {
    using Edit = std::function<void(VadSegmentationConfig&)>;
    const struct {
        const char* name;
        const char* field;
        Edit edit;
    } cases[] = {
        {"negative min speech", "minSpeechDuration", [](auto& c) { c.minSpeechDuration = -0.01; }},
        {"NaN min speech", "minSpeechDuration", [](auto& c) { c.minSpeechDuration = nan; }},
        {"negative min silence", "minSilenceDuration", [](auto& c) { c.minSilenceDuration = -1; }},
        {"zero max speech", "maxSpeechDuration", [](auto& c) { c.maxSpeechDuration = 0; }},
        {"NaN max speech", "maxSpeechDuration", [](auto& c) { c.maxSpeechDuration = nan; }},
        {"negative padding", "speechPadding", [](auto& c) { c.speechPadding = -0.1; }},
        {"split threshold above 1", "silenceThresholdForSplit", [](auto& c) { c.silenceThresholdForSplit = 1.01f; }},
        {"NaN split threshold", "silenceThresholdForSplit", [](auto& c) { c.silenceThresholdForSplit = static_cast<float>(nan); }},
        {"negative threshold below 0", "negativeThreshold", [](auto& c) { c.negativeThreshold = -0.1f; }},
        {"negative threshold NaN", "negativeThreshold", [](auto& c) { c.negativeThreshold = static_cast<float>(nan); }},
        {"negative offset", "negativeThresholdOffset", [](auto& c) { c.negativeThresholdOffset = -0.01f; }},
        {"negative silence at max speech", "minSilenceAtMaxSpeech", [](auto& c) { c.minSilenceAtMaxSpeech = -0.5; }},
    };
    for (const auto& c : cases) {
        VadSegmentationConfig config;
        c.edit(config);
        EXPECT_EQ(config.validationError(), std::string(c.field) + " is out of range") << c.name;
        EXPECT_THROW(config.validate(), std::invalid_argument) << c.name;
        EXPECT_THROW(VadSegmentationConfig(config.minSpeechDuration, config.minSilenceDuration, config.maxSpeechDuration,
                                           config.speechPadding, config.silenceThresholdForSplit, config.negativeThreshold,
                                           config.negativeThresholdOffset, config.minSilenceAtMaxSpeech, true),
                     std::invalid_argument)
            << c.name;
    }
    EXPECT_EQ(VadSegmentationConfig::defaults().validationError(), std::nullopt);
    // The edges of every range are accepted, and an infinite maximum disables splitting.
    EXPECT_NO_THROW(VadSegmentationConfig(0, 0, inf, 0, 0.0f, 0.0f, 0.0f, 0, false));
    EXPECT_NO_THROW(VadSegmentationConfig(0, 0, 1e-9, 0, 1.0f, 1.0f, 0.0f, 0, false));
}

TEST(VadTypesTest, ThresholdsDeriveFromTheDetectorOrTheNegativeThreshold) {
    VadSegmentationConfig config;
    EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.1f), 0.01f);  // not -0.05
    EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.85f), 0.70f);
    auto pair = config.thresholds(0.85f);
    EXPECT_FLOAT_EQ(pair.onset, 0.85f);
    EXPECT_FLOAT_EQ(pair.offset, 0.70f);
    EXPECT_FLOAT_EQ(config.thresholds(0.1f).offset, 0.01f);

    config.negativeThreshold = 0.4f;
    EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.1f), 0.4f);
    EXPECT_FLOAT_EQ(config.effectiveNegativeThreshold(0.9f), 0.4f);
    pair = config.thresholds(0.2f);  // the detector's threshold plays no part
    EXPECT_FLOAT_EQ(pair.onset, 0.55f);
    EXPECT_FLOAT_EQ(pair.offset, 0.4f);

    config.negativeThreshold = 0.9f;
    EXPECT_FLOAT_EQ(config.thresholds(0.85f).onset, 1.0f);  // capped, not 1.05
}

TEST(VadTypesTest, SegmentSamplePositionsTruncateAndSaturate) {
    const VadSegment segment{1.5, 2.25};
    EXPECT_DOUBLE_EQ(segment.duration(), 0.75);
    EXPECT_EQ(segment.startSample(16000), 24000);
    EXPECT_EQ(segment.endSample(16000), 36000);
    EXPECT_EQ(segment.sampleCount(16000), 12000);
    // Each product is truncated before the subtraction: 0.99999 → 15999, 1.00001 → 16000.
    EXPECT_EQ((VadSegment{0.99999, 1.00001}.sampleCount(16000)), 1);

    const VadSegment huge{-1e300, 1e300};
    EXPECT_EQ(huge.startSample(16000), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(huge.endSample(16000), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(huge.sampleCount(16000), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ((VadSegment{nan, 1.0}.startSample(16000)), 0);
}

TEST(VadTypesTest, ErrorDescriptions) {
    EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
    EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
    const auto error = VadError::modelProcessingFailed("No VAD output");
    EXPECT_STREQ(error.what(), "Model processing failed: No VAD output");
    EXPECT_EQ(error.text(), "No VAD output");
    EXPECT_EQ(error.errorCase(), VadError::Case::modelProcessingFailed);
}

}  // namespace
}  // namespace sonaric
