#include "Sonaric/OfflineDiarizer/OfflineClusteringStage.hpp"

#include "Sonaric/OfflineDiarizer/AHCClustering.hpp"
#include "Sonaric/OfflineDiarizer/ClusterCentroids.hpp"
#include "Sonaric/OfflineDiarizer/EmbeddingExport.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizationError.hpp"
#include "Sonaric/OfflineDiarizer/OfflineReconstruction.hpp"
#include "Sonaric/OfflineDiarizer/SpeakerCountConstraints.hpp"
#include "Sonaric/OfflineDiarizer/VBxClustering.hpp"
#include "Sonaric/Support/StringUtils.hpp"

#include <chrono>

namespace sonaric {

OfflineClusteringStage::OfflineClusteringStage(OfflineDiarizerConfig config, std::vector<double> psi)
    : config_(std::move(config)), psi_(std::move(psi)), logger_("OfflineDiarizer") {}

OfflineClusteringStage::Result OfflineClusteringStage::run(const SegmentationOutput& segmentation,
                                                           const std::vector<TimedEmbedding>& embeddings) const {
    if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();
    using Clock = std::chrono::steady_clock;

    std::vector<std::vector<double>> vectors, rhos;
    vectors.reserve(embeddings.size());
    rhos.reserve(embeddings.size());
    for (const auto& embedding : embeddings) {
        vectors.emplace_back(embedding.embedding256.begin(), embedding.embedding256.end());
        rhos.push_back(embedding.rho128);
    }
    const auto clusteringStart = Clock::now();
    const auto valid = ClusterCentroids::finiteEmbeddingIndices(embeddings);
    std::vector<std::vector<double>> x, r;
    for (size_t index : valid) {
        x.push_back(vectors[index]);
        r.push_back(rhos[index]);
    }
    logger_.debug("Clustering will use " + std::to_string(x.size()) + "/" + std::to_string(embeddings.size()) +
                  " embeddings (NaN filtered)");

    std::vector<int64_t> labels;
    if (x.size() >= 2) {
        labels = AHCClustering().cluster(x, config_.clustering.threshold);
    } else if (x.size() == 1) {
        labels = {0};
    }
    const auto& counts = config_.clustering;
    std::optional<SpeakerCountConstraints> constraints;
    if (counts.numSpeakers || counts.minSpeakers || counts.maxSpeakers) {
        constraints = SpeakerCountConstraints::resolve(static_cast<int64_t>(x.size()), counts.numSpeakers,
                                                       counts.minSpeakers, counts.maxSpeakers);
    }
    const VBxOutput vbxOutput = VBxClustering(config_, psi_).cluster(r, x, labels, constraints);

    Result result;
    result.centroids = ClusterCentroids::computeCentroids(x, vbxOutput, labels).centroids;
    if (result.centroids.empty()) result.centroids = ClusterCentroids::meanCentroid(vectors);
    result.assignments = ClusterCentroids::assignToNearestCentroid(vectors, result.centroids);
    const auto clusterMatrix = ClusterCentroids::buildClusterMatrix(
        segmentation, embeddings, result.assignments, static_cast<int64_t>(result.centroids.size()));
    result.clusteringSeconds = std::chrono::duration<double>(Clock::now() - clusteringStart).count();

    if (result.assignments.empty()) {
        logger_.debug("Clustering completed in " + StringUtils::decimalText(result.clusteringSeconds) +
                      "s with no assignments");
    } else {
        std::map<int64_t, int64_t> histogram;
        for (int64_t a : result.assignments) ++histogram[a];
        std::string text = "[";
        for (const auto& [index, count] : histogram) {
            if (text.size() > 1) text += ", ";
            text += std::to_string(index) + ": " + std::to_string(count);
        }
        logger_.debug("Clustering completed in " + StringUtils::decimalText(result.clusteringSeconds) + "s with " +
                      std::to_string(result.centroids.size()) + " centroids (assignment histogram: " + text + "])");
    }

    const OfflineReconstruction reconstruction(config_);
    result.segments = reconstruction.reconstruct(segmentation, clusterMatrix, result.centroids);
    result.speakerDatabase = reconstruction.speakerDatabase(result.segments);
    if (config_.export_.embeddingsPath) {
        exportEmbeddings(embeddings, result.assignments, *config_.export_.embeddingsPath, logger_);
    }
    return result;
}

}  // namespace sonaric
