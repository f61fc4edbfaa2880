#pragma once

#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Audio/StreamingAudioSampleSource.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerConfig.hpp"
#include "Sonaric/OfflineDiarizer/SegmentationChunk.hpp"
#include "Sonaric/OfflineDiarizer/SegmentationOutput.hpp"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace sonaric {

/// Runs the segmentation model over a whole recording in overlapping windows, 32 windows to a
/// prediction, and decodes each frame's powerset classes into the activity of three local
/// speakers. One processor serves one run.
class OfflineSegmentationProcessor {
public:
    static constexpr int64_t localSpeakers = 3;
    static constexpr int64_t batchLimit = 32;
    /// Powerset class to the local speakers active in it.
    static const std::vector<std::vector<int>>& powerset();

    /// Called once per decoded chunk, in order; returning true stops the calls (the run goes on).
    using ChunkHandler = std::function<bool(const SegmentationChunk&)>;

    OfflineSegmentationProcessor();

    /// Throws `noSpeechDetected` for an empty source and `processingFailed` for a model output
    /// it cannot read; model errors are passed on.
    SegmentationOutput process(const StreamingAudioSampleSource& audioSource, coreml::MLModel& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = {},
                               std::stop_token stop = {});

    /// One frame's scores to its log-probabilities (log-softmax) and speaker weights.
    static void decodeFrame(const float* scores, int64_t classes, std::vector<float>& logProbs,
                            std::vector<float>& speakerWeights);

private:
    void warmUp(coreml::MLModel& model, int64_t chunkSize);

    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace sonaric
