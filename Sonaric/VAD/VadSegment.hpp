#pragma once

#include <cstdint>

namespace sonaric {

/// One speech region, in seconds from the start of the audio.
struct VadSegment {
    double startTime = 0;
    double endTime = 0;

    double duration() const { return endTime - startTime; }
    /// startTime × sampleRate truncated toward zero; a product beyond the 64-bit range saturates
    /// and NaN gives 0.
    std::int64_t startSample(double sampleRate) const;
    std::int64_t endSample(double sampleRate) const;
    /// endSample − startSample, each truncated first.
    std::int64_t sampleCount(double sampleRate) const;

    bool operator==(const VadSegment&) const = default;
};

}  // namespace sonaric
