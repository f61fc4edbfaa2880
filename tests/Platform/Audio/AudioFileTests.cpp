#include "Platform/Audio/AudioError.hpp"
#include "Platform/Audio/AudioFile.hpp"

#include "AudioTestSignals.hpp"

#include <gtest/gtest.h>

using audio::AudioError;
using audio::AudioFile;
using audio::AudioFileType;
using audio::AudioPCMBuffer;

namespace {

std::vector<float> readAll(AudioFile& file, std::size_t channelIndex = 0) {
    auto buffer = *AudioPCMBuffer::make(file.processingFormat(), static_cast<audio::AudioFrameCount>(file.length()));
    file.read(buffer);
    return audiotest::channel(buffer, channelIndex);
}

/// Expects opening `path` to fail with an error that names the file.
void expectOpenFailure(const std::filesystem::path& path) {
    try {
        AudioFile file(path);
        ADD_FAILURE() << "opened " << path;
    } catch (const AudioError& error) {
        EXPECT_EQ(error.code(), AudioError::Code::fileOpenFailed);
        EXPECT_EQ(error.path(), path);
        EXPECT_NE(error.description().find(path.string()), std::string::npos) << error.description();
        EXPECT_STREQ(error.what(), error.description().c_str());
    }
}

}  // namespace

// Every file type we write reads back with its rate, channels, length and content: exactly
// (to the encoding's precision) for lossless types, as the same tone for lossy ones.
TEST(AudioFileTest, WritesAndReadsBackEveryType) {
    struct Case {
        AudioFileType type;
        const char* name;
        double rate;
        double tolerance;  // largest sample error, or < 0 for lossy
    };
    const audiotest::TemporaryDirectory folder;
    for (const Case c : {Case{AudioFileType::wavInt16, "a.wav", 44100, 1.0 / 32768},
                         Case{AudioFileType::wavFloat32, "b.wav", 22050, 0.0},
                         Case{AudioFileType::flacInt16, "c.flac", 48000, 1.0 / 32768},
                         Case{AudioFileType::oggVorbis, "d.ogg", 44100, -1},
                         Case{AudioFileType::mp3, "e.mp3", 8000, -1}}) {
        SCOPED_TRACE(c.name);
        const std::size_t frames = static_cast<std::size_t>(c.rate / 2);
        const auto left = audiotest::tone(440.0, c.rate, frames);
        const auto right = audiotest::tone(1500.0, c.rate, frames, 0.25);
        audiotest::writeFile(folder / c.name, c.type, c.rate, {left, right});

        AudioFile file(folder / c.name);
        EXPECT_EQ(file.processingFormat(), *audio::AudioFormat::makeStandard(c.rate, 2));
        EXPECT_EQ(file.fileFormat().sampleRate(), c.rate);
        EXPECT_TRUE(file.fileFormat().isInterleaved());
        EXPECT_EQ(file.length(), static_cast<audio::AudioFramePosition>(frames));
        const auto readLeft = readAll(file, 0);
        file.setFramePosition(0);
        const auto readRight = readAll(file, 1);
        ASSERT_EQ(readLeft.size(), frames);
        if (c.tolerance >= 0) {
            EXPECT_LE(audiotest::maxDifference(readLeft, left, 0, frames), c.tolerance);
            EXPECT_LE(audiotest::maxDifference(readRight, right, 0, frames), c.tolerance);
        } else {
            EXPECT_NEAR(audiotest::dominantFrequency(readLeft, c.rate), 440.0, 10.0);
            EXPECT_NEAR(audiotest::dominantFrequency(readRight, c.rate), 1500.0, 10.0);
            EXPECT_NEAR(audiotest::amplitudeAt(readLeft, 440.0, c.rate), 0.5, 0.05);
        }
    }
}

// Reading in blocks walks through the file and stops cleanly at its end.
TEST(AudioFileTest, ReadsInBlocksUpToTheEnd) {
    const audiotest::TemporaryDirectory folder;
    const auto samples = audiotest::tone(300.0, 16000, 1000);
    audiotest::writeFile(folder / "blocks.wav", AudioFileType::wavFloat32, 16000, {samples});
    AudioFile file(folder / "blocks.wav");
    auto buffer = *AudioPCMBuffer::make(file.processingFormat(), 400);
    std::vector<float> collected;
    std::vector<audio::AudioFrameCount> lengths;
    do {
        file.read(buffer);
        lengths.push_back(buffer.frameLength());
        const auto part = audiotest::channel(buffer);
        collected.insert(collected.end(), part.begin(), part.end());
    } while (buffer.frameLength() > 0);
    EXPECT_EQ(lengths, (std::vector<audio::AudioFrameCount>{400, 400, 200, 0}));
    EXPECT_EQ(collected, samples);
    EXPECT_EQ(file.framePosition(), 1000);
    file.setFramePosition(900);
    file.read(buffer, 50);
    EXPECT_EQ(buffer.frameLength(), 50u);
    EXPECT_EQ(buffer.floatChannelData()[0][0], samples[900]);
}

// A file with no frames opens and reads as empty.
TEST(AudioFileTest, OpensAnEmptyFile) {
    const audiotest::TemporaryDirectory folder;
    audiotest::writeFile(folder / "empty.wav", AudioFileType::wavInt16, 16000, {{}});
    AudioFile file(folder / "empty.wav");
    EXPECT_EQ(file.length(), 0);
    auto buffer = *AudioPCMBuffer::make(file.processingFormat(), 16);
    file.read(buffer);
    EXPECT_EQ(buffer.frameLength(), 0u);
}

// What is not a readable audio file fails to open with an error naming it.
TEST(AudioFileTest, RejectsFilesThatAreNotReadableAudio) {
    const audiotest::TemporaryDirectory folder;
    audiotest::writeFile(folder / "good.wav", AudioFileType::wavInt16, 16000, {audiotest::tone(440, 16000, 1600)});
    const std::string good = audiotest::readBytes(folder / "good.wav");

    // A WAV header for an encoding we cannot decode (format tag 0x00FF, AAC).
    std::string unsupported = good;
    unsupported[20] = '\xFF';
    unsupported[21] = '\x00';

    // Headers that lie about the sample rate: 1 Hz would be upsampled sixteen-thousandfold.
    auto withRate = [&](std::uint32_t rate) {
        std::string bytes = good;
        for (int k = 0; k < 4; ++k) bytes[24 + k] = static_cast<char>((rate >> (8 * k)) & 0xFF);
        return bytes;
    };
    audiotest::writeBytes(folder / "rate-1-hz.wav", withRate(1));
    audiotest::writeBytes(folder / "rate-2-ghz.wav", withRate(2000000000));
    audiotest::writeBytes(folder / "zero-bytes.wav", "");
    audiotest::writeBytes(folder / "text.wav", "this is not audio at all, just some words in a file\n");
    audiotest::writeBytes(folder / "header-cut.wav", good.substr(0, 30));
    audiotest::writeBytes(folder / "unsupported.wav", unsupported);
    for (const char* name : {"zero-bytes.wav", "text.wav", "header-cut.wav", "unsupported.wav", "missing.wav",
                             "rate-1-hz.wav", "rate-2-ghz.wav"}) {
        SCOPED_TRACE(name);
        expectOpenFailure(folder / name);
    }
    expectOpenFailure(folder.path());  // a folder
}

// Damage found while decoding: a cut FLAC stream fails on reading, a cut Ogg stream whose
// end cannot be found fails on opening; both errors name the file.
TEST(AudioFileTest, ReportsDamagedStreams) {
    const audiotest::TemporaryDirectory folder;
    const auto samples = audiotest::tone(440.0, 48000, 48000);
    audiotest::writeFile(folder / "whole.flac", AudioFileType::flacInt16, 48000, {samples});
    audiotest::writeFile(folder / "whole.ogg", AudioFileType::oggVorbis, 48000, {samples});
    const std::string flac = audiotest::readBytes(folder / "whole.flac");
    const std::string ogg = audiotest::readBytes(folder / "whole.ogg");
    audiotest::writeBytes(folder / "cut.flac", flac.substr(0, flac.size() / 2));
    audiotest::writeBytes(folder / "cut.ogg", ogg.substr(0, ogg.size() * 9 / 10));

    AudioFile cutFlac(folder / "cut.flac");
    auto buffer = *AudioPCMBuffer::make(cutFlac.processingFormat(), 48000);
    try {
        cutFlac.read(buffer);
        FAIL() << "read a cut FLAC file";
    } catch (const AudioError& error) {
        EXPECT_EQ(error.code(), AudioError::Code::fileReadFailed);
        EXPECT_NE(error.description().find("cut.flac"), std::string::npos) << error.description();
    }
    expectOpenFailure(folder / "cut.ogg");
}

// Buffers in another format than the file's processing format are refused.
TEST(AudioFileTest, RefusesBuffersOfAnotherFormat) {
    const audiotest::TemporaryDirectory folder;
    audiotest::writeFile(folder / "mono.wav", AudioFileType::wavInt16, 16000, {audiotest::tone(440, 16000, 160)});
    AudioFile file(folder / "mono.wav");
    auto stereo = *AudioPCMBuffer::make(*audio::AudioFormat::makeStandard(16000, 2), 16);
    try {
        file.read(stereo);
        FAIL() << "read into a stereo buffer";
    } catch (const AudioError& error) {
        EXPECT_EQ(error.code(), AudioError::Code::formatMismatch);
        EXPECT_NE(error.description().find("mono.wav"), std::string::npos);
    }
}
