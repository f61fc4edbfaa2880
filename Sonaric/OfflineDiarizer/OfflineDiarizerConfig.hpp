#pragma once

#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace sonaric {

/// The settings of offline diarization, one nested record per stage. `validate()` reports the
/// first broken rule; the flat accessors read and write the nested fields under short names.
struct OfflineDiarizerConfig {
    struct Segmentation {
        double windowDurationSeconds = 10.0;
        int64_t sampleRate = 16000;
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        double stepRatio = 0.2;
        float speechOnsetThreshold = 0.5f;
        float speechOffsetThreshold = 0.5f;
        static Segmentation community() { return {}; }
    };
    struct Embedding {
        int64_t batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        static Embedding community() { return {}; }
    };
    struct Clustering {
        /// A cosine similarity; the agglomerative stage turns it into a distance.
        double threshold = 0.6;
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        std::optional<int64_t> minSpeakers;
        std::optional<int64_t> maxSpeakers;
        std::optional<int64_t> numSpeakers;
        static Clustering community() { return {}; }
    };
    struct VBx {
        int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001;
        static VBx community() { return {}; }
    };
    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        static PostProcessing community() { return {}; }
    };
    struct Export {
        std::optional<std::string> embeddingsPath;
        static Export none() { return {}; }
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    Export export_;

    /// The community presets with no export; passes `validate()`.
    static OfflineDiarizerConfig defaultConfig() { return {}; }

    /// The flat form: every argument goes to the nested field of the same short name; the
    /// speaker counts stay absent.
    static OfflineDiarizerConfig flat(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                                      int64_t sampleRate, double segmentationStepRatio, int64_t embeddingBatchSize,
                                      bool embeddingExcludeOverlap, double minSegmentDuration, double minGapDuration,
                                      float speechOnsetThreshold, float speechOffsetThreshold,
                                      double segmentationMinDurationOn, double segmentationMinDurationOff,
                                      int64_t maxVBxIterations, double convergenceTolerance,
                                      std::optional<std::string> embeddingExportPath);

    double& clusteringThreshold() { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    int64_t& sampleRate() { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    int64_t& embeddingBatchSize() { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool& shouldExcludeOverlaps() { return embedding.excludeOverlap; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    int64_t& maxVBxIterations() { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    std::optional<std::string>& embeddingExportPath() { return export_.embeddingsPath; }

    /// The longest window the models take: the segmentation and filter-bank models read 10 s
    /// at 16 kHz per window.
    static constexpr int64_t maximumWindowSamples = 160000;

    /// windowDurationSeconds x sampleRate, truncated. Throws `invalidConfiguration` when the
    /// product is not finite or does not fit 64 bits.
    int64_t samplesPerWindow() const;
    /// stepRatio x samplesPerWindow, truncated, at least 1.
    int64_t samplesPerStep() const;

    /// The first broken rule as the error validate() throws (`invalidConfiguration`, or
    /// `invalidBatchSize` for the embedding batch), or nothing when every rule holds.
    std::optional<OfflineDiarizationError> validationError() const;
    /// Throws validationError() when there is one; never changes the record.
    void validate() const;

    OfflineDiarizerConfig withSpeakers(std::optional<int64_t> min, std::optional<int64_t> max) const;
    OfflineDiarizerConfig withSpeakers(int64_t exactly) const;
};

}  // namespace sonaric
