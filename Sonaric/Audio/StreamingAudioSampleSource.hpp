#pragma once

#include <cstdint>

namespace sonaric {

/// Mono 32-bit float samples read by position, whether they are held in memory or lie in a
/// file. Sources are immutable: several readers may copy from one at once.
class StreamingAudioSampleSource {
public:
    virtual ~StreamingAudioSampleSource() = default;

    /// The number of samples the source holds.
    virtual std::int64_t sampleCount() const = 0;

    /// Copies min(count, sampleCount - offset) samples starting at `offset` to the start of
    /// `destination`, leaving the rest of it untouched. Nothing is copied when `count` ≤ 0, the
    /// source is empty or `offset` is at or past the end; a negative offset counts as 0.
    virtual void copySamples(float* destination, std::int64_t offset, std::int64_t count) const = 0;

protected:
    /// The copy rule above over `sampleCount` 4-byte samples stored from `samples` on.
    static void copyRange(const void* samples, std::int64_t sampleCount, float* destination, std::int64_t offset,
                          std::int64_t count);
};

}  // namespace sonaric
