#pragma once

#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/Diarizer/TimedSpeakerSegment.hpp"
#include "Sonaric/OfflineDiarizer/OfflineDiarizerConfig.hpp"
#include "Sonaric/OfflineDiarizer/SegmentationOutput.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace sonaric {

/// Lays every window's speaker activity onto one global frame grid and turns the clusters kept in
/// each frame into speaker turns, joined across short gaps, filtered by duration and optionally
/// trimmed so that they do not overlap.
class OfflineReconstruction {
public:
    explicit OfflineReconstruction(OfflineDiarizerConfig config);

    /// `assignments`: [chunk][local speaker] centroid index, negative for none. Segments in
    /// start order; speaker ids "S1", "S2"... for clusters 0, 1...
    std::vector<TimedSpeakerSegment> reconstruct(const SegmentationOutput& segmentation,
                                                 const std::vector<std::vector<int64_t>>& assignments,
                                                 const std::vector<std::vector<double>>& centroids) const;
    /// Speaker id to the mean of its segments' embeddings.
    std::map<std::string, std::vector<float>> speakerDatabase(const std::vector<TimedSpeakerSegment>& segments) const;

    std::vector<TimedSpeakerSegment> mergeGaps(std::vector<TimedSpeakerSegment> segments, double maxGap) const;
    std::vector<TimedSpeakerSegment> filterSegments(std::vector<TimedSpeakerSegment> segments) const;
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

private:
    OfflineDiarizerConfig config_;
    AppLogger logger_;
};

}  // namespace sonaric
