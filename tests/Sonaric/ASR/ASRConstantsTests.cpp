#include "Sonaric/ASR/ASRConstants.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace sonaric {
namespace {

TEST(ASRConstantsTest, EncoderFramesRoundUp) {
    const std::pair<std::int64_t, int> cases[] = {
        {0, 0}, {1, 1}, {1280, 1}, {1281, 2}, {240000, 188}, {480000, 375},
    };
    for (const auto& [samples, frames] : cases) {
        EXPECT_EQ(ASRConstants::calculateEncoderFrames(samples), frames) << samples;
    }
    EXPECT_EQ(ASRConstants::samplesPerEncoderFrame, ASRConstants::melHopSize * ASRConstants::encoderSubsampling);
    EXPECT_EQ(ASRConstants::maxModelSamples, 15 * ASRConstants::sampleRate);
}

TEST(ASRConstantsTest, AFrameCountBeyondIntIsAnError) {
    EXPECT_THROW(ASRConstants::calculateEncoderFrames(std::numeric_limits<std::int64_t>::max()), std::out_of_range);
}

}  // namespace
}  // namespace sonaric
