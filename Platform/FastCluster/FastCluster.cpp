#include "Platform/FastCluster/FastCluster.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

double squaredDistance(const double* a, const double* b, size_t d) {
    double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    size_t k = 0;
    for (; k + 4 <= d; k += 4) {
        const double e0 = a[k] - b[k], e1 = a[k + 1] - b[k + 1], e2 = a[k + 2] - b[k + 2], e3 = a[k + 3] - b[k + 3];
        s0 += e0 * e0;
        s1 += e1 * e1;
        s2 += e2 * e2;
        s3 += e3 * e3;
    }
    for (; k < d; ++k) {
        const double e = a[k] - b[k];
        s0 += e * e;
    }
    return (s0 + s1) + (s2 + s3);
}

// Squared distances in a condensed upper triangle: the pairs (i, j > i) of row i follow each other.
class CondensedMatrix {
public:
    explicit CondensedMatrix(size_t n) : n_(n), rowStart_(n), values_(n * (n - 1) / 2) {
        for (size_t i = 0; i < n; ++i) rowStart_[i] = i * (2 * n - i - 1) / 2 - (i + 1);
    }
    // i < j.
    double& at(size_t i, size_t j) { return values_[rowStart_[i] + j]; }
    double& either(size_t i, size_t j) { return i < j ? at(i, j) : at(j, i); }

private:
    size_t n_;
    std::vector<size_t> rowStart_;  // offset of (i, 0), so that (i, j) sits at rowStart_[i] + j
    std::vector<double> values_;
};

// Every pair's squared distance: |a|^2 + |b|^2 - 2 a.b from blocks of BLAS products, and the exact
// sum of squared differences where that difference is small against the norms (near pairs, where
// the product form loses the digits that decide ties).
bool fillDistances(const double* matrix, size_t n, size_t d, CondensedMatrix& distances) {
    std::vector<double> norms(n);
    for (size_t i = 0; i < n; ++i) {
        double s = 0;
        for (size_t k = 0; k < d; ++k) s += matrix[i * d + k] * matrix[i * d + k];
        norms[i] = s;
    }
    constexpr size_t block = 256;
    std::vector<double> products(block * n);
    for (size_t first = 0; first < n; first += block) {
        const size_t rows = std::min(block, n - first);
        const size_t columns = n - first;
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(columns),
                    static_cast<int>(d), 1.0, matrix + first * d, static_cast<int>(d), matrix + first * d,
                    static_cast<int>(d), 0.0, products.data(), static_cast<int>(columns));
        for (size_t r = 0; r < rows; ++r) {
            const size_t i = first + r;
            for (size_t j = i + 1; j < n; ++j) {
                double value = norms[i] + norms[j] - 2 * products[r * columns + (j - first)];
                if (!(value > 1e-6 * (norms[i] + norms[j]))) {
                    value = squaredDistance(matrix + i * d, matrix + j * d, d);
                }
                if (std::isnan(value)) return false;
                distances.at(i, j) = value;
            }
        }
    }
    return true;
}

}  // namespace

extern "C" int fastcluster_compute_centroid_linkage(const double* matrix, size_t n, size_t d, double* merges,
                                                    size_t mergesLength) {
    if (matrix == nullptr || merges == nullptr) return FASTCLUSTER_INVALID_ARGUMENT;
    if (d == 0 && n > 0) return FASTCLUSTER_INVALID_ARGUMENT;
    constexpr size_t limit = size_t{1} << 31;
    if (n >= limit || d >= limit) return FASTCLUSTER_SIZE_OUT_OF_RANGE;
    if (n <= 1) return FASTCLUSTER_OK;
    if (mergesLength < 4 * (n - 1)) return FASTCLUSTER_BUFFER_TOO_SMALL;
    try {
        CondensedMatrix distances(n);
        if (!fillDistances(matrix, n, d, distances)) return FASTCLUSTER_INTERNAL_ERROR;

        std::vector<char> active(n, 1);
        std::vector<double> sizes(n, 1.0);
        std::vector<size_t> ids(n);
        for (size_t i = 0; i < n; ++i) ids[i] = i;
        // For each slot, its nearest active slot after it and a lower bound of that distance:
        // bounds are lowered at once when a distance shrinks, and made exact only when the slot
        // comes up as the smallest (a distance that grew, or a neighbour that was merged away).
        std::vector<size_t> nearest(n, n);
        std::vector<double> bound(n, infinity);
        auto findNearest = [&](size_t i) {
            double best = infinity;
            size_t bestSlot = n;
            for (size_t j = i + 1; j < n; ++j) {
                if (!active[j]) continue;
                const double value = distances.at(i, j);
                if (value < best) {
                    best = value;
                    bestSlot = j;
                }
            }
            nearest[i] = bestSlot;
            bound[i] = best;
        };
        for (size_t i = 0; i + 1 < n; ++i) findNearest(i);

        for (size_t step = 0; step + 1 < n; ++step) {
            size_t a = n;
            while (true) {
                a = n;
                double best = infinity;
                for (size_t i = 0; i < n; ++i) {
                    if (active[i] && nearest[i] < n && (a == n || bound[i] < best)) {
                        a = i;
                        best = bound[i];
                    }
                }
                if (a == n) return FASTCLUSTER_INTERNAL_ERROR;
                const size_t j = nearest[a];
                if (active[j] && distances.at(a, j) == bound[a]) break;
                findNearest(a);
            }
            const size_t b = nearest[a];
            const double na = sizes[a], nb = sizes[b], total = na + nb;
            const double dab = distances.at(a, b);
            const size_t idA = ids[a], idB = ids[b];
            double* row = merges + 4 * step;
            row[0] = static_cast<double>(std::min(idA, idB));
            row[1] = static_cast<double>(std::max(idA, idB));
            row[2] = std::sqrt(dab > 0 ? dab : 0.0);
            row[3] = total;

            // The merged cluster keeps slot a. Squared centroid distances follow from the
            // Lance-Williams update for centroid linkage; rounding may dip below zero.
            active[b] = 0;
            sizes[a] = total;
            ids[a] = n + step;
            for (size_t k = 0; k < n; ++k) {
                if (!active[k] || k == a) continue;
                double value = (na * distances.either(k, a) + nb * distances.either(k, b)) / total -
                               na * nb * dab / (total * total);
                if (value < 0) value = 0;
                if (std::isnan(value)) return FASTCLUSTER_INTERNAL_ERROR;
                distances.either(k, a) = value;
                if (k < a && (value < bound[k] || (value == bound[k] && a < nearest[k]))) {
                    nearest[k] = a;
                    bound[k] = value;
                }
            }
            findNearest(a);
        }
        return FASTCLUSTER_OK;
    } catch (const std::bad_alloc&) {
        return FASTCLUSTER_OUT_OF_MEMORY;
    } catch (...) {
        return FASTCLUSTER_INTERNAL_ERROR;
    }
}
