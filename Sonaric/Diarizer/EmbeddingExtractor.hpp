#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <memory>
#include <span>
#include <vector>

namespace sonaric {

/// Runs the speaker embedding model: one 256-value embedding per local speaker of a chunk, from
/// the frames its mask selects. One caller at a time.
class EmbeddingExtractor {
public:
    static constexpr std::int64_t waveformSamples = 160000;
    static constexpr std::size_t embeddingSize = 256;
    /// The model's batch: up to three speakers per prediction.
    static constexpr std::int64_t batchRows = 3;

    explicit EmbeddingExtractor(std::shared_ptr<coreml::MLModel> embeddingModel);
    virtual ~EmbeddingExtractor() = default;

    /// One embedding per mask, in mask order. `audio` is at most 160000 samples (longer audio
    /// is cut to that, since the model sees one 10 s window); every mask is as long as the first.
    /// A mask whose sum is below `minActivityThreshold` gives 256 zeros without running the model;
    /// a model without an "embedding" output gives 256 zeros. Up to three masks share one
    /// prediction (row k of the output belongs to the k-th of them). The model's errors
    /// propagate, and so does DiarizerError processingFailed for an output with too few rows.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio, const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

private:
    std::shared_ptr<coreml::MLModel> wespeakerModel_;
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonaric
