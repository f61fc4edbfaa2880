#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <string>

namespace sonaric {

/// Seconds spent per stage of one diarization run. The two totals are derived when the record is
/// built from the six stage values, and kept as stored when read from JSON.
struct PipelineTimings {
    double modelCompilationSeconds = 0;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerClusteringSeconds = 0;
    double postProcessingSeconds = 0;
    double totalInferenceSeconds = 0;
    double totalProcessingSeconds = 0;

    PipelineTimings() = default;
    PipelineTimings(double modelCompilation, double audioLoading, double segmentation, double embeddingExtraction,
                    double speakerClustering, double postProcessing);

    /// Stage name ("Model Compilation", ... "Post Processing") to its share of the total in
    /// percent; empty when the total is not above 0.
    std::map<std::string, double> stagePercentages() const;
    /// The stage with the most seconds; a tie keeps the earlier stage ("Model Compilation" first).
    std::string bottleneckStage() const;

    bool operator==(const PipelineTimings&) const = default;
};

/// The eight fields as keys in field order; reading requires all eight
/// (nlohmann::json::exception otherwise) and keeps the stored totals.
void to_json(nlohmann::ordered_json& json, const PipelineTimings& timings);
void from_json(const nlohmann::ordered_json& json, PipelineTimings& timings);

}  // namespace sonaric
