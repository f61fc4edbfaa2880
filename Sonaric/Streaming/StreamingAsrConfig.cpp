#include "Sonaric/Streaming/StreamingAsrConfig.hpp"

#include "Sonaric/Streaming/StreamingAsrError.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <optional>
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

namespace {

// The samples `seconds` hold at 16 kHz, truncated toward zero; nothing when the seconds are not
// finite, are negative, or are too many to add to stream positions.
std::optional<std::int64_t> samplesOf(double seconds) {
    constexpr double rate = 16000.0;
    constexpr double limit = 9.0e15;
    const double samples = seconds * rate;
    if (!std::isfinite(samples) || samples < 0 || samples > limit) return std::nullopt;
    return static_cast<std::int64_t>(samples);
}

}  // namespace

std::optional<std::string> StreamingAsrConfig::validationError() const {
    for (const auto& [seconds, name] : {std::pair{chunkSeconds, "chunkSeconds"},
                                        std::pair{leftContextSeconds, "leftContextSeconds"},
                                        std::pair{rightContextSeconds, "rightContextSeconds"}}) {
        if (!samplesOf(seconds)) return std::string(name) + " must be a finite, non-negative number of seconds";
    }
    if (*samplesOf(chunkSeconds) < 1) return "chunkSeconds must hold at least one sample";
    return std::nullopt;
}

void StreamingAsrConfig::validate() const {
    if (auto error = validationError()) throw StreamingAsrError::invalidConfiguration(*error);
}

StreamingAsrConfig::Samples StreamingAsrConfig::validatedSamples() const {
    validate();
    return {*samplesOf(chunkSeconds), *samplesOf(leftContextSeconds), *samplesOf(rightContextSeconds)};
}

}  // namespace sonaric
