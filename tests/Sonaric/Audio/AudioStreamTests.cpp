#include "Sonaric/Audio/AudioStream.hpp"

#include "tests/Platform/Audio/AudioTestSignals.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <numeric>

using sonaric::AudioStream;
using sonaric::AudioStreamChunkingStrategy;
using sonaric::AudioStreamError;
using sonaric::AudioStreamStartupStrategy;

namespace {

constexpr double start = 10.0;

std::unique_ptr<AudioStream> makeStream(AudioStreamStartupStrategy startup,
                                        AudioStreamChunkingStrategy chunking = AudioStreamChunkingStrategy::useFixedSkip,
                                        std::optional<double> capacity = std::nullopt) {
    return std::make_unique<AudioStream>(1.0, 0.5, start, chunking, startup, capacity, 16000.0);
}

/// Samples numbered from `first`: the value of sample i is i, so chunks show where they came from.
std::vector<float> numbered(std::size_t count, std::size_t first = 1) {
    std::vector<float> samples(count);
    std::iota(samples.begin(), samples.end(), static_cast<float>(first));
    return samples;
}

struct Recorder {
    std::vector<AudioStream::Chunk> chunks;
    AudioStream::Callback callback() {
        return [this](const std::vector<float>& chunk, double time) { chunks.push_back({chunk, time}); };
    }
};

AudioStreamError::Case creationError(double duration, std::optional<double> skip, std::optional<double> capacity) {
    try {
        AudioStream(duration, skip, 0.0, AudioStreamChunkingStrategy::useFixedSkip,
                    AudioStreamStartupStrategy::waitForFullChunk, capacity, 16000.0);
    } catch (const AudioStreamError& error) {
        return error.errorCase();
    }
    ADD_FAILURE() << "created";
    return AudioStreamError::Case::bufferTooSmall;
}

}  // namespace

TEST(AudioStreamTest, SizesAndCreationErrors) {
    const auto stream = makeStream(AudioStreamStartupStrategy::waitForFullChunk);
    EXPECT_EQ(stream->chunkSize(), 16000);
    EXPECT_EQ(stream->skipSize(), 8000);
    EXPECT_EQ(stream->bufferCapacity(), 24000);
    EXPECT_EQ(stream->overlapSize(), 8000);
    EXPECT_DOUBLE_EQ(stream->overlapDuration(), 0.5);
    EXPECT_EQ(AudioStream(0.5).skipSize(), 8000);  // the skip defaults to the duration

    EXPECT_EQ(creationError(0.00003, std::nullopt, std::nullopt), AudioStreamError::Case::invalidChunkDuration);
    EXPECT_EQ(creationError(1.0, 1.5, std::nullopt), AudioStreamError::Case::invalidChunkSkip);
    EXPECT_EQ(creationError(1.0, 0.00001, std::nullopt), AudioStreamError::Case::invalidChunkSkip);
    EXPECT_EQ(creationError(1.0, 0.5, 0.9), AudioStreamError::Case::bufferTooSmall);
    EXPECT_EQ(AudioStreamError(AudioStreamError::Case::bufferTooSmall),
              AudioStreamError(AudioStreamError::Case::bufferTooSmall));
}

// The three start-up strategies, with fixed steps and a bound callback.
TEST(AudioStreamTest, StartupStrategiesDeliverTheirFirstChunks) {
    {  // wait for a full chunk
        auto stream = makeStream(AudioStreamStartupStrategy::waitForFullChunk);
        Recorder recorder;
        stream->bind(recorder.callback());
        stream->write(numbered(15999));
        EXPECT_TRUE(recorder.chunks.empty());
        stream->write(numbered(1, 16000));
        ASSERT_EQ(recorder.chunks.size(), 1u);
        EXPECT_EQ(recorder.chunks[0].time, start);
        EXPECT_EQ(recorder.chunks[0].samples, numbered(16000));
        stream->write(numbered(8000, 16001));
        ASSERT_EQ(recorder.chunks.size(), 2u);
        EXPECT_DOUBLE_EQ(recorder.chunks[1].time, start + 0.5);
        EXPECT_EQ(recorder.chunks[1].samples.front(), 8001.0f);
    }
    {  // start silent
        auto stream = makeStream(AudioStreamStartupStrategy::startSilent);
        Recorder recorder;
        stream->bind(recorder.callback());
        stream->write(numbered(8000));
        ASSERT_EQ(recorder.chunks.size(), 1u);
        EXPECT_DOUBLE_EQ(recorder.chunks[0].time, start - 0.5);
        const auto& chunk = recorder.chunks[0].samples;
        ASSERT_EQ(chunk.size(), 16000u);
        EXPECT_TRUE(std::all_of(chunk.begin(), chunk.begin() + 8000, [](float s) { return s == 0.0f; }));
        EXPECT_EQ(chunk[8000], 1.0f);
    }
    {  // ramp up
        auto stream = makeStream(AudioStreamStartupStrategy::rampUpChunkSize);
        Recorder recorder;
        stream->bind(recorder.callback());
        stream->write(numbered(24000));
        ASSERT_EQ(recorder.chunks.size(), 3u);
        EXPECT_EQ(recorder.chunks[0].samples.size(), 8000u);
        EXPECT_EQ(recorder.chunks[1].samples.size(), 16000u);
        EXPECT_EQ(recorder.chunks[0].time, start);
        EXPECT_EQ(recorder.chunks[1].time, start);
        EXPECT_DOUBLE_EQ(recorder.chunks[2].time, start + 0.5);
        EXPECT_EQ(recorder.chunks[2].samples.front(), 8001.0f);
    }
}

// Stamped blocks are placed on the stream's timeline: a gap becomes silence, an overlap
// overwrites the latest samples. An empty block changes nothing.
TEST(AudioStreamTest, AlignsStampedBlocksOnTheTimeline) {
    auto gap = makeStream(AudioStreamStartupStrategy::waitForFullChunk);
    gap->write(numbered(1000));
    gap->write(numbered(14900, 1001), start + (1000 + 100 + 14900) / 16000.0);
    auto chunk = gap->readChunkIfAvailable();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->samples[999], 1000.0f);
    EXPECT_TRUE(std::all_of(chunk->samples.begin() + 1000, chunk->samples.begin() + 1100, [](float s) { return s == 0; }));
    EXPECT_EQ(chunk->samples[1100], 1001.0f);

    auto overlap = makeStream(AudioStreamStartupStrategy::waitForFullChunk);
    overlap->write(numbered(16000));
    overlap->write(std::vector<float>(100, -5.0f), start + 16000 / 16000.0);  // ends where the first block ended
    chunk = overlap->readChunkIfAvailable();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->samples[15899], 15900.0f);
    EXPECT_EQ(chunk->samples[15900], -5.0f);
    EXPECT_EQ(chunk->samples[15999], -5.0f);

    Recorder recorder;
    auto empty = makeStream(AudioStreamStartupStrategy::startSilent);
    empty->bind(recorder.callback());
    empty->write(std::vector<float>{}, start + 5.0);
    EXPECT_TRUE(recorder.chunks.empty());
    EXPECT_FALSE(empty->hasNewChunk());
}

// Without a consumer, chunks accumulate; a full buffer drops its oldest samples and moves
// its start time. The most-recent strategy hands out the latest window.
TEST(AudioStreamTest, KeepsTheLatestSamplesWhenNobodyReads) {
    auto fixed = makeStream(AudioStreamStartupStrategy::waitForFullChunk);
    fixed->write(numbered(30000));
    auto chunk = fixed->readChunkIfAvailable();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_DOUBLE_EQ(chunk->time, start + 6000 / 16000.0);
    EXPECT_EQ(chunk->samples.front(), 6001.0f);

    auto recent = makeStream(AudioStreamStartupStrategy::waitForFullChunk, AudioStreamChunkingStrategy::useMostRecent);
    recent->write(numbered(20000));
    chunk = recent->readChunkIfAvailable();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->samples.front(), 4001.0f);
    EXPECT_EQ(chunk->samples.back(), 20000.0f);
    EXPECT_DOUBLE_EQ(chunk->time, start + 4000 / 16000.0);
    EXPECT_FALSE(recent->readChunkIfAvailable().has_value());
    recent->write(numbered(8000, 20001));
    chunk = recent->readChunkIfAvailable();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->samples.front(), 12001.0f);  // the overlap with the previous chunk kept
}

// A throwing callback stops the delivery of that write; the remaining chunks come with the
// next read. Other collection types and the asynchronous consumer get the same chunks.
TEST(AudioStreamTest, CallbackFormsAndErrors) {
    auto stream = makeStream(AudioStreamStartupStrategy::waitForFullChunk);
    int calls = 0;
    stream->bind([&](const std::vector<float>&, double) {
        ++calls;
        throw std::runtime_error("consumer failed");
    });
    EXPECT_THROW(stream->write(numbered(24000)), std::runtime_error);
    EXPECT_EQ(calls, 1);
    stream->unbind();
    auto next = stream->readChunkIfAvailable();
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->samples.front(), 8001.0f);

    auto generic = makeStream(AudioStreamStartupStrategy::waitForFullChunk);
    std::deque<float> received;
    generic->bind<std::deque<float>>([&](const std::deque<float>& chunk, double) { received = chunk; });
    generic->write(std::deque<float>(16000, 0.5f));
    EXPECT_EQ(received.size(), 16000u);

    auto asynchronous = makeStream(AudioStreamStartupStrategy::waitForFullChunk);
    std::promise<double> delivered;
    asynchronous->bindAsync([&](const std::vector<float>& chunk, double time) {
        delivered.set_value(time + static_cast<double>(chunk.size()));
    });
    asynchronous->write(numbered(16000));
    EXPECT_EQ(delivered.get_future().get(), start + 16000.0);

    auto reader = makeStream(AudioStreamStartupStrategy::waitForFullChunk);
    reader->write(numbered(16000));
    const auto sum = reader->withChunkIfAvailable<std::deque<float>>(
        [](const std::deque<float>& chunk, double) { return std::accumulate(chunk.begin(), chunk.end(), 0.0); });
    EXPECT_EQ(sum, 16000.0 * 16001.0 / 2.0);
    EXPECT_FALSE(reader->withChunkIfAvailable<std::vector<float>>([](const std::vector<float>&, double) { return 1; }));
}

// PCM buffers at another rate are converted to the stream's rate before they are written.
TEST(AudioStreamTest, ConvertsBuffersToTheStreamRate) {
    auto stream = makeStream(AudioStreamStartupStrategy::waitForFullChunk);
    const auto left = audiotest::tone(500.0, 48000, 48000);
    stream->write(audiotest::makeBuffer({left, left}, 48000));
    const auto chunk = stream->readChunkIfAvailable();
    ASSERT_TRUE(chunk.has_value());
    EXPECT_NEAR(audiotest::dominantFrequency(chunk->samples, 16000), 500.0, 10.0);
}
