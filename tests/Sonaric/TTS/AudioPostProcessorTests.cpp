#include <gtest/gtest.h>

#include <cmath>

#include "Sonaric/TTS/AudioPostProcessor.hpp"

using sonaric::AudioPostProcessor;

TEST(AudioPostProcessorTests, TinyInputsPassThroughEveryFilter) {
    for (const std::vector<float>& input : {std::vector<float>{}, std::vector<float>{0.5f}}) {
        auto samples = input;
        AudioPostProcessor::postProcess(samples, 24000, -3, true);
        AudioPostProcessor::highShelf(samples, 24000, 6000, -3);
        AudioPostProcessor::highPass(samples, 24000, 80);
        AudioPostProcessor::lowPass(samples, 24000, 10000);
        EXPECT_EQ(samples, input);
    }
}

TEST(AudioPostProcessorTests, HighPassKeepsFirstSampleAndRemovesConstant) {
    const float alpha = (1.0f / (80.0f * 6.283185f)) / (1.0f / 24000.0f + 1.0f / (80.0f * 6.283185f));
    std::vector<float> two = {0.25f, 1.0f};
    AudioPostProcessor::postProcess(two, 24000, -3, false);  // two samples: the shelf is skipped
    EXPECT_EQ(two[0], 0.25f);
    EXPECT_FLOAT_EQ(two[1], alpha * (1.0f - 0.25f));

    std::vector<float> constant(50, 0.7f);
    AudioPostProcessor::highPass(constant, 24000, 80);
    EXPECT_EQ(constant[0], 0.7f);
    for (std::size_t i = 1; i < constant.size(); ++i) EXPECT_EQ(constant[i], 0.0f);
}

TEST(AudioPostProcessorTests, DeEssingShelfMatchesCookbookCoefficients) {
    // An impulse through the shelf gives b0, then b1 - a1·b0, then b2 - a1·y1 - a2·b0.
    const float b0 = 0.84139514f, b1 = 0.085031606f, b2 = 0.14581876f, a1 = -0.10106043f, a2 = 0.17330593f;
    std::vector<float> impulse = {1, 0, 0, 0};
    AudioPostProcessor::highShelf(impulse, 24000, 6000, -3);
    const float y1 = b1 - a1 * b0;
    EXPECT_NEAR(impulse[0], b0, 1e-6);
    EXPECT_NEAR(impulse[1], y1, 1e-6);
    EXPECT_NEAR(impulse[2], b2 - a1 * y1 - a2 * b0, 1e-6);

    std::vector<float> flat = {0.1f, -0.4f, 0.9f, 0.3f};
    auto shelved = flat;
    AudioPostProcessor::highShelf(shelved, 24000, 6000, 0);  // A = 1: a pass-through up to rounding
    for (std::size_t i = 0; i < flat.size(); ++i) EXPECT_NEAR(shelved[i], flat[i], 1e-6);
}

TEST(AudioPostProcessorTests, CombinedChainAppliesShelfOnlyForCuts) {
    std::vector<float> signal;
    for (int i = 0; i < 64; ++i) signal.push_back(std::sin(0.9f * i) * 0.5f);
    auto highPassed = signal;
    AudioPostProcessor::highPass(highPassed, 24000, 80);
    for (const float gain : {0.0f, 3.0f, NAN}) {
        auto samples = signal;
        AudioPostProcessor::postProcess(samples, 24000, gain, false);
        EXPECT_EQ(samples, highPassed) << gain;
    }
    auto deEssed = signal;
    AudioPostProcessor::postProcess(deEssed, 24000, -3, false);
    auto expected = highPassed;
    AudioPostProcessor::highShelf(expected, 24000, 6000, -3);
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(deEssed[i], expected[i], 1e-6);

    auto smoothed = signal;
    AudioPostProcessor::postProcess(smoothed, 24000, -3, true);
    const float alpha = (1.0f / 24000.0f) / (1.0f / 24000.0f + 1.0f / (10000.0f * 6.283185f));
    EXPECT_EQ(smoothed[0], deEssed[0]);
    EXPECT_NEAR(smoothed[1], alpha * deEssed[1] + (1 - alpha) * deEssed[0], 1e-6);
}
