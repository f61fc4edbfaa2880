#include "Sonaric/Streaming/StreamingAsrConfig.hpp"

#include "Sonaric/Streaming/StreamingAsrError.hpp"

#include <algorithm>
#include <cmath>
#include <string>

namespace sonaric {

StreamingAsrConfig StreamingAsrConfig::makeDefault() { return {15.0, 2.0, 10.0, 2.0, 10.0, 0.85}; }

StreamingAsrConfig StreamingAsrConfig::streaming() { return {11.0, 1.0, 2.0, 2.0, 10.0, 0.8}; }

StreamingAsrConfig StreamingAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    // std::fmin ignores a NaN operand, so a NaN duration gives a 1 s hypothesis chunk.
    return {chunkDuration, std::fmin(chunkDuration * 0.5, 1.0), 10.0, 2.0, 10.0, confirmationThreshold};
}

StreamingAsrConfig StreamingAsrConfig::withThreshold(double confirmationThreshold, double chunkDuration) {
    return custom(chunkDuration, confirmationThreshold);
}

StreamingAsrConfig::Samples StreamingAsrConfig::validatedSamples() const {
    constexpr double rate = 16000.0;
    // Leaves room for adding the three counts to stream positions.
    constexpr double limit = 9.0e15;
    const auto convert = [&](double seconds, const char* name) {
        const double samples = seconds * rate;
        if (!std::isfinite(samples) || samples < 0 || samples > limit) {
            throw StreamingAsrError::invalidConfiguration(std::string(name) + " must be a finite, non-negative number of seconds");
        }
        return static_cast<std::int64_t>(samples);
    };
    Samples samples{convert(chunkSeconds, "chunkSeconds"), convert(leftContextSeconds, "leftContextSeconds"),
                    convert(rightContextSeconds, "rightContextSeconds")};
    if (samples.chunk < 1) {
        throw StreamingAsrError::invalidConfiguration("chunkSeconds must hold at least one sample");
    }
    return samples;
}

}  // namespace sonaric
