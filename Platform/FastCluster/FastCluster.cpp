#include "Platform/FastCluster/FastCluster.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace {

// Squared distances live in a condensed upper triangle indexed by slot pairs i < j. A merged
// cluster takes the slot of its lower member, so slot order is the order of the points.
class CondensedMatrix {
public:
    explicit CondensedMatrix(size_t n) : n_(n), values_(n * (n - 1) / 2) {}
    double& at(size_t i, size_t j) {
        if (i > j) std::swap(i, j);
        return values_[i * (2 * n_ - i - 1) / 2 + (j - i - 1)];
    }

private:
    size_t n_;
    std::vector<double> values_;
};

double squaredDistance(const double* a, const double* b, size_t d) {
    // Four partial sums let the compiler keep several additions in flight.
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

struct Linkage {
    size_t n;
    CondensedMatrix distances;
    std::vector<char> active;
    std::vector<double> sizes;
    std::vector<size_t> ids;  // cluster id held by each slot
    std::vector<size_t> nearest;
    std::vector<double> nearestDistance;

    explicit Linkage(size_t count)
        : n(count), distances(count), active(count, 1), sizes(count, 1.0), ids(count), nearest(count, 0),
          nearestDistance(count, std::numeric_limits<double>::infinity()) {
        for (size_t i = 0; i < n; ++i) ids[i] = i;
    }

    void findNearest(size_t i) {
        double best = std::numeric_limits<double>::infinity();
        size_t bestSlot = i;
        for (size_t j = 0; j < n; ++j) {
            if (j == i || !active[j]) continue;
            const double value = distances.at(i, j);
            if (value < best) {
                best = value;
                bestSlot = j;
            }
        }
        nearest[i] = bestSlot;
        nearestDistance[i] = best;
    }
};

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
        Linkage linkage(n);
        for (size_t i = 0; i < n; ++i) {
            for (size_t j = i + 1; j < n; ++j) {
                const double value = squaredDistance(matrix + i * d, matrix + j * d, d);
                if (std::isnan(value)) return FASTCLUSTER_INTERNAL_ERROR;
                linkage.distances.at(i, j) = value;
            }
        }
        for (size_t i = 0; i < n; ++i) linkage.findNearest(i);

        for (size_t step = 0; step + 1 < n; ++step) {
            // The pair of smallest distance; the first slot in order wins a tie.
            size_t a = n;
            double best = std::numeric_limits<double>::infinity();
            for (size_t i = 0; i < n; ++i) {
                if (!linkage.active[i]) continue;
                if (a == n || linkage.nearestDistance[i] < best) {
                    a = i;
                    best = linkage.nearestDistance[i];
                }
            }
            size_t b = linkage.nearest[a];
            if (b == a) return FASTCLUSTER_INTERNAL_ERROR;
            if (b < a) std::swap(a, b);
            const double na = linkage.sizes[a], nb = linkage.sizes[b], total = na + nb;
            const double dab = linkage.distances.at(a, b);

            const size_t idA = linkage.ids[a], idB = linkage.ids[b];
            double* row = merges + 4 * step;
            row[0] = static_cast<double>(idA < idB ? idA : idB);
            row[1] = static_cast<double>(idA < idB ? idB : idA);
            row[2] = std::sqrt(dab > 0 ? dab : 0.0);
            row[3] = total;

            // The merged cluster keeps slot a. Squared centroid distances follow from the
            // Lance-Williams update for centroid linkage; rounding may dip below zero.
            linkage.active[b] = 0;
            linkage.sizes[a] = total;
            linkage.ids[a] = n + step;
            for (size_t k = 0; k < n; ++k) {
                if (!linkage.active[k] || k == a) continue;
                double value = (na * linkage.distances.at(k, a) + nb * linkage.distances.at(k, b)) / total -
                               na * nb * dab / (total * total);
                if (value < 0) value = 0;
                if (std::isnan(value)) return FASTCLUSTER_INTERNAL_ERROR;
                linkage.distances.at(k, a) = value;
            }
            for (size_t k = 0; k < n; ++k) {
                if (!linkage.active[k] || k == a) continue;
                if (linkage.nearest[k] == a || linkage.nearest[k] == b) {
                    linkage.findNearest(k);
                } else {
                    const double value = linkage.distances.at(k, a);
                    if (value < linkage.nearestDistance[k] ||
                        (value == linkage.nearestDistance[k] && a < linkage.nearest[k])) {
                        linkage.nearest[k] = a;
                        linkage.nearestDistance[k] = value;
                    }
                }
            }
            linkage.findNearest(a);
        }
        return FASTCLUSTER_OK;
    } catch (const std::bad_alloc&) {
        return FASTCLUSTER_OUT_OF_MEMORY;
    } catch (...) {
        return FASTCLUSTER_INTERNAL_ERROR;
    }
}
