#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace sonaric {

/// The result of VBx clustering. When `wasAdjusted` is true the labels and `centroids` come from
/// the re-clustering to a bounded speaker count, while `gamma`, `pi` and `elbos` stay those of
/// the VBx run before it.
struct VBxOutput {
    /// [frames][clusters] responsibilities.
    std::vector<std::vector<double>> gamma;
    std::vector<double> pi;
    /// One row: the label of each input vector.
    std::vector<std::vector<int64_t>> hardClusters;
    std::vector<std::vector<double>> centroids;
    int64_t numClusters = 0;
    std::vector<double> elbos;
    bool wasAdjusted = false;
    std::optional<int64_t> originalClusterCount;
};

}  // namespace sonaric
