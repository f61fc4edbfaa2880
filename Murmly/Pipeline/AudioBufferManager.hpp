#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace murmly {

// The samples of one recording (16 kHz mono), bounded: never more than maxSamples. Shared
// between the audio thread, which appends, and the GUI thread, which takes the recording; every
// operation takes the lock.
class AudioBufferManager {
public:
    static constexpr double sampleRate = 16000;

    // maxSamples = the whole part of maxDuration x 16000. Throws std::invalid_argument when that
    // is not finite, negative or too large for a 64-bit count.
    explicit AudioBufferManager(double maxDuration);

    std::int64_t maxSamples() const noexcept { return maxSamples_; }

    // Appends as many samples as still fit and drops the rest; returns how many were appended.
    std::size_t append(const std::vector<float>& samples);
    // All samples so far; leaves the buffer empty with its capacity kept.
    std::vector<float> getAndClear();
    void clear();

    std::size_t count() const;
    std::size_t capacity() const;
    bool isFull() const;

private:
    mutable std::mutex lock_;
    std::vector<float> samples_;
    std::int64_t maxSamples_;
};

}  // namespace murmly
