#include "Sonaric/Audio/AudioWAV.hpp"

#include "Platform/Audio/AudioFile.hpp"
#include "tests/Platform/Audio/AudioTestSignals.hpp"

#include <gtest/gtest.h>

#include <cmath>

using sonaric::AudioWAV;

namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::int16_t i16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}

}  // namespace

TEST(AudioWAVTest, WritesHeaderAndPeakNormalisedTruncatedSamples) {
    const auto bytes = AudioWAV::data({0.5f, -0.25f}, 16000);
    ASSERT_EQ(bytes.size(), 48u);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "RIFF");
    EXPECT_EQ(u32(bytes, 4), 40u);
    EXPECT_EQ(std::string(bytes.begin() + 8, bytes.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(bytes, 16), 16u);
    EXPECT_EQ(i16(bytes, 20), 1);  // PCM
    EXPECT_EQ(i16(bytes, 22), 1);  // mono
    EXPECT_EQ(u32(bytes, 24), 16000u);
    EXPECT_EQ(u32(bytes, 28), 32000u);
    EXPECT_EQ(i16(bytes, 32), 2);
    EXPECT_EQ(i16(bytes, 34), 16);
    EXPECT_EQ(std::string(bytes.begin() + 36, bytes.begin() + 40), "data");
    EXPECT_EQ(u32(bytes, 40), 4u);
    EXPECT_EQ(i16(bytes, 44), 32767);
    EXPECT_EQ(i16(bytes, 46), -16383);

    const auto empty = AudioWAV::data({}, 24000);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32(empty, 4), 36u);
    EXPECT_EQ(u32(empty, 40), 0u);

    const auto zeros = AudioWAV::data({0.0f, 0.0f, 0.0f}, 24000);
    EXPECT_EQ(std::vector<std::uint8_t>(zeros.begin() + 44, zeros.end()), std::vector<std::uint8_t>(6, 0));

    const auto loud = AudioWAV::data({2.0f, -4.0f}, 24000);  // normalised by 4
    EXPECT_EQ(i16(loud, 44), 16383);
    EXPECT_EQ(i16(loud, 46), -32767);
}

// A value that is not a number is no sound: it used to become a full-scale sample (NaN) or to
// silence every other sample through the peak (infinity).
TEST(AudioWAVTest, WritesNonFiniteValuesAsSilence) {
    const auto bytes = AudioWAV::data({0.5f, std::nanf(""), -0.25f, INFINITY, -INFINITY}, 24000);
    ASSERT_EQ(bytes.size(), 54u);
    EXPECT_EQ(i16(bytes, 44), 32767);
    EXPECT_EQ(i16(bytes, 46), 0);
    EXPECT_EQ(i16(bytes, 48), -16383);
    EXPECT_EQ(i16(bytes, 50), 0);
    EXPECT_EQ(i16(bytes, 52), 0);
    const auto allNan = AudioWAV::data(std::vector<float>(4, std::nanf("")), 24000);
    EXPECT_EQ(std::vector<std::uint8_t>(allNan.begin() + 44, allNan.end()), std::vector<std::uint8_t>(8, 0));
}

// What we write is a WAV file other software reads: same rate, length and shape.
TEST(AudioWAVTest, ProducesAFileOtherReadersAccept) {
    const audiotest::TemporaryDirectory folder;
    const auto tone = audiotest::tone(440.0, 24000, 2400, 0.25);
    const auto bytes = AudioWAV::data(tone, 24000);
    audiotest::writeBytes(folder / "speech.wav", std::string(bytes.begin(), bytes.end()));

    audio::AudioFile file(folder / "speech.wav");
    EXPECT_EQ(file.processingFormat(), *audio::AudioFormat::makeStandard(24000, 1));
    EXPECT_EQ(file.fileFormat().commonFormat(), audio::AudioCommonFormat::pcmFormatInt16);
    ASSERT_EQ(file.length(), 2400);
    auto buffer = *audio::AudioPCMBuffer::make(file.processingFormat(), 2400);
    file.read(buffer);
    const auto samples = audiotest::channel(buffer);
    EXPECT_NEAR(audiotest::amplitudeAt(samples, 440.0, 24000), 1.0, 0.01);  // normalised to the peak
}
