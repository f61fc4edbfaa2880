#include "Platform/Audio/AudioPCMBuffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using audio::AudioCommonFormat;
using audio::AudioFormat;
using audio::AudioPCMBuffer;

TEST(AudioFormatTest, RejectsImpossibleFormatsAndComparesAllFields) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double rate : {0.0, -16000.0, nan, inf}) {
        EXPECT_FALSE(AudioFormat::makeStandard(rate, 1).has_value()) << rate;
    }
    EXPECT_FALSE(AudioFormat::makeStandard(16000, 0).has_value());
    EXPECT_FALSE(AudioFormat::makeStandard(16000, AudioFormat::maximumChannelCount + 1).has_value());

    const auto base = *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000, 1, false);
    EXPECT_EQ(base, *AudioFormat::makeStandard(16000, 1));
    EXPECT_NE(base, *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16001, 1, false));
    EXPECT_NE(base, *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000, 2, false));
    EXPECT_NE(base, *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 16000, 1, false));
    EXPECT_NE(base, *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000, 1, true));
    EXPECT_EQ(AudioFormat::makeStandard(44100, 2)->description(), "2 ch, 44100 Hz, Float32, deinterleaved");
}

// Each buffer exposes data only for its own sample type, one block per channel or one
// interleaved block, and copies own their samples.
TEST(AudioPCMBufferTest, LaysOutChannelsAndCopiesDeeply) {
    const auto stereo = *AudioFormat::makeStandard(48000, 2);
    auto buffer = *AudioPCMBuffer::make(stereo, 4);
    ASSERT_NE(buffer.floatChannelData(), nullptr);
    EXPECT_EQ(buffer.int16ChannelData(), nullptr);
    EXPECT_EQ(buffer.bufferCount(), 2u);
    EXPECT_EQ(buffer.stride(), 1u);
    EXPECT_EQ(buffer.frameLength(), 0u);
    buffer.floatChannelData()[1][3] = 0.75f;
    buffer.setFrameLength(4);
    EXPECT_THROW(buffer.setFrameLength(5), std::out_of_range);

    AudioPCMBuffer copy = buffer;
    buffer.floatChannelData()[1][3] = 0.0f;
    EXPECT_EQ(copy.floatChannelData()[1][3], 0.75f);
    EXPECT_EQ(copy.frameLength(), 4u);

    const auto interleaved = *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 8000, 3, true);
    auto packed = *AudioPCMBuffer::make(interleaved, 5);
    EXPECT_EQ(packed.floatChannelData(), nullptr);
    ASSERT_NE(packed.int16ChannelData(), nullptr);
    EXPECT_EQ(packed.bufferCount(), 1u);
    EXPECT_EQ(packed.stride(), 3u);
    packed.int16ChannelData()[0][14] = 7;  // last sample of the last frame

    EXPECT_TRUE(AudioPCMBuffer::make(stereo, 0).has_value());
}
