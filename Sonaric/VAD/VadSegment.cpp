#include "Sonaric/VAD/VadSegment.hpp"

#include <cmath>
#include <limits>

namespace sonaric {

namespace {

std::int64_t truncatedSamples(double seconds, double rate) {
    const double product = std::trunc(seconds * rate);
    if (std::isnan(product)) return 0;
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr double limit = 9223372036854775808.0;
    if (product >= limit) return std::numeric_limits<std::int64_t>::max();
    if (product < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(product);
}

}  // namespace

std::int64_t VadSegment::startSample(double sampleRate) const { return truncatedSamples(startTime, sampleRate); }

std::int64_t VadSegment::endSample(double sampleRate) const { return truncatedSamples(endTime, sampleRate); }

std::int64_t VadSegment::sampleCount(double sampleRate) const {
    const std::int64_t end = endSample(sampleRate);
    const std::int64_t start = startSample(sampleRate);
    std::int64_t count = 0;
    if (__builtin_sub_overflow(end, start, &count)) {
        return end > start ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return count;
}

}  // namespace sonaric
