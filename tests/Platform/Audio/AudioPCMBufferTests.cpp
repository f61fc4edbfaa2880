#include "Platform/Audio/AudioPCMBuffer.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <new>
#include <limits>
#include <stdexcept>

using audio::AudioCommonFormat;
using audio::AudioFormat;
using audio::AudioPCMBuffer;

TEST(AudioFormatTest, RejectsImpossibleFormatsAndComparesAllFields) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    for (const double rate : {0.0, -16000.0, nan, inf, 1.0, 999.0, 384001.0}) {
        EXPECT_FALSE(AudioFormat::makeStandard(rate, 1).has_value()) << rate;
    }
    for (const double rate : {AudioFormat::minimumSampleRate, 8000.0, AudioFormat::maximumSampleRate}) {
        EXPECT_TRUE(AudioFormat::makeStandard(rate, 1).has_value()) << rate;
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

namespace {

// Copies a large buffer over a small one with the address space capped below what the copy
// needs: true when the copy threw and the small buffer is unchanged.
bool failedAssignmentKeepsTheBuffer(const AudioFormat& stereo) {
    const auto mono = *AudioFormat::makeStandard(16000, 1);
    auto huge = AudioPCMBuffer::make(mono, 64u << 20);  // 256 MiB, never touched
    auto small = *AudioPCMBuffer::make(stereo, 4);
    small.floatChannelData()[1][3] = 0.5f;
    small.setFrameLength(3);
    long pages = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
        std::fclose(statm);
    }
    const rlim_t cap = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (64u << 20);
    const rlimit limit{cap, cap};
    if (!huge || pages <= 0 || ::setrlimit(RLIMIT_AS, &limit) != 0) {
        return false;
    }
    bool threw = false;
    try {
        small = *huge;
    } catch (const std::bad_alloc&) {
        threw = true;
    }
    return threw && small.format() == stereo && small.frameCapacity() == 4 && small.frameLength() == 3 &&
           small.floatChannelData() != nullptr && small.floatChannelData()[1][3] == 0.5f;
}

}  // namespace

// Assignment takes the other buffer's format, capacity and samples; when its storage cannot be
// allocated, the buffer keeps its own format, capacity, length and samples.
TEST(AudioPCMBufferTest, CopyAssignmentReplacesEverythingOrNothing) {
    const auto stereo = *AudioFormat::makeStandard(48000, 2);
    const auto packed = *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 8000, 3, true);
    auto source = *AudioPCMBuffer::make(packed, 5);
    source.int16ChannelData()[0][14] = -9;
    source.setFrameLength(5);
    auto target = *AudioPCMBuffer::make(stereo, 4);
    target = source;
    source.int16ChannelData()[0][14] = 0;
    EXPECT_EQ(target.format(), packed);
    EXPECT_EQ(target.frameCapacity(), 5u);
    EXPECT_EQ(target.frameLength(), 5u);
    EXPECT_EQ(target.floatChannelData(), nullptr);
    ASSERT_NE(target.int16ChannelData(), nullptr);
    EXPECT_EQ(target.int16ChannelData()[0][14], -9);

    // In a child process whose address space is capped below what the copy needs.
    EXPECT_EXIT(std::_Exit(failedAssignmentKeepsTheBuffer(stereo) ? 0 : 1), ::testing::ExitedWithCode(0), "");
}
