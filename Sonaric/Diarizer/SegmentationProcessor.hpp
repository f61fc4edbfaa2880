#pragma once

#include "Platform/CoreML/MLFeatureProvider.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <array>
#include <memory>
#include <span>
#include <vector>

namespace sonaric {

/// Runs the segmentation model on one chunk and decodes its powerset scores (none, {0}, {1},
/// {2}, {0,1}, {0,2}, {1,2}) into per-frame activity (0 or 1) of three local speakers.
class SegmentationProcessor {
public:
    /// batch x frames x 3.
    using Track = std::vector<std::vector<std::vector<float>>>;
    struct Output {
        Track segments;
        std::shared_ptr<coreml::MLFeatureProvider> featureProvider;
    };

    static constexpr int powersetClasses = 7;

    SegmentationProcessor();

    /// "audio" [1, 1, chunkSize] gets the chunk (cut or zero-padded); "segments" [batch, frames, 7]
    /// is decoded for batch 0, the first of tied classes winning. Throws DiarizerError
    /// processingFailed for a missing or malformed output, and the model's errors.
    Output getSegments(std::span<const float> audioChunk, coreml::MLModel& segmentationModel, int chunkSize);

    /// The speakers active in each powerset class (class index -> three flags).
    static const std::array<std::array<float, 3>, powersetClasses>& powersetTable();

private:
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonaric
