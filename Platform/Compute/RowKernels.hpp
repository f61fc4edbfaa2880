#pragma once

#include <cstdint>

namespace compute {

/// Kernels over one contiguous row of floats that every runtime shares, each with an AVX-512, an
/// AVX2 and a scalar path chosen through Cpu::features() (so MURMLY_CPU caps them too). The paths
/// of one kernel add in the same order wherever the kernel says so, giving the same bits.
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

}  // namespace rows

}  // namespace compute
