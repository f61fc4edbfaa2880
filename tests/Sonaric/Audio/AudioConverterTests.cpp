#include "Sonaric/Audio/AudioConverter.hpp"

#include "Platform/Audio/AudioError.hpp"
#include "Sonaric/Audio/AudioConverterError.hpp"
#include "tests/Platform/Audio/AudioTestSignals.hpp"

#include <gtest/gtest.h>

using audio::AudioFileType;
using sonaric::AudioConverter;
using sonaric::AudioConverterError;

namespace {

audio::AudioFormat standard(double rate, std::uint32_t channels) {
    return *audio::AudioFormat::makeStandard(rate, channels);
}

/// A buffer of `channels` channels where channel c holds base[i] * (c + 1).
audio::AudioPCMBuffer scaledChannels(const std::vector<float>& base, std::uint32_t channels, double rate) {
    std::vector<std::vector<float>> data;
    for (std::uint32_t c = 0; c < channels; ++c) {
        std::vector<float> channel(base);
        for (float& v : channel) {
            v *= static_cast<float>(c + 1);
        }
        data.push_back(channel);
    }
    return audiotest::makeBuffer(data, rate);
}

template <typename Body>
AudioConverterError::Case converterErrorOf(Body body) {
    try {
        body();
    } catch (const AudioConverterError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "no AudioConverterError";
    return AudioConverterError::Case::conversionFailed;
}

}  // namespace

// Files of the common kinds become 16 kHz mono float samples of the right length, holding
// the same tone: a 44.1 kHz stereo WAV (its channels averaged), a 48 kHz mono FLAC and an
// 8 kHz MP3.
TEST(ToolkitAudioConverterTest, ConvertsFilesTo16kMono) {
    struct Case {
        const char* name;
        AudioFileType type;
        double rate;
        double frequency;
        bool lossless;
    };
    const audiotest::TemporaryDirectory folder;
    const AudioConverter converter;
    for (const Case c : {Case{"stereo.wav", AudioFileType::wavInt16, 44100, 440, true},
                         Case{"mono.flac", AudioFileType::flacInt16, 48000, 1000, true},
                         Case{"speech-rate.mp3", AudioFileType::mp3, 8000, 440, false}}) {
        SCOPED_TRACE(c.name);
        const auto frames = static_cast<std::size_t>(c.rate);  // one second
        std::vector<std::vector<float>> channels{audiotest::tone(c.frequency, c.rate, frames, 0.5)};
        if (c.type == AudioFileType::wavInt16) {
            channels.push_back(audiotest::tone(c.frequency, c.rate, frames, 0.3));  // mean amplitude 0.4
        }
        const double amplitude = channels.size() == 2 ? 0.4 : 0.5;
        audiotest::writeFile(folder / c.name, c.type, c.rate, channels);

        const auto samples = converter.resampleAudioFile(folder / c.name);
        EXPECT_NEAR(static_cast<double>(samples.size()), 16000.0, 1.0);
        EXPECT_NEAR(audiotest::dominantFrequency(samples, 16000), c.frequency, 10.0);
        EXPECT_NEAR(audiotest::amplitudeAt(samples, c.frequency, 16000), amplitude, c.lossless ? 0.005 : 0.05);
        if (c.lossless) {
            const auto ideal = audiotest::tone(c.frequency, 16000, samples.size(), amplitude);
            EXPECT_LT(audiotest::maxDifference(samples, ideal, 200, samples.size() - 200), 3e-3);
        }
    }
}

// Buffers already in the target format are copied; buffers of 3 or more channels are
// averaged and interpolated linearly.
TEST(ToolkitAudioConverterTest, CopiesMatchingBuffersAndMixesManyChannels) {
    const AudioConverter converter;
    std::vector<float> ramp(480);
    for (std::size_t i = 0; i < ramp.size(); ++i) {
        ramp[i] = static_cast<float>(i) / 1000.0f;
    }

    EXPECT_TRUE(converter.resampleBuffer(audiotest::makeBuffer({{}}, 16000)).empty());
    const std::vector<float> first320(ramp.begin(), ramp.begin() + 320);
    EXPECT_EQ(converter.resampleBuffer(audiotest::makeBuffer({first320}, 16000)), first320);

    // Six channels at 48 kHz: sample i is the channel mean (3.5 × ramp) at frame 3i.
    const auto six = converter.resampleBuffer(scaledChannels(ramp, 6, 48000));
    ASSERT_EQ(six.size(), 160u);
    for (std::size_t i = 0; i < six.size(); ++i) {
        EXPECT_FLOAT_EQ(six[i], 3.5f * ramp[3 * i]);
    }

    // Four channels at 16 kHz keep their rate whatever the destination's channel count.
    const auto four = converter.convertBuffer(scaledChannels(first320, 4, 16000), standard(16000, 2));
    ASSERT_EQ(four.size(), 320u);
    EXPECT_FLOAT_EQ(four[10], 2.5f * first320[10]);

    // Ratio 2.5 (40 kHz to 16 kHz), 10 frames: positions 0, 2.5, 5 and 7.5.
    const std::vector<float> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const auto interpolated = converter.resampleBuffer(scaledChannels(ten, 3, 40000));
    EXPECT_EQ(interpolated, (std::vector<float>{0.0f, 5.0f, 10.0f, 15.0f}));  // 2 × (0, 2.5, 5, 7.5)
}

TEST(ToolkitAudioConverterTest, ResamplesPlainSampleArrays) {
    const AudioConverter converter;
    EXPECT_TRUE(converter.resample({}, 8000).empty());
    const auto hundred = audiotest::tone(440, 16000, 100);
    EXPECT_EQ(converter.resample(hundred, 16000), hundred);

    const auto upsampled = converter.resample(audiotest::tone(440, 8000, 8000), 8000);
    EXPECT_NEAR(static_cast<double>(upsampled.size()), 16000.0, 1.0);
    EXPECT_NEAR(audiotest::dominantFrequency(upsampled, 16000), 440.0, 10.0);

    for (const double rate : {0.0, 1.0, 1e9}) {  // 1 Hz would be upsampled sixteen-thousandfold
        EXPECT_EQ(converterErrorOf([&] { converter.resample(hundred, rate); }),
                  AudioConverterError::Case::failedToCreateSourceFormat) << rate;
    }
    // Two channels cannot become three.
    EXPECT_EQ(converterErrorOf([&] { converter.convertBuffer(scaledChannels(hundred, 2, 16000), standard(16000, 3)); }),
              AudioConverterError::Case::failedToCreateConverter);
}

TEST(ToolkitAudioConverterTest, ErrorTexts) {
    EXPECT_EQ(AudioConverterError::conversionFailed(std::nullopt).description(), "Audio conversion failed: Unknown error");
    EXPECT_EQ(AudioConverterError::conversionFailed(audio::AudioError(audio::AudioError::Code::conversionFailed, "boom"))
                  .description(),
              "Audio conversion failed: boom");
    EXPECT_EQ(AudioConverterError::sampleBufferCopyFailed(-12731).description(),
              "Failed to copy samples from CMSampleBuffer (status: -12731)");
    EXPECT_STREQ(AudioConverterError::failedToCreateBuffer().what(), "Failed to create conversion buffer");
    EXPECT_EQ(AudioConverterError::failedToCreateConverter().description(), "Failed to create audio converter");
}

// Unreadable files fail with the platform's error, which names the file; a file without
// frames gives no samples.
TEST(ToolkitAudioConverterTest, ReportsUnreadableFilesAndAcceptsEmptyOnes) {
    const audiotest::TemporaryDirectory folder;
    const AudioConverter converter;
    audiotest::writeFile(folder / "whole.flac", AudioFileType::flacInt16, 48000, {audiotest::tone(440, 48000, 48000)});
    const std::string flac = audiotest::readBytes(folder / "whole.flac");
    audiotest::writeBytes(folder / "cut.flac", flac.substr(0, flac.size() / 2));
    audiotest::writeBytes(folder / "notes.wav", "shopping list: milk, eggs\n");
    audiotest::writeBytes(folder / "zero-bytes.mp3", "");

    for (const char* name : {"cut.flac", "notes.wav", "zero-bytes.mp3", "missing.wav"}) {
        SCOPED_TRACE(name);
        try {
            converter.resampleAudioFile(folder / name);
            ADD_FAILURE() << "converted " << name;
        } catch (const audio::AudioError& error) {
            EXPECT_NE(error.description().find((folder / name).string()), std::string::npos) << error.description();
        }
    }

    audiotest::writeFile(folder / "empty.wav", AudioFileType::wavInt16, 44100, {{}, {}});
    EXPECT_TRUE(converter.resampleAudioFile((folder / "empty.wav").string()).empty());
}
