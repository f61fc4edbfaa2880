#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonaric {

/// K-means over L2-normalised points, used to force a speaker count into its bounds.
class KMeansClustering {
public:
    struct Result {
        std::vector<int64_t> labels;
        std::vector<std::vector<double>> centroids;
    };

    /// Without a seed the generator starts from the system random source, so repeated calls may
    /// differ. k >= n gives every point its own cluster with the points as centroids.
    static Result cluster(const std::vector<std::vector<double>>& points, int64_t k, int64_t maxIterations,
                          std::optional<uint64_t> seed = std::nullopt);
};

}  // namespace sonaric
