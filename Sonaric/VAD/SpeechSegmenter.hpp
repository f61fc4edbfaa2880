#pragma once

#include "Sonaric/VAD/VadSegment.hpp"
#include "Sonaric/VAD/VadSegmentationConfig.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace sonaric {

/// Turns the speech probabilities of consecutive 4096-sample chunks into speech regions of a
/// whole recording: hysteresis between the onset and offset thresholds, a minimum speech length,
/// a minimum silence that ends a region, over-long regions split at the most suitable silence
/// inside them, then padding. A pure computation.
class SpeechSegmenter {
public:
    static constexpr std::int64_t chunkSamples = 4096;
    static constexpr double sampleRate = 16000.0;

    /// Half-open sample range [start, end).
    struct Region {
        std::int64_t start = 0;
        std::int64_t end = 0;
        bool operator==(const Region&) const = default;
    };

    /// The padded and clamped regions of `probabilities` (one per chunk) over `totalSamples`.
    /// Throws std::invalid_argument when `config` fails validate().
    static std::vector<Region> regions(std::span<const float> probabilities, std::int64_t totalSamples,
                                       const VadSegmentationConfig& config, VadSegmentationConfig::Thresholds thresholds);

    /// The same regions in seconds.
    static std::vector<VadSegment> segments(std::span<const float> probabilities, std::int64_t totalSamples,
                                            const VadSegmentationConfig& config,
                                            VadSegmentationConfig::Thresholds thresholds);

    /// seconds × 16000 truncated toward zero, kept within 0 .. 2^52 so that sums of a few such
    /// lengths never overflow (an infinite duration means "never").
    static std::int64_t samplesOf(double seconds);
};

}  // namespace sonaric
