#pragma once

#include <cstdint>

namespace compute {

/// Kernels over one row of floats that every runtime shares (dot product, layer norm, softmax,
/// logsumexp, l2-normalise), each with an AVX-512, an AVX2 and a scalar path chosen through
/// Cpu::features() (so MURMLY_CPU caps them too). The paths of one kernel add in the same order
/// wherever the kernel says so, giving the same bits.
namespace rows {

enum class Isa { scalar, avx2, avx512 };

/// The widest path this process may use.
Isa widest();

/// The sum of a[i] * b[i] over `count` values; 0 for none. The vector paths add in four
/// accumulators of eight lanes (multiply-adds), then the rest one by one; the AVX-512 path is the
/// AVX2 one (a row's dot product waits on memory, not on the width), so the two give the same bits.
float dot(const float* a, const float* b, std::int64_t count);
float dot(Isa isa, const float* a, const float* b, std::int64_t count);

/// y = (x - mean) / sqrt(variance + eps) * scale[k] + shift[k] over `size` values, the mean and
/// the variance in double; `scale` and `shift` may be null, `y` may be `x`. The scalar and AVX2
/// paths give the same bits (eight lanes of sums in the same order); the AVX-512 path sums in
/// sixteen lanes and may differ from them in the last bit.
void layerNorm(const float* x, float* y, std::int64_t size, float eps, const float* scale, const float* shift);
/// The same on path `isa`, which the processor must have (for tests).
void layerNorm(Isa isa, const float* x, float* y, std::int64_t size, float eps, const float* scale, const float* shift);

/// The layer norm along an axis that is not the last, taken where it lies: `columns` neighbouring
/// columns of `size` values, value k of column c at x[k * stride + c] and y[k * stride + c]
/// (stride >= columns), `scale` and `shift` indexed by k. Each column's sums run in double in
/// the order of k; the work runs along the contiguous columns, so no column is gathered.
void layerNormColumns(const float* x, float* y, std::int64_t size, std::int64_t stride, std::int64_t columns, float eps,
                      const float* scale, const float* shift);
void layerNormColumns(Isa isa, const float* x, float* y, std::int64_t size, std::int64_t stride, std::int64_t columns,
                      float eps, const float* scale, const float* shift);

/// The softmax of a contiguous row in place: row[k] = e^(scale (row[k] - max)) / sum, for
/// scale > 0 (attention folds its 1 / sqrt(d) in here). The exponential is the vector math's
/// polynomial (within about an ulp), the sum in float over the path's lanes. A row whose values
/// are all -inf becomes NaN, as the formula gives; a NaN makes the row NaN. Returns the row's
/// largest value, so that a caller can tell an all -inf row apart. Paths differ in the last bits.
float softmax(float* row, std::int64_t count, float scale = 1.0f);
float softmax(Isa isa, float* row, std::int64_t count, float scale);

/// softmax() without its last division: row[k] = e^(scale (row[k] - max)) in place, returning
/// their sum, for a caller that divides a smaller result by it instead (attention scales each
/// row of its weighted values, d values, rather than the row's probabilities). A row of all
/// -inf gives zeros and a sum of 0.
float softmaxNumerators(float* row, std::int64_t count, float scale = 1.0f);
float softmaxNumerators(Isa isa, float* row, std::int64_t count, float scale);

/// The softmax along an axis that is not the last, in place, taken where it lies: `columns`
/// neighbouring columns of `count` values, value k of column c at data[k * stride + c]
/// (stride >= columns). Each column is what softmax() gives for it up to the sum's order; the
/// work runs along the contiguous columns, so no row is gathered or copied.
void softmaxColumns(float* data, std::int64_t count, std::int64_t stride, std::int64_t columns, float scale = 1.0f);
void softmaxColumns(Isa isa, float* data, std::int64_t count, std::int64_t stride, std::int64_t columns, float scale);

/// ln(sum of e^x[k]) over `count` values `stride` apart, around the largest value so that large
/// values do not overflow; the exponentials as softmax() takes them, their sum in double. -inf for
/// no values or all -inf, +inf when one is +inf, NaN when one is NaN.
float logSumExp(const float* x, std::int64_t count, std::int64_t stride = 1);
float logSumExp(Isa isa, const float* x, std::int64_t count, std::int64_t stride);

/// How l2Normalize keeps a zero row finite with `epsilon`: added to the sum of squares under the
/// root (y = x / sqrt(sum + eps), the Core ML operation), or as the least norm divided by
/// (y = x / max(norm, eps), the embeddings' rule; a NaN norm still gives NaN).
enum class NormGuard { underRoot, leastNorm };

/// y = x scaled to unit Euclidean length, the sum of squares in double; `y` may be `x`. A zero
/// row stays zero.
void l2Normalize(const float* x, float* y, std::int64_t count, float epsilon, NormGuard guard);
void l2Normalize(Isa isa, const float* x, float* y, std::int64_t count, float epsilon, NormGuard guard);

}  // namespace rows

}  // namespace compute
