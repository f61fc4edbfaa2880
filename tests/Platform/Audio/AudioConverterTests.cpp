#include "Platform/Audio/AudioConverter.hpp"

#include "AudioTestSignals.hpp"

#include <gtest/gtest.h>

#include <malloc.h>

#include <cmath>
#include <deque>

using audio::AudioCommonFormat;
using audio::AudioConverter;
using audio::AudioFormat;
using audio::AudioFrameCount;
using audio::AudioPCMBuffer;

namespace {

AudioFormat standard(double rate, std::uint32_t channels) { return *AudioFormat::makeStandard(rate, channels); }

/// Feeds `blocks` one per input request, then the end of the stream, and collects channel 0
/// of every output buffer of `outputFrames` until the converter reports the end.
std::vector<float> convertBlocks(AudioConverter& converter, const std::vector<AudioPCMBuffer>& blocks,
                                 AudioFrameCount outputFrames) {
    std::size_t next = 0;
    auto output = *AudioPCMBuffer::make(converter.outputFormat(), outputFrames);
    std::vector<float> result;
    std::optional<audio::AudioError> error;
    for (int guard = 0; guard < 1000000; ++guard) {
        const auto status = converter.convert(output, error, [&](AudioFrameCount, AudioConverter::InputStatus& s) {
            if (next == blocks.size()) {
                s = AudioConverter::InputStatus::endOfStream;
                return static_cast<const AudioPCMBuffer*>(nullptr);
            }
            s = AudioConverter::InputStatus::haveData;
            return &blocks[next++];
        });
        EXPECT_NE(status, AudioConverter::OutputStatus::error) << (error ? error->description() : "");
        const auto produced = audiotest::channel(output);
        result.insert(result.end(), produced.begin(), produced.end());
        if (status != AudioConverter::OutputStatus::haveData && status != AudioConverter::OutputStatus::inputRanDry) {
            break;
        }
    }
    return result;
}

std::vector<AudioPCMBuffer> split(const std::vector<std::vector<float>>& channels, double rate, std::size_t blockFrames) {
    std::vector<AudioPCMBuffer> blocks;
    for (std::size_t start = 0; start < channels[0].size(); start += blockFrames) {
        const std::size_t end = std::min(channels[0].size(), start + blockFrames);
        std::vector<std::vector<float>> part;
        for (const auto& c : channels) {
            part.emplace_back(c.begin() + static_cast<std::ptrdiff_t>(start), c.begin() + static_cast<std::ptrdiff_t>(end));
        }
        blocks.push_back(audiotest::makeBuffer(part, rate));
    }
    return blocks;
}

}  // namespace

// Any rate to 16 kHz mono and back up: the length follows the rate ratio and a tone comes
// out as the same tone, in phase (the resampler's delay is compensated).
TEST(AudioConverterTest, ConvertsAnyRateKeepingToneLengthAndPhase) {
    struct Case {
        double from;
        double to;
    };
    for (const Case c : {Case{8000, 16000}, Case{11025, 16000}, Case{22050, 16000}, Case{44100, 16000},
                         Case{48000, 16000}, Case{96000, 16000}, Case{16000, 48000}, Case{44100, 48000}}) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        const std::size_t inFrames = static_cast<std::size_t>(c.from);  // one second
        const auto left = audiotest::tone(1000.0, c.from, inFrames);
        auto converter = AudioConverter::make(standard(c.from, 2), standard(c.to, 1));
        ASSERT_NE(converter, nullptr);
        const auto out = convertBlocks(*converter, {audiotest::makeBuffer({left, left}, c.from)}, 4096);
        EXPECT_NEAR(static_cast<double>(out.size()), c.to, 1.0);
        const auto expected = audiotest::tone(1000.0, c.to, out.size());
        // Away from the edges, where the band-limiting filter sees the stream start and stop.
        EXPECT_LT(audiotest::maxDifference(out, expected, 200, out.size() - 200), 2e-3);
    }
}

// Converting a stream block by block gives the same samples as converting it whole, for
// any block size and any output buffer size.
TEST(AudioConverterTest, BlockByBlockEqualsWholeConversion) {
    const double rate = 44100;
    std::vector<float> left = audiotest::tone(440.0, rate, 30000);
    std::vector<float> right = audiotest::tone(3000.0, rate, 30000, 0.25);
    auto whole = AudioConverter::make(standard(rate, 2), standard(16000, 1));
    const auto reference = convertBlocks(*whole, {audiotest::makeBuffer({left, right}, rate)}, 16384);
    for (const std::size_t blockFrames : {1u, 37u, 4096u, 16384u}) {
        for (const AudioFrameCount outputFrames : {1u, 999u, 4096u}) {
            SCOPED_TRACE(std::to_string(blockFrames) + " / " + std::to_string(outputFrames));
            auto converter = AudioConverter::make(standard(rate, 2), standard(16000, 1));
            const auto blocks = split({left, right}, rate, blockFrames);
            const auto out = convertBlocks(*converter, blocks, outputFrames);
            ASSERT_EQ(out.size(), reference.size());
            EXPECT_LT(audiotest::maxDifference(out, reference, 0, out.size()), 1e-6);
        }
    }
}

// A whole buffer converted to the end of the stream gives the same samples as the pulled stream,
// handed out in blocks as it is converted: memory held stays near one slice even when the
// output is hundreds of times larger than the input.
TEST(AudioConverterTest, ConvertingToTheEndStreamsTheOutputInBlocks) {
    const double rate = 44100;
    const auto left = audiotest::tone(440.0, rate, 30000);
    const auto right = audiotest::tone(3000.0, rate, 30000, 0.25);
    const auto input = audiotest::makeBuffer({left, right}, rate);
    auto pulled = AudioConverter::make(standard(rate, 2), standard(16000, 1));
    const auto reference = convertBlocks(*pulled, {input}, 4096);

    auto converter = AudioConverter::make(standard(rate, 2), standard(16000, 1));
    std::vector<float> out;
    converter->convertToEnd(input, [&](const AudioPCMBuffer& block) {
        EXPECT_LE(block.frameLength(), 1000u);
        const auto samples = audiotest::channel(block);
        out.insert(out.end(), samples.begin(), samples.end());
    }, 1000);
    ASSERT_EQ(out.size(), reference.size());
    EXPECT_LT(audiotest::maxDifference(out, reference, 0, out.size()), 1e-6);

    // 1 kHz to 384 kHz: 30 MB of output, never held at once.
    const AudioFrameCount frames = 20000;
    const auto low = audiotest::makeBuffer({audiotest::tone(100.0, 1000, frames)}, 1000);
    auto upsampler = AudioConverter::make(standard(1000, 1), standard(384000, 1));
    ASSERT_NE(upsampler, nullptr);
    const std::size_t before = mallinfo2().uordblks;
    std::size_t peak = 0;
    std::size_t total = 0;
    upsampler->convertToEnd(low, [&](const AudioPCMBuffer& block) {
        peak = std::max(peak, mallinfo2().uordblks - before);
        total += block.frameLength();
    });
    EXPECT_NEAR(static_cast<double>(total), frames * 384.0, 2.0);
    EXPECT_LT(peak, std::size_t{8} << 20);
    EXPECT_THROW(upsampler->convertToEnd(input, [](const AudioPCMBuffer&) {}), audio::AudioError);  // another format
}

// Many channels become one by averaging; one channel is copied into many; other channel
// pairs cannot be converted.
TEST(AudioConverterTest, MapsChannelsByAveragingOrCopying) {
    const std::vector<float> a{0.5f, -1.0f, 0.25f};
    const std::vector<float> b{0.1f, 1.0f, -0.25f};
    const std::vector<float> c{0.3f, 0.0f, 0.0f};
    auto down = AudioConverter::make(standard(16000, 3), standard(16000, 1));
    const auto mono = convertBlocks(*down, {audiotest::makeBuffer({a, b, c}, 16000)}, 16);
    ASSERT_EQ(mono.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FLOAT_EQ(mono[i], (a[i] + b[i] + c[i]) / 3.0f);
    }

    auto up = AudioConverter::make(standard(16000, 1), standard(16000, 2));
    auto output = *AudioPCMBuffer::make(standard(16000, 2), 8);
    const auto input = audiotest::makeBuffer({a}, 16000);
    bool given = false;
    std::optional<audio::AudioError> error;
    up->convert(output, error, [&](AudioFrameCount, AudioConverter::InputStatus& s) {
        s = given ? AudioConverter::InputStatus::endOfStream : AudioConverter::InputStatus::haveData;
        given = true;
        return &input;
    });
    EXPECT_EQ(audiotest::channel(output, 0), a);
    EXPECT_EQ(audiotest::channel(output, 1), a);

    EXPECT_EQ(AudioConverter::make(standard(16000, 3), standard(16000, 2)), nullptr);
}

// Interleaved integer input and output are read and written with the usual scaling.
TEST(AudioConverterTest, ConvertsSampleTypesAndLayouts) {
    const auto int16Stereo = *AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 16000, 2, true);
    auto input = *AudioPCMBuffer::make(int16Stereo, 2);
    const std::int16_t samples[] = {16384, -16384, -32768, 0};  // frames: (0.5, -0.5), (-1, 0)
    std::copy(std::begin(samples), std::end(samples), input.int16ChannelData()[0]);
    input.setFrameLength(2);

    const auto int32Mono = *AudioFormat::make(AudioCommonFormat::pcmFormatInt32, 16000, 1, true);
    auto converter = AudioConverter::make(int16Stereo, int32Mono);
    auto output = *AudioPCMBuffer::make(int32Mono, 4);
    bool given = false;
    std::optional<audio::AudioError> error;
    converter->convert(output, error, [&](AudioFrameCount, AudioConverter::InputStatus& s) {
        s = given ? AudioConverter::InputStatus::endOfStream : AudioConverter::InputStatus::haveData;
        given = true;
        return &input;
    });
    ASSERT_EQ(output.frameLength(), 2u);
    EXPECT_EQ(output.int32ChannelData()[0][0], 0);
    EXPECT_EQ(output.int32ChannelData()[0][1], -1073741824);
}

// A live source that has no data now: the converter returns what it has, keeps its filter
// state, and the samples over many calls are those of one whole conversion.
TEST(AudioConverterTest, InputRanDryKeepsTheStreamGoing) {
    const double rate = 48000;
    const auto signal = audiotest::tone(700.0, rate, 4096 * 12);
    const auto blocks = split({signal}, rate, 4096);
    auto live = AudioConverter::make(standard(rate, 1), standard(16000, 1));
    std::vector<float> collected;
    std::optional<audio::AudioError> error;
    for (const auto& block : blocks) {
        auto output = *AudioPCMBuffer::make(standard(16000, 1), 1365);
        bool given = false;
        const auto status = live->convert(output, error, [&](AudioFrameCount, AudioConverter::InputStatus& s) {
            s = given ? AudioConverter::InputStatus::noDataNow : AudioConverter::InputStatus::haveData;
            given = true;
            return given ? &block : nullptr;
        });
        EXPECT_NE(status, AudioConverter::OutputStatus::error);
        EXPECT_NE(status, AudioConverter::OutputStatus::endOfStream);
        const auto produced = audiotest::channel(output);
        collected.insert(collected.end(), produced.begin(), produced.end());
    }
    auto whole = AudioConverter::make(standard(rate, 1), standard(16000, 1));
    const auto reference = convertBlocks(*whole, {audiotest::makeBuffer({signal}, rate)}, 65536);
    // A tapped buffer too short for one output frame is still taken in, and comes out later.
    auto tiny = AudioConverter::make(standard(rate, 1), standard(16000, 1));
    auto none = *AudioPCMBuffer::make(standard(16000, 1), 0);
    const auto twoFrames = audiotest::makeBuffer({{0.5f, 0.5f}}, rate);
    int pulls = 0;
    tiny->convert(none, error, [&](AudioFrameCount, AudioConverter::InputStatus& s) {
        s = pulls++ == 0 ? AudioConverter::InputStatus::haveData : AudioConverter::InputStatus::endOfStream;
        return &twoFrames;
    });
    EXPECT_EQ(pulls, 1);
    EXPECT_GT(convertBlocks(*tiny, {}, 16).size(), 0u);

    // The live stream never ends: what the filter still looks ahead at, and what did not fit
    // the 1365-frame outputs, is still inside the converter (well under 64 ms).
    EXPECT_GT(collected.size(), reference.size() - 1024);
    EXPECT_LT(audiotest::maxDifference(collected, reference, 0, collected.size()), 1e-6);
}

// Wrong buffers give an error status with a clear text; a finished stream stays finished
// until reset, after which the converter serves a new stream.
TEST(AudioConverterTest, ReportsMismatchedBuffersAndRestartsAfterReset) {
    auto converter = AudioConverter::make(standard(44100, 2), standard(16000, 1));
    std::optional<audio::AudioError> error;

    auto wrongOutput = *AudioPCMBuffer::make(standard(44100, 1), 16);
    EXPECT_EQ(converter->convert(wrongOutput, error, {}), AudioConverter::OutputStatus::error);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->description().find("Output buffer format"), std::string::npos);

    const auto wrongInput = audiotest::makeBuffer({{0.1f, 0.2f}}, 44100);  // mono, not stereo
    auto output = *AudioPCMBuffer::make(standard(16000, 1), 16);
    EXPECT_EQ(converter->convert(output, error,
                                 [&](AudioFrameCount, AudioConverter::InputStatus& s) {
                                     s = AudioConverter::InputStatus::haveData;
                                     return &wrongInput;
                                 }),
              AudioConverter::OutputStatus::error);
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->description().find("1 ch, 44100 Hz"), std::string::npos) << error->description();

    const auto signal = audiotest::tone(440.0, 44100, 4410);
    converter->reset();
    const auto first = convertBlocks(*converter, {audiotest::makeBuffer({signal, signal}, 44100)}, 512);
    EXPECT_EQ(converter->convert(output, error, {}), AudioConverter::OutputStatus::endOfStream);
    EXPECT_EQ(output.frameLength(), 0u);
    converter->reset();
    const auto second = convertBlocks(*converter, {audiotest::makeBuffer({signal, signal}, 44100)}, 512);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.size(), 1600u);
}
