#pragma once

#include "Platform/Audio/AudioPCMBuffer.hpp"
#include "Sonaric/Audio/AudioConverter.hpp"
#include "Sonaric/Audio/AudioStreamChunkingStrategy.hpp"
#include "Sonaric/Audio/AudioStreamError.hpp"
#include "Sonaric/Audio/AudioStreamStartupStrategy.hpp"

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ranges>
#include <shared_mutex>
#include <span>
#include <thread>
#include <type_traits>
#include <vector>

namespace sonaric {

/// Cuts incoming audio into fixed-length, possibly overlapping chunks stamped with the
/// stream time of their first sample. Blocks of any size are written, optionally stamped
/// with the stream time at which they end; stamped blocks are aligned on the stream's
/// timeline (silence fills gaps, overlaps overwrite). Chunks go to a bound callback on the
/// writing thread, or are taken with `readChunkIfAvailable()`.
///
/// Thread-safe: state changes are exclusive, reads shared. Callbacks run outside the lock,
/// so a callback may call into the stream. Chunks are meant for one consumer at a time.
class AudioStream {
public:
    /// A chunk and the stream time of its first sample, in seconds.
    struct Chunk {
        std::vector<float> samples;
        double time;
    };
    /// A consumer of chunks; may throw, which ends the delivery of the current write.
    using Callback = std::function<void(const std::vector<float>& chunk, double time)>;

    /// Throws `AudioStreamError` for a chunk shorter than one sample (`invalidChunkDuration`),
    /// a step below one sample or above the chunk (`invalidChunkSkip`), or a buffer shorter than
    /// a chunk (`bufferTooSmall`), in that order. `chunkSkip` defaults to the chunk duration,
    /// `bufferCapacity` (seconds) to chunk skip + chunk duration.
    explicit AudioStream(double chunkDuration, std::optional<double> chunkSkip = std::nullopt,
                         double streamStartTime = 0.0,
                         AudioStreamChunkingStrategy chunkingStrategy = AudioStreamChunkingStrategy::useFixedSkip,
                         AudioStreamStartupStrategy startupStrategy = AudioStreamStartupStrategy::waitForFullChunk,
                         std::optional<double> bufferCapacity = std::nullopt, double sampleRate = 16000.0);

    AudioStream(const AudioStream&) = delete;
    AudioStream& operator=(const AudioStream&) = delete;

    double sampleRate() const { return sampleRate_; }
    double chunkDuration() const { return chunkDuration_; }
    double chunkSkip() const { return chunkSkip_; }
    std::int64_t chunkSize() const { return chunkSize_; }
    std::int64_t skipSize() const { return skipSize_; }
    std::int64_t bufferCapacity() const { return static_cast<std::int64_t>(buffer_.size()); }
    AudioStreamChunkingStrategy chunkingStrategy() const { return chunkingStrategy_; }
    double overlapDuration() const { return chunkDuration_ - chunkSkip_; }
    std::int64_t overlapSize() const { return chunkSize_ - skipSize_; }

    bool hasNewChunk() const;

    /// Replaces the bound consumer.
    void bind(Callback callback);
    /// Binds a consumer that takes each chunk as a `Collection` of floats.
    template <typename Collection>
    void bind(std::function<void(const Collection& chunk, double time)> callback) {
        bindShared(std::make_shared<const Callback>(
            [consumer = std::move(callback)](const std::vector<float>& chunk, double time) {
                consumer(Collection(chunk.begin(), chunk.end()), time);
            }));
    }
    /// Binds a consumer that runs for each chunk on a thread of its own; writing does not wait
    /// for it and its errors stay on that thread.
    void bindAsync(Callback callback);
    /// The same, taking each chunk as a `Collection` of floats.
    template <typename Collection>
    void bindAsync(std::function<void(const Collection& chunk, double time)> callback) {
        bindAsync(Callback([consumer = std::move(callback)](const std::vector<float>& chunk, double time) {
            consumer(Collection(chunk.begin(), chunk.end()), time);
        }));
    }
    void unbind();

    /// Writes a block of samples at the stream's rate; `time` is the stream time just after its
    /// last sample. Rethrows what a synchronous callback throws.
    void write(std::span<const float> samples, std::optional<double> time = std::nullopt);
    /// Any other collection of floats is copied first.
    template <std::ranges::input_range Collection>
        requires std::convertible_to<std::ranges::range_value_t<Collection>, float> &&
                 (!std::convertible_to<const Collection&, std::span<const float>>)
    void write(const Collection& samples, std::optional<double> time = std::nullopt) {
        std::vector<float> copy(std::ranges::begin(samples), std::ranges::end(samples));
        write(std::span<const float>(copy), time);
    }
    /// Converts the buffer to the stream's rate, mono, first; conversion errors
    /// (`AudioConverterError`) are thrown before anything is written.
    void write(const audio::AudioPCMBuffer& buffer, std::optional<double> time = std::nullopt);

    /// The next chunk, or nothing when none is due.
    std::optional<Chunk> readChunkIfAvailable();

    /// When a chunk is due, takes it and returns what `body(chunk as Collection, time)` returns.
    template <typename Collection, typename Body>
    auto withChunkIfAvailable(Body&& body) -> std::optional<std::invoke_result_t<Body, Collection, double>> {
        auto chunk = readChunkIfAvailable();
        if (!chunk) {
            return std::nullopt;
        }
        return std::forward<Body>(body)(Collection(chunk->samples.begin(), chunk->samples.end()), chunk->time);
    }

private:
    void bindShared(std::shared_ptr<const Callback> callback);
    std::shared_ptr<const Callback> currentCallback() const;
    std::optional<Chunk> takeChunk();
    void deliver();

    // Called with the lock held exclusively.
    void dropFront(std::int64_t count);
    std::int64_t makeRoom(std::int64_t count, std::int64_t capacity, std::int64_t limit);
    void append(const float* samples, std::int64_t count);
    void insertSilence(std::int64_t count, std::int64_t blockSize);
    std::int64_t appendLimit() const;

    const double sampleRate_;
    const double chunkDuration_;
    const double chunkSkip_;
    const std::int64_t chunkSize_;
    const std::int64_t skipSize_;
    const AudioStreamChunkingStrategy chunkingStrategy_;

    mutable std::shared_mutex lock_;
    std::int64_t writeIndex_ = 0;  // negative: that many incoming samples are still to be skipped
    std::shared_ptr<const Callback> callback_;
    std::int64_t temporaryChunkSize_ = 0;
    double bufferStartTime_ = 0.0;
    std::vector<float> buffer_;  // allocated once at full capacity
    AudioConverter converter_;
};

}  // namespace sonaric
