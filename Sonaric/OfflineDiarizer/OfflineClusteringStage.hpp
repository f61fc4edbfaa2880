#pragma once

#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Diarizer/TimedSpeakerSegment.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerConfig.hpp"
#include "Sonaric/OfflineDiarizer/SegmentationOutput.hpp"
#include "Sonaric/OfflineDiarizer/TimedEmbedding.hpp"

#include <map>
#include <string>
#include <vector>

namespace sonaric {

/// What a diarization run does once segmentation and embedding extraction are done: agglomerative
/// warm start over the finite embeddings, VBx under the configured speaker-count bounds,
/// centroids, nearest-centroid assignment of every embedding, reconstruction of the timeline and
/// the optional embedding export.
class OfflineClusteringStage {
public:
    struct Result {
        std::vector<TimedSpeakerSegment> segments;
        std::map<std::string, std::vector<float>> speakerDatabase;
        std::vector<std::vector<double>> centroids;
        /// One centroid index per embedding, in the embeddings' order.
        std::vector<int64_t> assignments;
        double clusteringSeconds = 0;
    };

    OfflineClusteringStage(OfflineDiarizerConfig config, std::vector<double> psi);

    /// Throws `OfflineDiarizationError::noSpeechDetected` without embeddings, and the export's
    /// errors when an export path is configured.
    Result run(const SegmentationOutput& segmentation, const std::vector<TimedEmbedding>& embeddings) const;

private:
    OfflineDiarizerConfig config_;
    std::vector<double> psi_;
    AppLogger logger_;
};

}  // namespace sonaric
