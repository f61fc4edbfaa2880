#pragma once

#include "Sonaric/VAD/VadResult.hpp"
#include "Sonaric/VAD/VadSegmentationConfig.hpp"
#include "Sonaric/VAD/VadStreamResult.hpp"
#include "Sonaric/VAD/VadStreamState.hpp"

#include <cstdint>

namespace sonaric {

/// The hysteresis of streaming detection: speech starts on a chunk at or above the onset
/// threshold and ends once the probability has stayed below the offset threshold for the
/// minimum silence; event positions move outward by the speech padding. A pure computation over
/// one chunk's result.
class SpeechEventDetector {
public:
    /// Places beyond this add nothing to a double's seconds; more are treated as this many.
    static constexpr int maxTimeResolution = 15;

    /// One step: `chunkResult` is the chunk's model result, `chunkLength` the chunk's length as
    /// the caller passed it. Throws std::invalid_argument when `config` fails validate().
    static VadStreamResult step(const VadStreamState& state, const VadResult& chunkResult, std::int64_t chunkLength,
                                const VadSegmentationConfig& config, VadSegmentationConfig::Thresholds thresholds,
                                bool returnSeconds, std::int64_t timeResolution);

    /// round(sampleIndex / 16000 × 10^places) / 10^places, halves away from zero; places are
    /// kept within 0 .. maxTimeResolution.
    static double eventTime(std::int64_t sampleIndex, std::int64_t places);
};

}  // namespace sonaric
