#include "Sonaric/OfflineDiarizer/ClusterCentroids.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace sonaric::ClusterCentroids {

namespace {

void addScaled(std::vector<double>& sum, const std::vector<double>& row, double factor) {
    if (row.size() != sum.size()) throw std::invalid_argument("embeddings of different lengths");
    for (size_t i = 0; i < sum.size(); ++i) sum[i] += factor * row[i];
}

std::vector<double> unitLength(std::vector<double> vector) {
    double squares = 0;
    for (double v : vector) squares += v * v;
    if (squares > 0) {
        const double scale = 1.0 / std::sqrt(squares);
        for (double& v : vector) v *= scale;
    }
    return vector;
}

}  // namespace

std::vector<size_t> finiteEmbeddingIndices(const std::vector<TimedEmbedding>& embeddings) {
    std::vector<size_t> kept;
    for (size_t i = 0; i < embeddings.size(); ++i) {
        bool finite = true;
        for (float v : embeddings[i].embedding256) finite = finite && std::isfinite(v);
        if (finite) kept.push_back(i);
    }
    if (kept.empty()) {
        // With no clean embedding at all, clustering uses them all rather than none.
        for (size_t i = 0; i < embeddings.size(); ++i) kept.push_back(i);
    }
    return kept;
}

Centroids labelMeanCentroids(const Matrix& embeddings, const std::vector<int64_t>& labels) {
    if (embeddings.empty() || labels.size() != embeddings.size()) return {};
    std::map<int64_t, std::pair<std::vector<double>, size_t>> sums;
    for (size_t i = 0; i < embeddings.size(); ++i) {
        auto [it, inserted] = sums.try_emplace(labels[i], std::vector<double>(embeddings[i].size(), 0.0), 0);
        addScaled(it->second.first, embeddings[i], 1.0);
        ++it->second.second;
    }
    Centroids result;
    for (auto& [label, entry] : sums) {
        result.labelMap[label] = static_cast<int64_t>(result.centroids.size());
        for (double& v : entry.first) v /= static_cast<double>(entry.second);
        result.centroids.push_back(std::move(entry.first));
    }
    return result;
}

Centroids computeCentroids(const Matrix& embeddings, const VBxOutput& vbxOutput, const std::vector<int64_t>& labels) {
    if (embeddings.empty()) return {};
    if (vbxOutput.wasAdjusted && !vbxOutput.centroids.empty()) {
        Centroids result;
        result.centroids = vbxOutput.centroids;
        for (size_t k = 0; k < result.centroids.size(); ++k) {
            result.labelMap[static_cast<int64_t>(k)] = static_cast<int64_t>(k);
        }
        return result;
    }
    if (!vbxOutput.gamma.empty() && !vbxOutput.pi.empty()) {
        Centroids result;
        const size_t length = embeddings[0].size();
        const size_t rows = std::min(embeddings.size(), vbxOutput.gamma.size());
        for (size_t k = 0; k < vbxOutput.pi.size(); ++k) {
            if (!(vbxOutput.pi[k] > 1e-7)) continue;
            std::vector<double> sum(length, 0.0);
            double weight = 0;
            for (size_t i = 0; i < rows; ++i) {
                if (k >= vbxOutput.gamma[i].size()) throw std::invalid_argument("gamma row without this cluster");
                const double g = vbxOutput.gamma[i][k];
                if (g > 0) {
                    addScaled(sum, embeddings[i], g);
                    weight += g;
                }
            }
            if (weight > 0) {
                for (double& v : sum) v /= weight;
            } else {
                std::fill(sum.begin(), sum.end(), 0.0);
            }
            result.labelMap[static_cast<int64_t>(k)] = static_cast<int64_t>(result.centroids.size());
            result.centroids.push_back(std::move(sum));
        }
        if (!result.centroids.empty()) return result;
    }
    return labelMeanCentroids(embeddings, labels);
}

Matrix meanCentroid(const Matrix& embeddings) {
    if (embeddings.empty()) return {};
    std::vector<double> sum(embeddings[0].size(), 0.0);
    for (const auto& row : embeddings) addScaled(sum, row, 1.0);
    const double scale = 1.0 / static_cast<double>(embeddings.size());
    for (double& v : sum) v *= scale;
    return {sum};
}

std::vector<int64_t> assignToNearestCentroid(const Matrix& embeddings, const Matrix& centroids) {
    if (embeddings.empty()) return {};
    if (centroids.empty()) return std::vector<int64_t>(embeddings.size(), 0);
    Matrix units;
    units.reserve(centroids.size());
    for (const auto& centroid : centroids) units.push_back(unitLength(centroid));
    std::vector<int64_t> assignments;
    assignments.reserve(embeddings.size());
    for (const auto& embedding : embeddings) {
        const auto unit = unitLength(embedding);
        double best = -std::numeric_limits<double>::infinity();
        int64_t bestIndex = 0;
        for (size_t c = 0; c < units.size(); ++c) {
            double score = 0;
            if (!unit.empty() && units[c].size() == unit.size()) {
                for (size_t i = 0; i < unit.size(); ++i) score += unit[i] * units[c][i];
            }
            if (score > best) {
                best = score;
                bestIndex = static_cast<int64_t>(c);
            }
        }
        assignments.push_back(bestIndex);
    }
    return assignments;
}

std::vector<std::vector<int64_t>> buildClusterMatrix(const SegmentationOutput& segmentation,
                                                     const std::vector<TimedEmbedding>& embeddings,
                                                     const std::vector<int64_t>& assignments, int64_t centroidCount) {
    const auto chunks = static_cast<size_t>(std::max<int64_t>(segmentation.numChunks, 0));
    const auto speakers = static_cast<size_t>(std::max<int64_t>(segmentation.numSpeakers, 0));
    std::vector<std::vector<int64_t>> matrix(chunks, std::vector<int64_t>(speakers, unassigned));
    for (size_t i = 0; i < embeddings.size() && i < assignments.size(); ++i) {
        const int64_t c = embeddings[i].chunkIndex, s = embeddings[i].speakerIndex, a = assignments[i];
        if (c >= 0 && static_cast<size_t>(c) < matrix.size() && s >= 0 &&
            static_cast<size_t>(s) < matrix[static_cast<size_t>(c)].size() && a >= 0 && a < centroidCount) {
            matrix[static_cast<size_t>(c)][static_cast<size_t>(s)] = a;
        }
    }
    return matrix;
}

}  // namespace sonaric::ClusterCentroids
