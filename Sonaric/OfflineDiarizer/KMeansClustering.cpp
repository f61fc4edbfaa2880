#include "Sonaric/OfflineDiarizer/KMeansClustering.hpp"

#include "Sonaric/Diagnostics/AppLogger.hpp"
#include "Sonaric/OfflineDiarizer/SeededGenerator.hpp"

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>

namespace sonaric {

namespace {

uint64_t systemSeed() {
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32) ^ static_cast<uint64_t>(device());
}

}  // namespace

KMeansClustering::Result KMeansClustering::cluster(const std::vector<std::vector<double>>& points, int64_t k,
                                                   int64_t maxIterations, std::optional<uint64_t> seed) {
    static const AppLogger logger("KMeansClustering");
    const size_t n = points.size();
    if (n == 0) return {};
    const size_t d = points[0].size();
    if (d == 0 || k < 1) return {std::vector<int64_t>(n, 0), {}};
    if (static_cast<uint64_t>(k) >= n) {
        Result result;
        result.labels.resize(n);
        std::iota(result.labels.begin(), result.labels.end(), 0);
        result.centroids = points;
        return result;
    }
    for (const auto& point : points) {
        if (point.size() < d) throw std::invalid_argument("K-means points shorter than the first point");
    }
    SeededGenerator generator(seed ? *seed : systemSeed());

    std::vector<std::vector<double>> normalized(n);
    for (size_t i = 0; i < n; ++i) {
        normalized[i].assign(points[i].begin(), points[i].begin() + static_cast<std::ptrdiff_t>(d));
        double sum = 0;
        for (double v : normalized[i]) sum += v * v;
        const double norm = std::sqrt(sum);
        if (norm > 1e-10) {
            for (double& v : normalized[i]) v /= norm;
        }
    }

    std::vector<size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    for (size_t i = 0; i + 1 < n; ++i) {
        const auto r = static_cast<size_t>(generator.below(n - i));
        std::swap(order[i], order[i + r]);
    }
    const auto clusters = static_cast<size_t>(k);
    std::vector<std::vector<double>> centroids(clusters);
    for (size_t c = 0; c < clusters; ++c) centroids[c] = normalized[order[c]];

    std::vector<int64_t> previous(n, 0), labels(n, 0);
    for (int64_t iteration = 0; iteration < maxIterations; ++iteration) {
        for (size_t i = 0; i < n; ++i) {
            double best = std::numeric_limits<double>::max();
            int64_t bestIndex = 0;
            for (size_t c = 0; c < clusters; ++c) {
                double distance = std::numeric_limits<double>::max();
                if (centroids[c].size() == d) {
                    distance = 0;
                    for (size_t j = 0; j < d; ++j) {
                        const double e = normalized[i][j] - centroids[c][j];
                        distance += e * e;
                    }
                }
                if (distance < best) {
                    best = distance;
                    bestIndex = static_cast<int64_t>(c);
                }
            }
            labels[i] = bestIndex;
        }
        if (labels == previous) return {labels, centroids};

        std::vector<std::vector<double>> sums(clusters, std::vector<double>(d, 0.0));
        std::vector<size_t> counts(clusters, 0);
        for (size_t i = 0; i < n; ++i) {
            auto& sum = sums[static_cast<size_t>(labels[i])];
            for (size_t j = 0; j < d; ++j) sum[j] += normalized[i][j];
            ++counts[static_cast<size_t>(labels[i])];
        }
        for (size_t c = 0; c < clusters; ++c) {
            if (counts[c] > 0) {
                const double scale = 1.0 / static_cast<double>(counts[c]);
                for (double& v : sums[c]) v *= scale;
                centroids[c] = std::move(sums[c]);
            } else {
                centroids[c] = normalized[static_cast<size_t>(generator.below(n))];
            }
        }
        if (iteration > 80) {
            logger.warning("K-Means slow convergence at iteration " + std::to_string(iteration + 1));
        }
        previous = labels;
    }
    return {previous, centroids};
}

}  // namespace sonaric
