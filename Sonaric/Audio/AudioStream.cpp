#include "Sonaric/Audio/AudioStream.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>

namespace sonaric {

namespace {

/// Seconds to whole samples, rounding half away from zero; out-of-range values become 0 so
/// that the creation checks reject them.
std::int64_t samplesFor(double seconds, double sampleRate) {
    const double samples = std::round(seconds * sampleRate);
    if (!std::isfinite(samples) || std::abs(samples) > static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return 0;
    }
    return static_cast<std::int64_t>(samples);
}

}  // namespace

AudioStream::AudioStream(double chunkDuration, std::optional<double> chunkSkip, double streamStartTime,
                         AudioStreamChunkingStrategy chunkingStrategy, AudioStreamStartupStrategy startupStrategy,
                         std::optional<double> bufferCapacity, double sampleRate)
    : sampleRate_(sampleRate), chunkDuration_(chunkDuration), chunkSkip_(chunkSkip.value_or(chunkDuration)),
      chunkSize_(samplesFor(chunkDuration, sampleRate)), skipSize_(samplesFor(chunkSkip_, sampleRate)),
      chunkingStrategy_(chunkingStrategy), converter_(audio::AudioFormat::makeStandard(sampleRate, 1), false) {
    if (!(std::isfinite(sampleRate) && sampleRate > 0.0) || chunkSize_ < 1) {
        throw AudioStreamError(AudioStreamError::Case::invalidChunkDuration);
    }
    if (skipSize_ < 1 || skipSize_ > chunkSize_) {
        throw AudioStreamError(AudioStreamError::Case::invalidChunkSkip);
    }
    const std::int64_t capacity = samplesFor(bufferCapacity.value_or(chunkSkip_ + chunkDuration), sampleRate);
    if (capacity < chunkSize_) {
        throw AudioStreamError(AudioStreamError::Case::bufferTooSmall);
    }
    buffer_.assign(static_cast<std::size_t>(capacity), 0.0f);

    switch (startupStrategy) {
    case AudioStreamStartupStrategy::startSilent:
        writeIndex_ = chunkSize_ - skipSize_;
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime - (chunkDuration - chunkSkip_);
        break;
    case AudioStreamStartupStrategy::rampUpChunkSize:
        writeIndex_ = 0;
        temporaryChunkSize_ = skipSize_;
        bufferStartTime_ = streamStartTime;
        break;
    case AudioStreamStartupStrategy::waitForFullChunk:
        writeIndex_ = 0;
        temporaryChunkSize_ = chunkSize_;
        bufferStartTime_ = streamStartTime;
        break;
    }
}

bool AudioStream::hasNewChunk() const {
    std::shared_lock guard(lock_);
    return writeIndex_ >= temporaryChunkSize_;
}

void AudioStream::bind(Callback callback) { bindShared(std::make_shared<const Callback>(std::move(callback))); }

void AudioStream::bindAsync(Callback callback) {
    bindShared(std::make_shared<const Callback>(
        [consumer = std::make_shared<const Callback>(std::move(callback))](const std::vector<float>& chunk,
                                                                            double time) {
            std::thread([consumer, chunk, time] {
                try {
                    (*consumer)(chunk, time);
                } catch (...) {
                    // The writer has moved on; the consumer's errors stay with it.
                }
            }).detach();
        }));
}

void AudioStream::unbind() { bindShared(nullptr); }

void AudioStream::bindShared(std::shared_ptr<const Callback> callback) {
    std::shared_ptr<const Callback> previous;
    {
        std::unique_lock guard(lock_);
        previous = std::exchange(callback_, std::move(callback));
    }
    // The previous consumer is released outside the lock, in case its captures call back in.
}

std::shared_ptr<const AudioStream::Callback> AudioStream::currentCallback() const {
    std::shared_lock guard(lock_);
    return callback_;
}

void AudioStream::write(const audio::AudioPCMBuffer& buffer, std::optional<double> time) {
    const std::vector<float> samples = converter_.resampleBuffer(buffer);
    write(std::span<const float>(samples), time);
}

void AudioStream::write(std::span<const float> samples, std::optional<double> time) {
    const auto count = static_cast<std::int64_t>(samples.size());
    if (count == 0) {
        return;
    }
    {
        std::unique_lock guard(lock_);
        if (time && std::isfinite(*time)) {
            const std::int64_t expectedEnd = std::llround(bufferStartTime_ * sampleRate_) + writeIndex_ + count;
            const std::int64_t targetEnd = std::llround(sampleRate_ * *time);
            const std::int64_t gap = targetEnd - expectedEnd;
            if (gap >= 1) {
                insertSilence(gap, count);
            } else if (gap < 0) {
                writeIndex_ += gap;  // the block overwrites the latest samples
                if (writeIndex_ < 0) {
                    bufferStartTime_ += static_cast<double>(writeIndex_) / sampleRate_;
                    writeIndex_ = 0;
                }
            }
        }
        append(samples.data(), count);
    }
    deliver();
}

void AudioStream::deliver() {
    auto callback = currentCallback();
    if (!callback) {
        return;
    }
    while (hasNewChunk()) {
        auto chunk = takeChunk();
        if (!chunk) {
            break;
        }
        (*callback)(chunk->samples, chunk->time);
        callback = currentCallback();
        if (!callback) {
            break;
        }
    }
}

std::optional<AudioStream::Chunk> AudioStream::readChunkIfAvailable() {
    if (!hasNewChunk()) {
        return std::nullopt;
    }
    return takeChunk();
}

std::optional<AudioStream::Chunk> AudioStream::takeChunk() {
    std::unique_lock guard(lock_);
    // Checked again here: another consumer may have taken the chunk in between.
    const std::int64_t size = temporaryChunkSize_;
    if (writeIndex_ < size) {
        return std::nullopt;
    }
    Chunk chunk;
    const std::int64_t start = chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? writeIndex_ - size : 0;
    chunk.samples.assign(buffer_.begin() + start, buffer_.begin() + start + size);
    chunk.time = bufferStartTime_ + static_cast<double>(start) / sampleRate_;
    if (size == chunkSize_) {
        // Keep what overlaps the next chunk.
        dropFront(chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent
                      ? writeIndex_ - (chunkSize_ - skipSize_)
                      : skipSize_);
    } else {
        temporaryChunkSize_ = std::min(chunkSize_, size + skipSize_);
    }
    return chunk;
}

void AudioStream::dropFront(std::int64_t count) {
    if (count < writeIndex_) {
        std::memmove(buffer_.data(), buffer_.data() + count, static_cast<std::size_t>(writeIndex_ - count) * sizeof(float));
    }
    writeIndex_ -= count;
    bufferStartTime_ += static_cast<double>(count) / sampleRate_;
}

std::int64_t AudioStream::makeRoom(std::int64_t count, std::int64_t capacity, std::int64_t limit) {
    std::int64_t end = writeIndex_ + count;
    if (end > capacity) {
        dropFront(end - limit);
        end = limit;
    }
    if (end < 1) {
        writeIndex_ = end;
        return 0;
    }
    if (writeIndex_ >= 0) {
        return count;
    }
    const std::int64_t granted = count + writeIndex_;  // the first -writeIndex_ samples are skipped
    writeIndex_ = 0;
    return granted;
}

std::int64_t AudioStream::appendLimit() const {
    return chunkingStrategy_ == AudioStreamChunkingStrategy::useMostRecent ? temporaryChunkSize_ : bufferCapacity();
}

void AudioStream::append(const float* samples, std::int64_t count) {
    const std::int64_t granted = makeRoom(count, bufferCapacity(), appendLimit());
    if (granted > 0) {
        std::copy(samples + (count - granted), samples + count, buffer_.begin() + writeIndex_);
        writeIndex_ += granted;
    }
}

void AudioStream::insertSilence(std::int64_t count, std::int64_t blockSize) {
    const std::int64_t granted = makeRoom(count, bufferCapacity() - blockSize, appendLimit() - blockSize);
    if (granted > 0) {
        std::fill_n(buffer_.begin() + writeIndex_, granted, 0.0f);
        writeIndex_ += granted;
    }
}

}  // namespace sonaric
