#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/// Status codes of `fastcluster_compute_centroid_linkage`.
enum {
    FASTCLUSTER_OK = 0,
    FASTCLUSTER_INVALID_ARGUMENT = 1, /* a null matrix or buffer, or d == 0 with n > 0 */
    FASTCLUSTER_SIZE_OUT_OF_RANGE = 2, /* n or d not below 2^31 */
    FASTCLUSTER_BUFFER_TOO_SMALL = 3, /* buffer length below 4(n - 1) */
    FASTCLUSTER_OUT_OF_MEMORY = 4,
    FASTCLUSTER_INTERNAL_ERROR = 5 /* a distance that is not a number, or any other failure */
};

/// Agglomerative clustering of n points of d doubles (row-major) with centroid linkage: each
/// step merges the two current clusters whose centroids are nearest in Euclidean distance.
/// Writes n - 1 rows of four doubles into `merges`: the smaller and larger cluster id (0..n-1
/// are the points, n + i the cluster made by row i), the Euclidean distance between the two
/// centroids, and the size of the merged cluster. Of equal distances the pair whose first member
/// has the lowest point index merges first. n of 0 or 1 writes nothing and succeeds.
int fastcluster_compute_centroid_linkage(const double* matrix, size_t n, size_t d, double* merges,
                                         size_t mergesLength);

#ifdef __cplusplus
}
#endif
