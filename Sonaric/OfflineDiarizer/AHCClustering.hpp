#pragma once

#include "Sonaric/Diagnostics/AppLogger.hpp"

#include <cstdint>
#include <vector>

namespace sonaric {

/// The warm start of VBx: centroid-linkage agglomeration of L2-normalised embeddings, cut at the
/// Euclidean distance between two unit vectors of the given cosine similarity.
class AHCClustering {
public:
    AHCClustering() : logger_("OfflineAHC") {}

    /// One label per row, numbered by first appearance. Never throws: a failure of the linkage
    /// is logged and answered with every row in a cluster of its own.
    std::vector<int64_t> cluster(const std::vector<std::vector<double>>& embeddings, double threshold) const;

    /// The cut distance for a cosine threshold: sqrt(2 - 2 clamp(x, -1, 1)); infinity for NaN.
    static double distanceForThreshold(double threshold);

private:
    AppLogger logger_;
};

}  // namespace sonaric
