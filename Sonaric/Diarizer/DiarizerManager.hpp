#pragma once

#include "Sonaric/CoreMLSupport/ANEMemoryOptimizer.hpp"
#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Diarizer/AudioValidation.hpp"
#include "Sonaric/Diarizer/DiarizationResult.hpp"
#include "Sonaric/Diarizer/DiarizerConfig.hpp"
#include "Sonaric/Diarizer/DiarizerModels.hpp"
#include "Sonaric/Diarizer/EmbeddingExtractor.hpp"
#include "Sonaric/Diarizer/SegmentationProcessor.hpp"
#include "Sonaric/Diarizer/SpeakerManager.hpp"

#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace sonaric {

/// The online speaker diarizer: 16 kHz audio chunk by chunk (10 s by default) through the
/// segmentation model, the embedding model and the speaker database, which lives as long as the
/// manager so that successive calls keep speaker identities. One caller at a time; `diarize`
/// runs on the calling thread.
class DiarizerManager {
public:
    static constexpr int segmentationChunkSamples = 160000;
    static constexpr double frameSeconds = 0.016875;

    explicit DiarizerManager(const DiarizerConfig& config = DiarizerConfig::defaults());
    virtual ~DiarizerManager() = default;

    const DiarizerConfig& config() const { return config_; }
    const std::optional<DiarizerModels>& models() const { return models_; }
    bool isAvailable() const { return models_.has_value(); }
    SegmentationProcessor& segmentationProcessor() { return segmentationProcessor_; }
    std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() { return embeddingExtractor_; }
    SpeakerManager& speakerManager() { return *speakerManager_; }

    void initialize(const DiarizerModels& models);
    /// Drops the models; the embedding extractor and the speaker database stay.
    void cleanup();

    AudioValidationResult validateAudio(std::span<const float> samples) const;
    bool validateEmbedding(std::span<const float> embedding) const;
    /// Enrols speakers (skip mode, permanent ones preserved).
    void initializeKnownSpeakers(const std::vector<std::shared_ptr<Speaker>>& speakers);

    /// Speaker turns of `samples` (16 kHz), times shifted by `startTime`. Throws DiarizerError
    /// notInitialized without models, processingFailed for a chunk geometry it cannot run (one
    /// the configuration's validate() refuses, or a chunk longer than the models' 160000-sample
    /// window at `sampleRate`), and the models' errors; assignments of earlier chunks stay in
    /// the database.
    DiarizationResult diarize(std::span<const float> samples, int sampleRate = 16000, double startTime = 0);

private:
    struct ChunkOutput {
        std::vector<TimedSpeakerSegment> segments;
        double segmentationSeconds = 0;
        double embeddingSeconds = 0;
        double clusteringSeconds = 0;
    };

    ChunkOutput processChunk(std::span<const float> chunk, double chunkOffset, std::vector<float>& buffer,
                             std::int64_t chunkSize);

    AppLogger logger_;
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    AudioValidation audioValidation_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::unique_ptr<SpeakerManager> speakerManager_;
};

}  // namespace sonaric
