#include "Sonaric/OfflineDiarizer/AHCClustering.hpp"

#include "Platform/FastCluster/FastCluster.h"
#include "Sonaric/Support/StringUtils.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <numeric>

namespace sonaric {

namespace {

std::vector<int64_t> singletons(size_t n) {
    std::vector<int64_t> labels(n);
    std::iota(labels.begin(), labels.end(), 0);
    return labels;
}

}  // namespace

double AHCClustering::distanceForThreshold(double threshold) {
    if (std::isnan(threshold)) return std::numeric_limits<double>::infinity();
    const double v = threshold < 1 ? 2 - 2 * std::max(threshold, -1.0) : 0.0;
    return std::sqrt(std::max(0.0, v));
}

std::vector<int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddings, double threshold) const {
    const size_t n = embeddings.size();
    if (n == 0) return {};
    const size_t d = embeddings[0].size();
    if (d == 0) return std::vector<int64_t>(n, 0);
    if (n == 1) return {0};
    for (const auto& row : embeddings) {
        if (row.size() != d) {
            logger_.error("Embeddings of different lengths; every embedding becomes its own cluster");
            return singletons(n);
        }
    }

    std::vector<double> matrix(n * d);
    for (size_t i = 0; i < n; ++i) {
        double s = 0;
        for (double v : embeddings[i]) s += v * v;
        const double scale = s > 0 ? 1.0 / std::sqrt(s) : 0.0;
        for (size_t k = 0; k < d; ++k) matrix[i * d + k] = embeddings[i][k] * scale;
    }
    std::vector<double> merges(4 * (n - 1), 0.0);
    const int status = fastcluster_compute_centroid_linkage(matrix.data(), n, d, merges.data(), merges.size());
    if (status != 0) {
        logger_.error("fastcluster failed with status " + std::to_string(static_cast<unsigned>(status)));
        return singletons(n);
    }

    if (!std::isnan(threshold) && std::abs(threshold) > 1) {
        logger_.debug("Clustering threshold " + StringUtils::decimalText(threshold) +
                      " outside cosine range; clamping to [-1, 1]");
    }
    const double cut = distanceForThreshold(threshold);

    const size_t nodes = 2 * n - 1;
    std::vector<int64_t> left(nodes, -1), right(nodes, -1);
    std::vector<double> height(nodes, 0.0);
    for (size_t i = 0; i + 1 < n; ++i) {
        const double a = merges[4 * i], b = merges[4 * i + 1];
        if (!std::isfinite(a) || !std::isfinite(b) || a < 0 || b < 0 || a >= static_cast<double>(nodes) ||
            b >= static_cast<double>(nodes)) {
            logger_.error("fastcluster returned an invalid merge");
            return singletons(n);
        }
        left[n + i] = static_cast<int64_t>(a);
        right[n + i] = static_cast<int64_t>(b);
        height[n + i] = merges[4 * i + 2];
    }

    std::vector<int64_t> raw(n, -1);
    int64_t counter = 0;
    std::vector<int64_t> stack{static_cast<int64_t>(nodes - 1)};
    while (!stack.empty()) {
        const int64_t node = stack.back();
        stack.pop_back();
        if (node < 0) continue;
        if (static_cast<size_t>(node) < n) {
            if (raw[node] < 0) raw[node] = counter++;
            continue;
        }
        if (height[node] <= cut) {
            // A qualifying subtree is one cluster whatever the heights below it (inversions).
            std::vector<int64_t> subtree{node};
            while (!subtree.empty()) {
                const int64_t current = subtree.back();
                subtree.pop_back();
                if (current < 0) continue;
                if (static_cast<size_t>(current) < n) {
                    raw[current] = counter;
                } else {
                    subtree.push_back(left[current]);
                    subtree.push_back(right[current]);
                }
            }
            ++counter;
            continue;
        }
        stack.push_back(left[node]);
        stack.push_back(right[node]);
    }
    for (auto& label : raw) {
        if (label < 0) label = counter++;
    }

    std::map<int64_t, int64_t> renumbered;
    std::vector<int64_t> labels(n);
    for (size_t i = 0; i < n; ++i) {
        auto [it, inserted] = renumbered.emplace(raw[i], static_cast<int64_t>(renumbered.size()));
        labels[i] = it->second;
    }
    return labels;
}

}  // namespace sonaric
