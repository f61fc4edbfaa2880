#pragma once

#include "Platform/Compute/ThreadPool.hpp"
#include "Platform/CoreML/MLModel.hpp"
#include "Sonaric/Audio/StreamingAudioSampleSource.hpp"
#include "Sonaric/CoreMLSupport/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/OfflineDiarizer/EmbeddingModelInstances.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerConfig.hpp"
#include "Sonaric/OfflineDiarizer/PLDATransform.hpp"
#include "Sonaric/OfflineDiarizer/SegmentationChunk.hpp"
#include "Sonaric/OfflineDiarizer/SegmentationOutput.hpp"
#include "Sonaric/OfflineDiarizer/TimedEmbedding.hpp"
#include "Sonaric/Support/AsyncStream.hpp"

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace sonaric {

/// One speaker embedding per window and active local speaker: the window's filter-bank features
/// (FBANK model, batches of windows), a per-speaker frame mask without overlapped frames (or the
/// whole activity when that leaves too little), the embedding model, and the PLDA projection.
class OfflineEmbeddingExtractor {
public:
    /// Throws `OfflineDiarizationError::modelNotLoaded` naming the missing feature when a model
    /// lacks "audio"/"fbank_features" (FBANK) or "fbank_features"/"weights"/"embedding".
    /// Further instances of the embedding model are borrowed from `instances` (those kept with
    /// the loaded models) and given back when the extractor ends; without it they are loaded for
    /// this extractor alone.
    OfflineEmbeddingExtractor(std::shared_ptr<coreml::MLModel> fbankModel, std::shared_ptr<coreml::MLModel> embeddingModel,
                              PLDATransform pldaTransform, OfflineDiarizerConfig config,
                              std::shared_ptr<EmbeddingModelInstances> instances = nullptr);
    ~OfflineEmbeddingExtractor();
    OfflineEmbeddingExtractor(const OfflineEmbeddingExtractor&) = delete;
    OfflineEmbeddingExtractor& operator=(const OfflineEmbeddingExtractor&) = delete;

    /// Consumes the chunks as they arrive; the stream's error is thrown unchanged.
    std::vector<TimedEmbedding> extractEmbeddings(const StreamingAudioSampleSource& audioSource,
                                                  const AsyncStream<SegmentationChunk>& segmentationStream,
                                                  std::stop_token stop = {});
    /// The same over a complete segmentation of samples held in memory.
    std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio, const SegmentationOutput& segmentation);

    /// Maps frame weights from one frame count to another by linear interpolation.
    static std::vector<float> resampleWeights(const std::vector<float>& source, size_t targetCount);

    int64_t weightFrameCount() const { return weightFrameCount_; }

private:
    struct PendingWindow;
    struct PendingEmbedding;
    /// The counters and stage times of one extraction, for its summary lines.
    struct RunStatistics {
        int64_t windows = 0, maskEvaluations = 0, validMasks = 0, fallbackMasks = 0, emptyMasks = 0;
        int64_t fbankBatches = 0, pldaBatches = 0, pldaProjected = 0;
        double activeWeights = 0;
        double fbankMs = 0, maskMs = 0, resampleMs = 0, embeddingMs = 0, pldaMs = 0;
    };
    void logSummary(size_t results) const;

    std::vector<std::shared_ptr<coreml::MLMultiArray>> runFbankBatch(
        const std::vector<std::shared_ptr<coreml::MLMultiArray>>& inputs);
    std::vector<float> runEmbedding(coreml::MLModel& model, const std::shared_ptr<coreml::MLMultiArray>& features,
                                    const std::vector<float>& weights);
    /// The embedding model's output values for one features array and one weights array.
    std::vector<float> predictEmbeddings(coreml::MLModel& model, const std::shared_ptr<coreml::MLMultiArray>& features,
                                         const std::shared_ptr<coreml::MLMultiArray>& weights);
    /// One prediction for several (features, weights) rows when the model takes a batch; one
    /// embedding per row, in order.
    std::vector<std::vector<float>> runEmbeddingBatch(coreml::MLModel& model,
                                                      const std::vector<std::shared_ptr<coreml::MLMultiArray>>& features,
                                                      const std::vector<const std::vector<float>*>& weights);
    /// Borrows further instances of the embedding model, up to `wanted` in all (at most one per
    /// hardware thread), and sizes the pool that runs them to the instances there are.
    void prepareEmbeddingWorkers(size_t wanted);
    void warmUp();
    void processWindowBatch(std::vector<PendingWindow>& windows, std::vector<PendingEmbedding>& pending,
                            std::vector<TimedEmbedding>& results);
    void flushPlda(std::vector<PendingEmbedding>& pending, std::vector<TimedEmbedding>& results);

    std::shared_ptr<coreml::MLModel> fbankModel_;
    std::shared_ptr<coreml::MLModel> embeddingModel_;
    /// The embedding model first, then copies borrowed from `instanceStore_`: a model runs one
    /// prediction at a time, so each worker of `embeddingPool_` predicts with its own instance.
    std::vector<std::shared_ptr<coreml::MLModel>> embeddingInstances_;
    std::shared_ptr<EmbeddingModelInstances> instanceStore_;
    std::unique_ptr<compute::ThreadPool> embeddingPool_;
    bool embeddingReloadFailed_ = false;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::vector<int64_t> fbankInputShape_;
    std::vector<int64_t> weightInputShape_;
    int64_t audioSampleCount_ = 0;
    int64_t weightFrameCount_ = 0;
    int64_t modelBatchLimit_ = 1;
    RunStatistics statistics_;
    /// Rows per embedding prediction: 1 unless both of the model's inputs take a range of batch
    /// sizes, then at most `modelBatchLimit_`.
    int64_t embeddingBatchLimit_ = 1;
};

}  // namespace sonaric
