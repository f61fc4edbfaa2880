#pragma once

#include "Sonaric/OfflineDiarizer/SegmentationOutput.hpp"
#include "Sonaric/OfflineDiarizer/TimedEmbedding.hpp"
#include "Sonaric/OfflineDiarizer/VBxOutput.hpp"

#include <cstdint>
#include <map>
#include <vector>

namespace sonaric {

/// One representative vector per speaker cluster, the nearest centroid of every embedding and the
/// per-window table of clusters that reconstruction reads. Pure functions; rows of one call must
/// share the first row's length (std::invalid_argument otherwise).
namespace ClusterCentroids {

using Matrix = std::vector<std::vector<double>>;

struct Centroids {
    Matrix centroids;
    /// Cluster label (or VBx cluster) to its row in `centroids`.
    std::map<int64_t, int64_t> labelMap;
};

/// The value a cluster-matrix cell holds when no embedding was assigned to it.
inline constexpr int64_t unassigned = -2;

/// Indices of the embeddings whose values are all finite; every index when none is.
std::vector<size_t> finiteEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings);
/// Per-label means, in ascending label order. Nothing when the counts differ.
Centroids labelMeanCentroids(const Matrix& embeddings, const std::vector<int64_t>& labels);
/// The re-clustering's centroids when the count was adjusted; otherwise responsibility-weighted
/// means of the VBx clusters whose weight exceeds 1e-7; otherwise the label means.
Centroids computeCentroids(const Matrix& embeddings, const VBxOutput& vbxOutput, const std::vector<int64_t>& labels);
/// The mean of all embeddings as the one centroid; nothing for no embeddings.
Matrix meanCentroid(const Matrix& embeddings);
/// The centroid of highest cosine similarity for each embedding; the first of equal scores wins.
std::vector<int64_t> assignToNearestCentroid(const Matrix& embeddings, const Matrix& centroids);
/// [chunk][local speaker] centroid index, `unassigned` where no embedding landed.
std::vector<std::vector<int64_t>> buildClusterMatrix(const SegmentationOutput& segmentation,
                                                     const std::vector<TimedEmbedding>& embeddings,
                                                     const std::vector<int64_t>& assignments, int64_t centroidCount);

}  // namespace ClusterCentroids

}  // namespace sonaric
